/*
 * Builds rtnetlink route requests, sends each over its own NETLINK_ROUTE socket, and turns the
 * kernel's replies into ip's exit status, error lines and JSON route records. NewRequest lays down
 * the header and rtmsg, and AddAttr and AddAddr append attributes after them. Socket::Talk sends
 * one request and walks the replies, handing each message to a callback until the acknowledgement,
 * the end of a dump or an error. ParseRoute turns one route message into a record, plus the table,
 * type, prefix length and clone flag that the listing filter reads. No state is shared between
 * calls.
 */
#include "platform/macos/rtnetlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "platform/base/bytes.h"

namespace qv::macos {
namespace {

namespace json = boost::json;

// As long as a hung ip would have been allowed to take.
constexpr int kAnswerSeconds = 10;
// One request: the header, the route message and a few small attributes.
constexpr size_t kRequestBytes = 256;
// Large enough for any one datagram of a route dump.
constexpr size_t kReceiveBytes = 64 << 10;

// ip's exit statuses: a device it cannot find, and a request the kernel refused.
constexpr int kIpExitNoDevice = 1;
constexpr int kIpExitRefused = 2;

// Laid out as it goes on the wire: header, then route message, then room for attributes.
// h.nlmsg_len counts only the bytes used so far, and AddAttr writes by that length past r into
// attrs.
struct Request {
  nlmsghdr h;
  rtmsg r;
  alignas(NLMSG_ALIGNTO) unsigned char attrs[kRequestBytes];
};

// Puts the attribute at the aligned end of the message and grows nlmsg_len by its padded length.
// For example, a 4-byte IPv4 address gives rta_len RTA_LENGTH(4) = 8, so nlmsg_len grows by 8.
void AddAttr(Request& req, unsigned short type, const void* data, size_t len) {
  const size_t at = NLMSG_ALIGN(req.h.nlmsg_len);
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&req) + at);
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  req.h.nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(rta->rta_len));
}

// The width follows the request's family, not the address: 16 bytes for IPv6, 4 for IPv4. The
// caller must pass an address of the request's family.
void AddAddr(Request& req, unsigned short type, const net::IPAddr& a, bool v6) {
  if (v6) {
    const auto b = a.As16();
    AddAttr(req, type, b.data(), b.size());
  } else {
    const auto b = a.As4();
    AddAttr(req, type, b.data(), b.size());
  }
}

// The request starts zeroed, so table, scope, type and dst_len stay 0 until the caller sets them.
// nlmsg_len covers exactly the header and rtmsg, so the first attribute lands right after rtmsg.
// Every request uses sequence 1, which Talk matches replies against.
Request NewRequest(uint16_t type, uint16_t flags, bool v6) {
  Request req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = v6 ? AF_INET6 : AF_INET;
  return req;
}

std::string DeviceMissing(const std::string& dev) {
  return StrCat("Cannot find device \"", dev, "\"\n");
}

// ip's line for a refusal: the kernel's own message when it sent one, else the errno's text.
std::string Refusal(int err, const std::string& message) {
  if (message.empty()) return StrCat("RTNETLINK answers: ", std::strerror(err), "\n");
  // message is non-empty here, so back() is valid. A full stop is added only when the kernel's
  // text lacks one.
  return StrCat("Error: ", message, message.back() == '.' ? "" : ".", "\n");
}

// Owns one route socket for a single request and its answer. Copying is deleted, so only one
// object closes the descriptor. A failed socket() leaves fd_ at -1, and Talk reports that failure.
class Socket {
 public:
  Socket() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    const int on = 1;
    // Capped acknowledgements with the kernel's message, which ip prints in place of errno's.
    (void)::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
    (void)::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    // recv waits at most kAnswerSeconds. A timeout comes back as EAGAIN, which Talk reports as
    // ETIMEDOUT.
    timeval tv{.tv_sec = kAnswerSeconds, .tv_usec = 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends req and hands every message of the answer to each (false stops early) until the
  // acknowledgement, the end of a dump or an error. 0, or the errno of the failure (with the
  // kernel's message, if any).
  template <typename Each>
  int Talk(Request& req, std::string* message, Each each) {
    // Reports errno as it stands, or EIO when errno is 0.
    if (fd_ < 0) return errno ? errno : EIO;
    // A zero nl_pid addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno;
    // Each recv returns one datagram, which may hold several messages.
    std::vector<unsigned char> buf(kReceiveBytes);
    for (;;) {
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
      if (got == 0) return EIO;
      // NLMSG_OK and NLMSG_NEXT count this int down as each message is stepped over.
      int len = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        // Messages from other sequences are skipped.
        if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
        // NLMSG_DONE ends a dump, and the dump counts as a success.
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        // The error field is 0 for a plain acknowledgement and a negated errno for a refusal. So
        // -e->error gives 0 on success, or, for example, EEXIST when an NLM_F_EXCL add meets an
        // existing route.
        if (h->nlmsg_type == NLMSG_ERROR) {
          // An error message too short to hold nlmsgerr cannot be read and is reported as EIO.
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (e->error != 0 && (h->nlmsg_flags & NLM_F_ACK_TLVS)) *message = ExtackMessage(h);
          return -e->error;
        }
        // A callback that returns false ends the exchange as a success, and the rest of the
        // datagram is left unread.
        if (!each(h)) return 0;
      }
    }
  }

 private:
  // NLMSGERR_ATTR_MSG of a capped error message.
  static std::string ExtackMessage(const nlmsghdr* h) {
    // Because acknowledgements are capped, the extended-ack attributes start right after nlmsgerr.
    // The text ends at its first NUL or at the end of the payload, whichever comes first. An empty
    // string means the kernel sent no message.
    const size_t at = NLMSG_LENGTH(sizeof(nlmsgerr));
    if (h->nlmsg_len <= at) return "";
    int len = static_cast<int>(h->nlmsg_len - at);
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const unsigned char*>(h) + at);
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type != NLMSGERR_ATTR_MSG || RTA_PAYLOAD(a) == 0) continue;
      const char* text = static_cast<const char*>(RTA_DATA(a));
      return std::string(text, ::strnlen(text, RTA_PAYLOAD(a)));
    }
    return "";
  }

  int fd_ = -1;
};

// Gives ip's names for route types. ParseRoute never passes RTN_UNICAST, and any type not listed
// reads as "unspec".
const char* TypeName(unsigned char type) {
  switch (type) {
    case RTN_LOCAL:
      return "local";
    case RTN_BROADCAST:
      return "broadcast";
    case RTN_ANYCAST:
      return "anycast";
    case RTN_MULTICAST:
      return "multicast";
    case RTN_BLACKHOLE:
      return "blackhole";
    case RTN_UNREACHABLE:
      return "unreachable";
    case RTN_PROHIBIT:
      return "prohibit";
    case RTN_THROW:
      return "throw";
    case RTN_NAT:
      return "nat";
    default:
      return "unspec";
  }
}

net::IPAddr AddrOf(const void* data, size_t len) {
  return net::IPAddr::FromSlice(static_cast<const uint8_t*>(data), len);
}

// Only record is printed. The other fields are kept so NetlinkListRoutes can filter.
struct Parsed {
  json::object record;
  uint32_t table = 0;
  unsigned char type = 0;
  int dst_len = 0;
  bool cloned = false;
};

// A route message as one record of `ip -j route`, with the fields the stand-in reads.
Parsed ParseRoute(const nlmsghdr* h) {
  Parsed p;
  const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // rtm_table holds only 8 bits. An RTA_TABLE attribute, when present, overwrites it below with
  // the full 32-bit id.
  p.table = r->rtm_table;
  p.type = r->rtm_type;
  p.dst_len = r->rtm_dst_len;
  p.cloned = (r->rtm_flags & RTM_F_CLONED) != 0;
  const int full = r->rtm_family == AF_INET6 ? 128 : 32;
  if (r->rtm_type != RTN_UNICAST) p.record["type"] = TypeName(r->rtm_type);
  // With a zero-length prefix the destination stays "default", and any RTA_DST is ignored.
  std::string dst = r->rtm_dst_len == 0 ? "default" : "";
  // RTM_PAYLOAD is the byte count after rtmsg, so this loop sees only this message's attributes.
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_DST:
        if (r->rtm_dst_len != 0) {
          dst = AddrOf(RTA_DATA(a), RTA_PAYLOAD(a)).String();
          if (r->rtm_dst_len != full) dst += StrCat("/", static_cast<int>(r->rtm_dst_len));
        }
        break;
      case RTA_GATEWAY:
        p.record["gateway"] = AddrOf(RTA_DATA(a), RTA_PAYLOAD(a)).String();
        break;
      // The payload is rtvia's family, then the address in the remaining bytes. A payload shorter
      // than the family field is skipped.
      case RTA_VIA: {
        if (RTA_PAYLOAD(a) < sizeof(rtvia)) break;
        const auto* via = static_cast<const rtvia*>(RTA_DATA(a));
        json::object o;
        o["family"] = via->rtvia_family == AF_INET6 ? "inet6" : "inet";
        o["host"] = AddrOf(via->rtvia_addr, RTA_PAYLOAD(a) - sizeof(rtvia)).String();
        p.record["via"] = std::move(o);
        break;
      }
      // If the index has no name, the device is written as "if" followed by the index, for example
      // "if7".
      case RTA_OIF: {
        uint32_t index = 0;
        std::memcpy(&index, RTA_DATA(a), sizeof index);
        char name[IF_NAMESIZE] = {};
        p.record["dev"] = ::if_indextoname(index, name) ? std::string(name) : StrCat("if", index);
        break;
      }
      case RTA_TABLE:
        std::memcpy(&p.table, RTA_DATA(a), sizeof p.table);
        break;
      default:
        break;
    }
  }
  p.record["dst"] = dst;
  return p;
}

// Prints one JSON array on one line, as ip -j does. No matching routes gives "[]".
NetlinkAnswer Records(const json::array& routes) {
  return NetlinkAnswer{0, json::serialize(routes) + "\n"};
}

}  // namespace

// An add uses NLM_F_CREATE|NLM_F_EXCL, so an identical existing route is refused rather than
// replaced. Both add and delete ask for an acknowledgement, so Talk always ends on an NLMSG_ERROR
// carrying 0 or an errno.
NetlinkAnswer NetlinkChangeRoute(const NetlinkRouteChange& c) {
  Request req = NewRequest(c.add ? RTM_NEWROUTE : RTM_DELROUTE,
                           c.add ? NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL : NLM_F_ACK, c.v6);
  req.r.rtm_table = RT_TABLE_MAIN;
  // What ip leaves open on a delete is a wildcard to the kernel.
  if (c.add) {
    req.r.rtm_protocol = RTPROT_BOOT;
    req.r.rtm_scope = RT_SCOPE_UNIVERSE;
    req.r.rtm_type = RTN_UNICAST;
  } else {
    req.r.rtm_scope = RT_SCOPE_NOWHERE;
  }
  // Blackhole sets the type on a delete too, so the delete matches only blackhole routes.
  if (c.blackhole) req.r.rtm_type = RTN_BLACKHOLE;
  req.r.rtm_dst_len = static_cast<unsigned char>(c.dst.Bits());
  AddAddr(req, RTA_DST, c.dst.Addr(), c.v6);
  if (c.gateway) {
    const bool gw6 = c.gateway->Is6();
    // A gateway of the request's family goes in RTA_GATEWAY. A gateway of the other family goes in
    // RTA_VIA, which carries its own family.
    if (gw6 == c.v6) {
      AddAddr(req, RTA_GATEWAY, *c.gateway, gw6);
    } else {
      // A gateway of the other family.
      unsigned char via[sizeof(rtvia) + 16] = {};
      auto* v = reinterpret_cast<rtvia*>(via);
      v->rtvia_family = gw6 ? AF_INET6 : AF_INET;
      // n starts at 4 for IPv4. The IPv6 branch sets it to 16 inside memcpy's argument, so an IPv4
      // route via an IPv6 gateway sends sizeof(rtvia) + 16 bytes.
      size_t n = 4;
      if (gw6) {
        const auto b = c.gateway->As16();
        std::memcpy(v->rtvia_addr, b.data(), n = b.size());
      } else {
        const auto b = c.gateway->As4();
        std::memcpy(v->rtvia_addr, b.data(), b.size());
      }
      AddAttr(req, RTA_VIA, via, sizeof(rtvia) + n);
    }
  }
  if (!c.dev.empty()) {
    const uint32_t index = ::if_nametoindex(c.dev.c_str());
    // An unknown device is answered with ip's exit 1 before any socket is opened.
    if (index == 0) return {kIpExitNoDevice, DeviceMissing(c.dev)};
    AddAttr(req, RTA_OIF, &index, sizeof index);
  }
  // A route straight out of a device is on its link.
  if (c.add && !c.blackhole && !c.gateway) req.r.rtm_scope = RT_SCOPE_LINK;
  Socket s;
  std::string message;
  // Only the acknowledgement's status matters, so the callback takes every message.
  const int err = s.Talk(req, &message, [](const nlmsghdr*) { return true; });
  if (err != 0) return {kIpExitRefused, Refusal(err, message)};
  return {};
}

// Looks up addr as a full-length destination. RTM_F_FIB_MATCH asks for the table entry that
// matched, not the resolved next hop. No NLM_F_ACK is set, so the route message is expected before
// any error.
NetlinkAnswer NetlinkGetRoute(bool v6, const net::IPAddr& addr, const std::string& oif) {
  Request req = NewRequest(RTM_GETROUTE, 0, v6);
  req.r.rtm_dst_len = v6 ? 128 : 32;
  req.r.rtm_flags = RTM_F_FIB_MATCH;
  AddAddr(req, RTA_DST, addr, v6);
  if (!oif.empty()) {
    const uint32_t index = ::if_nametoindex(oif.c_str());
    if (index == 0) return {kIpExitNoDevice, DeviceMissing(oif)};
    AddAttr(req, RTA_OIF, &index, sizeof index);
  }
  Socket s;
  std::string message;
  json::array routes;
  const int err = s.Talk(req, &message, [&](const nlmsghdr* h) {
    // Only RTM_NEWROUTE messages become records; others are passed over.
    if (h->nlmsg_type != RTM_NEWROUTE) return true;
    routes.push_back(ParseRoute(h).record);
    return false;  // a look-up has one answer
  });
  if (err != 0) return {kIpExitRefused, Refusal(err, message)};
  return Records(routes);
}

NetlinkAnswer NetlinkListRoutes(bool v6, NetlinkRouteFilter filter) {
  // Dumps every route of the family across all tables. The filtering happens in the callback.
  Request req = NewRequest(RTM_GETROUTE, NLM_F_DUMP, v6);
  Socket s;
  std::string message;
  json::array routes;
  const int err = s.Talk(req, &message, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return true;
    Parsed p = ParseRoute(h);
    // ip shows the main table and leaves out cached clones.
    if (p.table != RT_TABLE_MAIN || p.cloned) return true;
    // kDefault keeps only routes with prefix length 0, and kBlackhole keeps only blackhole routes.
    // A default blackhole route therefore shows in both listings.
    if (filter == NetlinkRouteFilter::kDefault ? p.dst_len != 0 : p.type != RTN_BLACKHOLE) {
      return true;
    }
    routes.push_back(std::move(p.record));
    return true;
  });
  if (err != 0) return {kIpExitRefused, Refusal(err, message)};
  return Records(routes);
}

}  // namespace qv::macos
