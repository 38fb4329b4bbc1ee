/*
 * Builds a sorted text signature of the host's physical interface addresses and polls it on a
 * ticker to notice a move to another network. isPhysicalInterface and isPhysicalAddress filter
 * what physicalNetworkSignature collects. networkPathLoop compares each tick's signature with the
 * last known one and, on a real change, resets the client's network and recovers the network path.
 */
#include "internal/daemon/network_path.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "internal/daemon/status/mesh.h"
#include "internal/daemon/ticker.h"
#include "internal/daemon/timing.h"
#include "platform/base/ascii.h"

namespace qv::daemon {

namespace {

// Interfaces whose addresses move with tunnels, AirDrop-style links and bridges rather than with
// the network the host is attached to.
constexpr std::array<std::string_view, 7> kVirtualInterfacePrefixes = {"utun", "tun", "tap",   "wg",
                                                                       "awdl", "llw", "bridge"};

}  // namespace

bool isPhysicalInterface(const net::Interface& iface) {
  if (!iface.IsUp() || iface.IsLoopback()) return false;
  // Lowercased so the prefixes match in any case, e.g. "UTUN3" counts as virtual.
  const std::string name = AsciiToLower(iface.name);
  return std::none_of(kVirtualInterfacePrefixes.begin(), kVirtualInterfacePrefixes.end(),
                      [&](std::string_view p) { return std::string_view(name).starts_with(p); });
}

bool isPhysicalAddress(const net::IPAddr& addr) {
  if (!addr.IsValid()) return false;
  // Unmapped first so an IPv4-mapped IPv6 address is tested as plain IPv4, including against the
  // mesh range.
  const net::IPAddr a = addr.Unmap();
  return !a.IsLoopback() && !a.IsLinkLocalUnicast() && !a.IsMulticast() && !a.IsUnspecified() &&
         !kMeshRange.Contains(a);
}

std::string physicalNetworkSignature(const InterfaceLister& list) {
  auto ifaces = list();
  // A listing failure gives the empty signature, which the loop treats as no change.
  if (!ifaces.ok()) return {};
  std::vector<std::string> entries;
  for (const net::Interface& iface : *ifaces) {
    if (!isPhysicalInterface(iface)) continue;
    for (const net::IPPrefix& p : iface.addrs) {
      if (isPhysicalAddress(p.Addr())) entries.push_back(iface.name + "=" + p.Addr().String());
    }
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

void Daemon::networkPathLoop(const Context& ctx) {
  std::string known = physicalNetworkSignature(cfg_.listInterfaces);
  Clock& clock = *cfg_.clock;
  runTicker(ctx, clock, kNetworkPathInterval, [&] {
    std::string now = physicalNetworkSignature(cfg_.listInterfaces);
    // A tick that sees no physical address at all (interfaces being reconfigured) is no move.
    if (now.empty() || now == known) return;
    // With no earlier signature, as when none was seen at start, the first non-empty one is
    // adopted without a reset.
    if (known.empty()) {
      known = std::move(now);
      return;
    }
    log_->Warn("physical network address changed; resetting control and data paths");
    client_->ResetNetwork();
    recoverNetworkPath(Error::New("physical network address changed"));
    known = std::move(now);
  });
}

}  // namespace qv::daemon
