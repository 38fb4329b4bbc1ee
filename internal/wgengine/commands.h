// The host commands of the macOS engine: interface addresses, routes, host routes, blackholes and
// routing-table look-ups, each one `ifconfig` or `route` child process with an argument list.
// The tools run by their macOS paths through the runner the engine's creator gives (the daemon's
// runs them from its tool folder with a time-out), never through PATH or a shell. Error texts
// name the tools by their bare names. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"
#include "platform/proc/runner.h"

namespace qv::wgengine {

inline constexpr std::string_view kIfconfigPath = "/sbin/ifconfig";
inline constexpr std::string_view kRoutePath = "/sbin/route";

// Where host commands run: the runner, and the context that bounds each run besides the
// runner's own time-out.
struct HostTools {
  proc::CommandRunner& runner;
  Context ctx{};
};

// The answer of routeGet: the interface (empty when the table names none) and the gateway
// (invalid when it names none).
struct Path {
  std::string Interface;
  net::IPAddr Gateway;
  bool Found = false;
  bool operator==(const Path&) const = default;
};

// The two prefixes that together cover a family without replacing its default route.
std::vector<net::IPPrefix> defaultRouteHalves(bool ipv6);

// "-n", verb, ["-inet6"], "-net", prefix.
std::vector<std::string> darwinRouteArgs(std::string_view verb, const net::IPPrefix& prefix);
// darwinRouteArgs, then "-interface", iface.
std::vector<std::string> darwinRouteOnInterfaceArgs(std::string_view verb,
                                                    const net::IPPrefix& prefix,
                                                    std::string_view iface);
// "-n", verb, ["-inet6"], "-host", address.
std::vector<std::string> darwinHostRouteArgs(std::string_view verb, const net::IPAddr& addr);

// Gives the interface the prefix's address (IPv4 point-to-point to itself, IPv6 and IPv4-mapped
// as a /128). On failure: "wgengine: assign <prefix>: <run error>: <output>".
Error assignInterfaceAddress(const HostTools& t, std::string_view iface,
                             const net::IPPrefix& prefix);
// assignInterfaceAddress for each prefix in order; stops at the first failure.
Error applyInterfaceAddresses(const HostTools& t, std::string_view iface,
                              const std::vector<net::IPPrefix>& prefixes);
// Takes an address that assignInterfaceAddress gave off the interface again (`inet A -alias`,
// or `inet6 A -alias` for the IPv6 and IPv4-mapped forms). An interface that no longer holds
// the address counts as done. On failure: "wgengine: unassign <addr>: <run error>: <output>".
Error removeInterfaceAddress(const HostTools& t, std::string_view iface, const net::IPAddr& addr);
// `ifconfig IF up`; the error is the run error alone ("exit status 1").
Error ifaceUp(const HostTools& t, std::string_view iface);

// Runs a tool with its output captured. On failure: "<name> [<args>]: <run error>: <output>",
// the output trimmed of surrounding white space.
Error runQuiet(const HostTools& t, std::string_view path, const std::vector<std::string>& args);

Error routeDelAny(const HostTools& t, const net::IPPrefix& prefix);
// Deletes the prefix until a delete fails, at most kMaxRouteDeletes times; reports nothing.
void routeDelAll(const HostTools& t, const net::IPPrefix& prefix);
// The system keeps one route per gateway or interface; up to this many stacked ones are removed
// when an add finds the prefix taken.
inline constexpr int kMaxRouteDeletes = 8;
// The network adds below run the add alone. Only when the table already holds the prefix (a
// route left by an earlier run or by another program) do they delete it with routeDelAll and
// add once more; the error is then that of the second add.
Error routeAdd(const HostTools& t, const net::IPPrefix& prefix, std::string_view iface);
// Through gateway when it has the prefix's family; else, for an IPv4 prefix, on iface when that
// is set; else adds nothing and succeeds. An IPv6 prefix never goes on the interface without a
// gateway: an on-link route cannot reach off-link IPv6 destinations.
Error routeVia(const HostTools& t, const net::IPPrefix& prefix, const net::IPAddr& gateway,
               std::string_view iface);
Error routeBlackhole(const HostTools& t, const net::IPPrefix& prefix);
// A host route for addr along path: through its gateway when it has one, whatever its family,
// else on its interface. Like the network adds, it deletes an earlier host route for addr only
// when the add finds one.
Error hostRouteAdd(const HostTools& t, const net::IPAddr& addr, const Path& path);
Error hostRouteDel(const HostTools& t, const net::IPAddr& addr);
// Deletes default halves of both families bound to iface, ignoring failures; nothing for "".
void scrubStaleDefaultRoutes(const HostTools& t, std::string_view iface);

// The routing table's path to addr from `route -n get` (standard output only). Found only when
// an interface is named; a gateway that is not an address (a link reference) is no gateway.
Path routeGet(const HostTools& t, const net::IPAddr& addr);
// Fixed address whose path stands for the physical default path.
inline constexpr std::string_view kDefaultPathProbe = "1.1.1.1";
Path routeDefaultPath(const HostTools& t);
// The IPv6 default route (`route -n get -inet6 default`); neither gateway nor interface when the
// table has none.
Path routeDefaultPath6(const HostTools& t);
// A host route for addr along its current path (hostRouteAdd of the routeGet answer).
// "wgengine: cannot resolve path to <addr>" when there is no path.
Error pinEndpoint(const HostTools& t, const net::IPAddr& addr);

// Route commands of one step that do not depend on each other run at most this many at a time:
// enough to hide the tools' start-up, few enough to leave a busy machine room.
inline constexpr size_t kRouteCommandsInFlight = 8;
// Calls task(i) for every i below n, at most bound calls at a time (the calling thread runs some
// of them itself), and returns once every call has returned. The tasks must not depend on each
// other's order, and whatever they run (the runner above all) must take calls from several
// threads at once.
void runConcurrently(size_t n, size_t bound, const std::function<void(size_t)>& task);

}  // namespace qv::wgengine
