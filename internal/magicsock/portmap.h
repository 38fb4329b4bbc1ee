// Asking the home router for a UDP port mapping of the WireGuard listen port: the default
// gateway from the routing table, then PCP, NAT-PMP (IPv4 gateways only) and UPnP IGD, the first
// mapping obtained winning. Each call starts afresh; nothing is kept and nothing is deleted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"
#include "platform/proc/runner.h"

namespace qv::magicsock {

// The gateway port that PCP and NAT-PMP both talk to.
inline constexpr uint16_t kPortMapPort = 5351;
// Lifetime asked for in every request: 2 hours.
inline constexpr uint32_t kPortMapLifetimeSeconds = 7200;
// Budget of each of the PCP and NAT-PMP attempts inside MapUDPPort.
inline constexpr Duration kPortMapProtocolBudget = std::chrono::seconds(1);
// How long each of the three sends of an exchange waits for its reply.
inline constexpr std::array<Duration, 3> kPortMapWaits = {std::chrono::milliseconds(750),
                                                          std::chrono::milliseconds(1500),
                                                          std::chrono::milliseconds(2250)};
// Replies are read into this much; anything longer is cut.
inline constexpr size_t kPortMapReplyBuffer = 128;
// The route tool, by its macOS path (run through the caller's runner, never through PATH).
inline constexpr std::string_view kRouteTool = "/sbin/route";

// A mapping the gateway granted.
struct PortMapping {
  net::AddrPort External;  // the external address and port the gateway assigned
  net::IPAddr Gateway;
  uint16_t InternalPort = 0;
  std::string Protocol;  // "pcp", "nat-pmp" or "upnp"
  Duration Lifetime{};   // granted (for UPnP: the lease asked for)
  bool operator==(const PortMapping&) const = default;
};

struct PortMapOptions {
  // Runs "/sbin/route" (a ToolRunner over the tool folder in the daemon). Required.
  proc::CommandRunner* runner = nullptr;
  // Where PCP and NAT-PMP requests go on the gateway; tests point it at a fake.
  uint16_t gateway_port = kPortMapPort;
  // Where the SSDP search goes; tests point it at a loopback responder.
  net::AddrPort ssdp_target = net::AddrPort(net::IPAddr::From4({239, 255, 255, 250}), 1900);
};

// The first mapping of port that PCP, NAT-PMP or UPnP IGD grants, in that order; PCP and NAT-PMP
// get at most 1 s each of ctx, UPnP what is left of it.
Result<PortMapping> MapUDPPort(const Context& ctx, uint16_t port, const PortMapOptions& options);

// The default gateway named by `route -n get default`.
Result<net::IPAddr> defaultGateway(const Context& ctx, proc::CommandRunner& runner);
// The gateway in that command's output: the first line of exactly "gateway:" and an address that
// is specified (IPv4-mapped forms as IPv4); the zero value when there is none.
net::IPAddr parseDefaultGateway(std::string_view route_output);
// The address this host would use towards gateway:port (no datagram is sent).
Result<net::IPAddr> localAddressForGateway(const net::IPAddr& gateway,
                                           uint16_t port = kPortMapPort);

// A child of ctx limited to limit from now, unless ctx's own deadline comes no later.
CancelContext boundedAttempt(const Context& ctx, Duration limit);

// When the wait of send `attempt` (0, 1 or 2), made at now, ends: its share of kPortMapWaits,
// or the caller's deadline when that comes first.
Time portMapReadDeadline(int attempt, Time now, std::optional<Time> ctx_deadline);

// One request and its reply over a socket connected to gateway:port, sent up to three times
// while the waits of portMapReadDeadline pass without a reply. A reply shorter than minimum
// fails at once ("short response"); any other read error than a time-out ends the exchange.
Result<Bytes> portMapExchange(const Context& ctx, const net::IPAddr& gateway, uint16_t port,
                              ByteView request, size_t minimum);

// "magicsock: port mapping requires a stable internal port"
Error ErrPortMapNeedsPort();
// "magicsock: default gateway not found"
Error ErrNoDefaultGateway();
// "magicsock: port-mapping interface has no usable address"
Error ErrNoPortMapAddress();
// "short response"
Error ErrShortResponse();
// "magicsock: gateway supports none of PCP, NAT-PMP, or UPnP IGD UDP mapping"
Error ErrNoPortMapping();

}  // namespace qv::magicsock
