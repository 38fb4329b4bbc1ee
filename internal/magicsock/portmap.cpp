/*
 * Finds the default gateway from the route tool's output and learns the local address facing it.
 * It then tries PCP, NAT-PMP and UPnP IGD in turn and returns the first mapping granted. PCP and
 * NAT-PMP each run inside a child context from boundedAttempt, while UPnP gets the caller's
 * context. portMapExchange is the shared UDP request-and-reply loop for PCP and NAT-PMP, retrying
 * on time-outs with the waits from portMapReadDeadline.
 */
#include "internal/magicsock/portmap.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/magicsock/natpmp.h"
#include "internal/magicsock/pcp.h"
#include "internal/magicsock/upnp.h"
#include "platform/net/udp.h"

namespace qv::magicsock {
namespace {

// The lease asked of a UPnP gateway.
constexpr Duration kUPnPLease = std::chrono::hours(2);

bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsFieldSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Error ErrPortMapNeedsPort() {
  static const Error e = Error::New("magicsock: port mapping requires a stable internal port");
  return e;
}

Error ErrNoDefaultGateway() {
  static const Error e = Error::New("magicsock: default gateway not found");
  return e;
}

Error ErrNoPortMapAddress() {
  static const Error e = Error::New("magicsock: port-mapping interface has no usable address");
  return e;
}

Error ErrShortResponse() {
  static const Error e = Error::New("short response");
  return e;
}

Error ErrNoPortMapping() {
  static const Error e =
      Error::New("magicsock: gateway supports none of PCP, NAT-PMP, or UPnP IGD UDP mapping");
  return e;
}

net::IPAddr parseDefaultGateway(std::string_view out) {
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // When no newline remains, the rest is taken as the last line and the loop ends.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto f = Fields(line);
    if (f.size() != 2 || f[0] != "gateway:") continue;
    // A link reference ("link#14") or any other non-address is no gateway to talk to.
    auto addr = net::ParseAddr(f[1]);
    if (!addr.ok() || addr->IsUnspecified()) continue;
    return addr->Unmap();
  }
  return net::IPAddr();
}

Result<net::IPAddr> defaultGateway(const Context& ctx, proc::CommandRunner& runner) {
  proc::Command cmd;
  cmd.path = std::string(kRouteTool);
  cmd.args = {"-n", "get", "default"};
  auto out = runner.Run(ctx, cmd);
  if (!out.ok()) return Wrap(out.error(), "magicsock: read default gateway");
  net::IPAddr gw = parseDefaultGateway(out->output);
  if (!gw.IsValid()) return ErrNoDefaultGateway();
  return gw;
}

Result<net::IPAddr> localAddressForGateway(const net::IPAddr& gateway, uint16_t port) {
  auto conn = net::DialUDPAddr(net::AddrPort(gateway, port));
  if (!conn.ok()) return Wrap(conn.error(), "magicsock: resolve port-mapping interface");
  // Connecting the UDP socket picks the route and source address. Only the local side is read
  // before the socket is closed.
  net::IPAddr local = (*conn)->LocalAddr().Addr().Unmap();
  (void)(*conn)->Close();
  if (!local.IsValid() || local.IsUnspecified()) return ErrNoPortMapAddress();
  return local;
}

CancelContext boundedAttempt(const Context& ctx, Duration limit) {
  // When ctx already ends within limit, a plain cancelable child keeps that earlier deadline.
  // Otherwise the child gets now + limit. With 400 ms left and a 1 s limit, the attempt ends after
  // 400 ms.
  if (auto dl = ctx.Deadline(); dl && *dl <= ctx.clock().Now() + limit) return WithCancel(ctx);
  return WithTimeout(ctx, limit);
}

Time portMapReadDeadline(int attempt, Time now, std::optional<Time> ctx_deadline) {
  // Out-of-range attempts are clamped: -1 uses 750 ms and 5 uses 2250 ms. With a context deadline
  // 300 ms away, attempt 0 ends at that deadline instead of after 750 ms.
  int i = std::clamp(attempt, 0, static_cast<int>(kPortMapWaits.size()) - 1);
  Time t = now + kPortMapWaits[i];
  if (ctx_deadline && *ctx_deadline < t) t = *ctx_deadline;
  return t;
}

Result<Bytes> portMapExchange(const Context& ctx, const net::IPAddr& gateway, uint16_t port,
                              ByteView request, size_t minimum) {
  QV_ASSIGN_OR_RETURN(auto conn, net::DialUDPAddr(net::AddrPort(gateway, port)));
  // Closes the socket on every return path out of the loop.
  struct Closer {
    net::UDPConn& c;
    ~Closer() { (void)c.Close(); }
  } closer{*conn};

  Clock& clock = ctx.clock();
  std::array<uint8_t, kPortMapReplyBuffer> buf;
  for (int attempt = 0; attempt < static_cast<int>(kPortMapWaits.size()); ++attempt) {
    // The schedule runs on the context's clock; the socket waits on the real one.
    Time until = portMapReadDeadline(attempt, clock.Now(), ctx.Deadline());
    // Only the length of the wait crosses between clocks. The remaining time on the context clock
    // is added to real time, so a fake context clock still yields a real socket wait.
    QV_RETURN_IF_ERROR(conn->SetReadDeadline(RealClock().Now() + (until - clock.Now())));
    // The request is sent again on each attempt, so a lost request or reply gets up to three
    // tries.
    QV_RETURN_IF_ERROR(conn->Write(ctx, request));
    auto n = conn->Read(ctx, buf);
    if (n.ok()) {
      // Only the bytes actually read are copied, and a reply longer than buf's 128 bytes arrives
      // cut.
      if (*n < minimum) return ErrShortResponse();
      return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    Error e = n.error();
    if (ctx.Done()) return ctx.Err();
    // The socket's wait may end a moment before the context notices its own deadline.
    if (auto dl = ctx.Deadline(); dl && clock.Now() >= *dl) return Error::DeadlineExceeded();
    // Only a time-out with attempts left loops again. Any other error, or the third time-out, is
    // returned.
    if (!e.IsDeadline() || attempt + 1 == static_cast<int>(kPortMapWaits.size())) return e;
  }
  return Error::Timeout();  // not reached: the last attempt returns above
}

Result<PortMapping> MapUDPPort(const Context& ctx, uint16_t port, const PortMapOptions& options) {
  if (port == 0) return ErrPortMapNeedsPort();
  if (options.runner == nullptr) return Error::New("magicsock: port mapping needs a runner");
  QV_ASSIGN_OR_RETURN(net::IPAddr gateway, defaultGateway(ctx, *options.runner));
  QV_ASSIGN_OR_RETURN(net::IPAddr local, localAddressForGateway(gateway, options.gateway_port));

  {
    CancelContext attempt = boundedAttempt(ctx, kPortMapProtocolBudget);
    // PCP is tried whatever the gateway's family. Its error is discarded on failure, so a total
    // failure reports only ErrNoPortMapping.
    auto m =
        mapPCPAt(attempt.ctx, gateway, options.gateway_port, local, port, kPortMapLifetimeSeconds);
    attempt.cancel();
    if (m.ok()) return m;
  }
  if (gateway.Is4()) {
    CancelContext attempt = boundedAttempt(ctx, kPortMapProtocolBudget);
    auto m = mapNATPMPAt(attempt.ctx, gateway, options.gateway_port, port, kPortMapLifetimeSeconds);
    attempt.cancel();
    if (m.ok()) return m;
  }
  auto m = mapUPnP(ctx, local, port, kUPnPLease,
                   UPnPScope{.gateway = gateway, .ssdp_target = options.ssdp_target});
  if (m.ok()) return m;
  return ErrNoPortMapping();
}

}  // namespace qv::magicsock
