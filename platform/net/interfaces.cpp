/*
 * Lists the host's network interfaces by merging getifaddrs entries into one record per name, then
 * filling in each record's index and MTU. Interfaces does all the work: InterfaceByName and
 * InterfaceByIndex each run a full enumeration and search its result. Kernel flag bits are mapped
 * onto the InterfaceFlag set, and netmasks become prefix lengths. FlagsString turns those flags
 * back into text.
 */
#include "platform/net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/base/bytes.h"
#include "platform/net/netfd.h"

namespace qv::net {
namespace {

// Only the six kernel bits with an InterfaceFlag counterpart are kept; any other kernel flag is
// dropped.
uint32_t FromKernelFlags(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  if (f & IFF_RUNNING) out |= kFlagRunning;
  return out;
}

// Leading one bits of a netmask; -1 when the mask is not contiguous.
int MaskBits(const sockaddr* mask, int family) {
  // A missing netmask counts as a host mask, 32 bits for IPv4 and 128 otherwise.
  if (mask == nullptr) return family == AF_INET ? 32 : 128;
  const uint8_t* p;
  size_t n;
  if (family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  size_t i = 0;
  for (; i < n && p[i] == 0xff; ++i) bits += 8;
  if (i < n) {
    uint8_t b = p[i];
    while (b & 0x80) {
      ++bits;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return -1;
    for (++i; i < n; ++i) {
      if (p[i] != 0) return -1;
    }
  }
  return bits;
}

}  // namespace

Result<std::vector<Interface>> Interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) return Error::FromErrno(errno, "getifaddrs");
  std::map<std::string, Interface> by_name;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // operator[] creates the record the first time a name is seen. getifaddrs can return several
    // entries for one interface, so name and flags are taken from the first entry only.
    Interface& it = by_name[ifa->ifa_name];
    if (it.name.empty()) {
      it.name = ifa->ifa_name;
      it.flags = FromKernelFlags(ifa->ifa_flags);
    }
    // The record already exists at this point, so an interface with no usable address is still
    // reported.
    if (ifa->ifa_addr == nullptr) continue;
    int fam = ifa->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    IPAddr a = AddrPort::FromSockaddr(ifa->ifa_addr, len).Addr();
    int bits = MaskBits(ifa->ifa_netmask, fam);
    // An entry whose address can't be read or whose mask isn't contiguous is skipped, but its
    // interface stays in the list.
    if (!a.IsValid() || bits < 0) continue;
    it.addrs.push_back(IPPrefix(a, bits));
  }
  ::freeifaddrs(list);

  // One datagram socket serves every MTU query. If it fails to open, the interfaces are still
  // returned with mtu left at 0.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<Interface> out;
  for (auto& [name, it] : by_name) {
    it.index = static_cast<int>(::if_nametoindex(name.c_str()));
    if (it.index == 0) continue;  // vanished while we looked
    struct ifreq ifr = {};
    // Copying at most IFNAMSIZ-1 bytes into the zeroed ifreq keeps the name null-terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (sock.valid() && ::ioctl(sock.get(), SIOCGIFMTU, &ifr) == 0) it.mtu = ifr.ifr_mtu;
    out.push_back(std::move(it));
  }
  // by_name iterates in name order, so the result is re-sorted by index.
  std::sort(out.begin(), out.end(),
            [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

Result<Interface> InterfaceByName(std::string_view name) {
  QV_ASSIGN_OR_RETURN(auto all, Interfaces());
  for (auto& it : all) {
    if (it.name == name) return std::move(it);
  }
  return Error::New(StrCat("interface ", name, ": no such interface"), ErrorKind::kNotFound);
}

// Entries with index 0 were dropped above, so index 0 never matches and gives kNotFound.
Result<Interface> InterfaceByIndex(int index) {
  QV_ASSIGN_OR_RETURN(auto all, Interfaces());
  for (auto& it : all) {
    if (it.index == index) return std::move(it);
  }
  return Error::New(StrCat("interface index ", index, ": no such interface"), ErrorKind::kNotFound);
}

std::string FlagsString(uint32_t flags) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{kFlagUp, "up"},
                {kFlagBroadcast, "broadcast"},
                {kFlagLoopback, "loopback"},
                {kFlagPointToPoint, "pointtopoint"},
                {kFlagMulticast, "multicast"},
                {kFlagRunning, "running"}};
  // Names are emitted in kNames order, whatever order the bits were set in, and joined by '|'.
  // Bits outside the table are ignored, so a value with only unknown bits prints "0".
  std::string out;
  for (const auto& n : kNames) {
    if (flags & n.bit) {
      if (!out.empty()) out += '|';
      out += n.name;
    }
  }
  return out.empty() ? "0" : out;
}

}  // namespace qv::net
