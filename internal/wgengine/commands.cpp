/*
 * Drives the host's ifconfig and route tools through HostTools' runner to assign and remove
 * interface addresses, add and delete network, host and blackhole routes, and read `route -n get`
 * output into a Path. Each run goes through RunTool, which keeps the tool's output even on a
 * non-zero exit so that callers can recognise expected refusals ("Can't assign requested address",
 * "File exists"). Errors keep a deadline or cancellation kind when the cause had one. Route adds
 * that find the destination taken delete the stale route and retry once. runConcurrently spreads
 * indexed tasks over a bounded set of threads, with the caller as one of the workers.
 */
#include "internal/wgengine/commands.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/base/bytes.h"

namespace qv::wgengine {
namespace {

// "/sbin/route" gives "route"; a path without a slash is returned whole.
std::string_view BareName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsV6(const net::IPAddr& a) { return a.Is6(); }

// What ifconfig says when asked to delete an address the interface does not hold.
constexpr std::string_view kIfconfigNoSuchAddress = "Can't assign requested address";
// What route says when an add finds the destination taken (EEXIST).
constexpr std::string_view kRouteExists = "File exists";

// The outcome of one tool run: the run error (ok on exit status 0) and what it wrote.
struct Ran {
  Error err;
  std::string output;
};

// A run error as the tool's caller reports it: "exit status N" for a non-zero exit; a run ended
// by a deadline or cancellation keeps that kind.
Ran RunTool(const HostTools& t, std::string_view path, const std::vector<std::string>& args,
            bool merge_stderr = true) {
  proc::Command cmd{.path = std::string(path), .args = args};
  // check_exit is off, so a non-zero exit still returns the output, which callers search for known
  // refusals. StatusError then turns the exit status into the error.
  cmd.check_exit = false;
  cmd.merge_stderr = merge_stderr;
  auto out = t.runner.Run(t.ctx, cmd);
  if (!out.ok()) {
    const Error& e = out.error();
    // A run cut off by the deadline gets its own message, but it keeps kDeadlineExceeded so that
    // callers can still tell it apart.
    if (e.IsDeadline())
      return {Error::New("killed after time-out", ErrorKind::kDeadlineExceeded), {}};
    if (e.IsCanceled()) return {Error::Canceled(), {}};
    return {e, {}};
  }
  return {proc::StatusError(*out), std::move(out->output)};
}

std::string Bracketed(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += ' ';
    s += args[i];
  }
  s += ']';
  return s;
}

// Adds the message of a failed run, keeping the cause's kind (deadline, cancellation) findable.
Error Described(std::string text, const Error& cause) {
  // The message comes from text alone. Only the kind is carried over from the cause, which is
  // either deadline, canceled or generic.
  return Error::New(std::move(text), cause.IsDeadline()   ? ErrorKind::kDeadlineExceeded
                                     : cause.IsCanceled() ? ErrorKind::kCanceled
                                                          : ErrorKind::kGeneric);
}

}  // namespace

// The two /1 halves together cover the whole address space and, being longer than /0, win over the
// default route without replacing it.
std::vector<net::IPPrefix> defaultRouteHalves(bool ipv6) {
  if (ipv6) return {net::IPPrefix::MustParse("::/1"), net::IPPrefix::MustParse("8000::/1")};
  return {net::IPPrefix::MustParse("0.0.0.0/1"), net::IPPrefix::MustParse("128.0.0.0/1")};
}

// For example, ("add", ::/1) gives "-n add -inet6 -net ::/1". -n keeps route from resolving names.
std::vector<std::string> darwinRouteArgs(std::string_view verb, const net::IPPrefix& prefix) {
  std::vector<std::string> a = {"-n", std::string(verb)};
  if (IsV6(prefix.Addr())) a.push_back("-inet6");
  a.push_back("-net");
  a.push_back(prefix.String());
  return a;
}

std::vector<std::string> darwinRouteOnInterfaceArgs(std::string_view verb,
                                                    const net::IPPrefix& prefix,
                                                    std::string_view iface) {
  // The result is the network form with "-interface iface" appended, so the route points at the
  // interface instead of a gateway.
  auto a = darwinRouteArgs(verb, prefix);
  a.push_back("-interface");
  a.push_back(std::string(iface));
  return a;
}

std::vector<std::string> darwinHostRouteArgs(std::string_view verb, const net::IPAddr& addr) {
  std::vector<std::string> a = {"-n", std::string(verb)};
  if (IsV6(addr)) a.push_back("-inet6");
  a.push_back("-host");
  a.push_back(addr.String());
  return a;
}

Error assignInterfaceAddress(const HostTools& t, std::string_view iface,
                             const net::IPPrefix& prefix) {
  std::string addr = prefix.Addr().String();
  std::vector<std::string> args;
  if (IsV6(prefix.Addr())) {
    // `inet A A alias` is refused for an IPv6 address, so such a node could never apply a map.
    args = {std::string(iface), "inet6", addr, "prefixlen", "128", "alias"};
  } else {
    // This is the IPv4 point-to-point form: the address is both the local and the destination end.
    args = {std::string(iface), "inet", addr, addr, "alias"};
  }
  Ran r = RunTool(t, kIfconfigPath, args);
  if (r.err.ok()) return Error();
  return Described(StrCat("wgengine: assign ", prefix.String(), ": ", r.err.message(), ": ",
                          TrimAsciiSpace(r.output)),
                   r.err);
}

Error applyInterfaceAddresses(const HostTools& t, std::string_view iface,
                              const std::vector<net::IPPrefix>& prefixes) {
  // This stops at the first failure. Addresses assigned before it stay on the interface.
  for (const auto& p : prefixes) QV_RETURN_IF_ERROR(assignInterfaceAddress(t, iface, p));
  return Error();
}

Error removeInterfaceAddress(const HostTools& t, std::string_view iface, const net::IPAddr& addr) {
  std::string text = addr.String();
  Ran r = RunTool(t, kIfconfigPath,
                  {std::string(iface), IsV6(addr) ? "inet6" : "inet", text, "-alias"});
  if (r.err.ok()) return Error();
  // ifconfig's EADDRNOTAVAIL: the interface does not hold the address, which is what was wanted.
  if (r.output.find(kIfconfigNoSuchAddress) != std::string::npos) return Error();
  return Described(
      StrCat("wgengine: unassign ", text, ": ", r.err.message(), ": ", TrimAsciiSpace(r.output)),
      r.err);
}

Error ifaceUp(const HostTools& t, std::string_view iface) {
  // The output is dropped, so a failure here carries only the exit status.
  return RunTool(t, kIfconfigPath, {std::string(iface), "up"}).err;
}

namespace {

Error QuietError(std::string_view path, const std::vector<std::string>& args, const Ran& r) {
  if (r.err.ok()) return Error();
  return Described(StrCat(BareName(path), " ", Bracketed(args), ": ", r.err.message(), ": ",
                          TrimAsciiSpace(r.output)),
                   r.err);
}

// Runs a route add; when the destination is taken, runs remove_stale and the add once more.
Error AddReplacingStale(const HostTools& t, const std::vector<std::string>& args,
                        const std::function<void()>& remove_stale) {
  Ran r = RunTool(t, kRoutePath, args);
  // Only the "File exists" refusal leads to a retry. Success and every other failure are reported
  // as they are.
  if (r.err.ok() || r.output.find(kRouteExists) == std::string::npos) {
    return QuietError(kRoutePath, args, r);
  }
  remove_stale();
  // The second attempt goes through runQuiet, so if it fails again the error is returned and there
  // is no further retry.
  return runQuiet(t, kRoutePath, args);
}

}  // namespace

Error runQuiet(const HostTools& t, std::string_view path, const std::vector<std::string>& args) {
  return QuietError(path, args, RunTool(t, path, args));
}

Error routeDelAny(const HostTools& t, const net::IPPrefix& prefix) {
  return runQuiet(t, kRoutePath, darwinRouteArgs("delete", prefix));
}

void routeDelAll(const HostTools& t, const net::IPPrefix& prefix) {
  // route deletes one matching entry per run, so this repeats until a delete fails, meaning none
  // is left. kMaxRouteDeletes bounds the loop if deletes keep succeeding.
  for (int i = 0; i < kMaxRouteDeletes; ++i) {
    if (!routeDelAny(t, prefix).ok()) return;
  }
}

Error routeAdd(const HostTools& t, const net::IPPrefix& prefix, std::string_view iface) {
  return AddReplacingStale(t, darwinRouteOnInterfaceArgs("add", prefix, iface),
                           [&] { routeDelAll(t, prefix); });
}

Error routeVia(const HostTools& t, const net::IPPrefix& prefix, const net::IPAddr& gateway,
               std::string_view iface) {
  std::vector<std::string> args;
  // A gateway is used only when it is of the prefix's family. Otherwise an IPv4 prefix falls back
  // to the interface. An IPv6 prefix with no usable gateway, or any prefix with neither, adds
  // nothing and reports success.
  if (gateway.IsValid() && IsV6(gateway) == IsV6(prefix.Addr())) {
    args = darwinRouteArgs("add", prefix);
    args.push_back(gateway.String());
  } else if (!iface.empty() && !IsV6(prefix.Addr())) {
    args = darwinRouteOnInterfaceArgs("add", prefix, iface);
  } else {
    return Error();
  }
  return AddReplacingStale(t, args, [&] { routeDelAll(t, prefix); });
}

Error routeBlackhole(const HostTools& t, const net::IPPrefix& prefix) {
  auto args = darwinRouteArgs("add", prefix);
  // Routing to loopback with -blackhole makes the kernel drop traffic for the prefix.
  args.push_back(IsV6(prefix.Addr()) ? "::1" : "127.0.0.1");
  args.push_back("-blackhole");
  return AddReplacingStale(t, args, [&] { routeDelAll(t, prefix); });
}

Error hostRouteAdd(const HostTools& t, const net::IPAddr& addr, const Path& path) {
  auto args = darwinHostRouteArgs("add", addr);
  if (path.Gateway.IsValid()) {
    args.push_back(path.Gateway.String());
  } else {
    args.push_back("-interface");
    args.push_back(path.Interface);
  }
  // Stale host routes are removed with a single delete, and its error is ignored; the retried add
  // reports any remaining conflict.
  return AddReplacingStale(t, args, [&] { (void)hostRouteDel(t, addr); });
}

Error hostRouteDel(const HostTools& t, const net::IPAddr& addr) {
  return runQuiet(t, kRoutePath, darwinHostRouteArgs("delete", addr));
}

void scrubStaleDefaultRoutes(const HostTools& t, std::string_view iface) {
  // With no interface name there is nothing to match on, and deleting the halves without
  // "-interface" could remove routes that belong elsewhere.
  if (iface.empty()) return;
  for (bool v6 : {false, true}) {
    for (const auto& half : defaultRouteHalves(v6)) {
      (void)runQuiet(t, kRoutePath, darwinRouteOnInterfaceArgs("delete", half, iface));
    }
  }
}

namespace {

// `route -n get [-inet6] dest`, read as routeGet says.
Path RouteGetFields(const HostTools& t, bool v6, std::string dest) {
  std::vector<std::string> args = {"-n", "get"};
  if (v6) args.push_back("-inet6");
  args.push_back(std::move(dest));
  // Standard error may carry text that looks like a field; only standard output is the answer.
  Ran r = RunTool(t, kRoutePath, args, /*merge_stderr=*/false);
  Path path;
  if (!r.err.ok()) return path;
  std::string_view rest = r.output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> fields;
    // Each line is split on ASCII whitespace, and splitting stops after three fields, because only
    // "name: value" is needed.
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && IsAsciiSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsAsciiSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
      if (fields.size() > 2) break;
    }
    if (fields.size() < 2) continue;
    if (fields[0] == "gateway:") {
      auto gw = net::ParseAddr(fields[1]);
      // A gateway that is not an address leaves the Gateway invalid, so hostRouteAdd then routes
      // by interface instead.
      path.Gateway = gw.ok() ? *gw : net::IPAddr();
    } else if (fields[0] == "interface:") {
      path.Interface = std::string(fields[1]);
    }
  }
  // Found depends on an interface line alone. A route that has only a gateway counts as not found.
  path.Found = !path.Interface.empty();
  return path;
}

}  // namespace

Path routeGet(const HostTools& t, const net::IPAddr& addr) {
  return RouteGetFields(t, IsV6(addr), addr.String());
}

Path routeDefaultPath(const HostTools& t) {
  Path p = routeGet(t, net::IPAddr::MustParse(kDefaultPathProbe));
  // An empty Path is returned so that a gateway parsed without an interface does not leak to the
  // caller.
  if (!p.Found) return Path{};
  return p;
}

Path routeDefaultPath6(const HostTools& t) {
  // "default" names the default route itself, not the longest match for ::, so the tunnel's
  // halves never answer.
  Path p = RouteGetFields(t, true, "default");
  if (!p.Found) return Path{};
  return p;
}

// This fixes the endpoint to the path it has now, through a host route, so that routes added later
// cannot draw its traffic.
Error pinEndpoint(const HostTools& t, const net::IPAddr& addr) {
  Path p = routeGet(t, addr);
  if (!p.Found) return Error::New(StrCat("wgengine: cannot resolve path to ", addr.String()));
  return hostRouteAdd(t, addr, p);
}

// Each index in [0, n) is run exactly once. With n=5 and bound=3 there are 2 helper threads plus
// the caller. A bound of 0 counts as 1, so everything runs on the caller.
void runConcurrently(size_t n, size_t bound, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands out each index once across all threads. A worker stops at the first index at
    // or past n.
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) task(i);
  };
  const size_t helpers = std::min(n, std::max<size_t>(bound, 1)) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // If thread creation fails, the helpers already started keep running alongside the caller.
      break;  // no thread to be had: the calling thread takes the rest
    }
  }
  work();
  // Every helper is joined before returning, because work and task are referenced from this stack
  // frame.
  for (auto& th : threads) th.join();
}

}  // namespace qv::wgengine
