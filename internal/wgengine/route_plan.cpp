// The route plan: the tunnel's prefixes, the default halves of an exit, pins that keep physical
// endpoints outside the tunnel, direct routes around it and blackholes. The plan remembers what
// it installed, so a new configuration removes only what it no longer wants and adds only what
// is missing; it skips all work when the route inputs did not change, and undoes itself on
// failure. Commands that do not depend on each other run concurrently, in steps that keep the
// order that matters: pins come before the default halves that need them, and go only after
// those halves are gone, so the underlay's own traffic never enters the tunnel.
#include <algorithm>
#include <atomic>
#include <set>

#include "internal/wgengine/real_engine.h"
#include "platform/base/bytes.h"
#include "platform/base/flat_hash_map.h"

namespace qv::wgengine {
namespace {

net::IPAddr Normalised(const net::IPAddr& a) { return a.Unmap(); }

bool Contains(const std::vector<net::IPAddr>& v, const net::IPAddr& a) {
  return std::find(v.begin(), v.end(), a) != v.end();
}

bool IsDefaultRoutePeer(const Peer& p) {
  return std::any_of(p.AllowedIPs.begin(), p.AllowedIPs.end(),
                     [](const net::IPPrefix& x) { return x.IsValid() && x.Bits() == 0; });
}

// Each peer's prefixes live apart from its record, so with thousands of peers the lists a few
// peers ahead are fetched early.
bool AnyDefaultRoutePeer(const std::vector<Peer>& peers) {
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i + kAhead < peers.size()) __builtin_prefetch(peers[i + kAhead].AllowedIPs.data());
    if (IsDefaultRoutePeer(peers[i])) return true;
  }
  return false;
}

// The address of a peer's first endpoint when that text is an address with a port; a later
// endpoint is never pinned.
net::IPAddr FirstEndpointAddr(const Peer& p) {
  if (p.Endpoints.empty()) return {};
  auto ep = net::ParseAddrPort(p.Endpoints.front());
  return ep.ok() ? Normalised(ep->Addr()) : net::IPAddr();
}

Error InstallError(std::string_view kind, const net::IPPrefix& prefix, Error cause) {
  return Wrap(std::move(cause), StrCat("wgengine: install ", kind, " route ", prefix.String()));
}

// Why an IPv6 pin found no physical path: there is no IPv6 default gateway to pin it through.
const Error& NoIPv6Gateway() {
  static const Error err = Error::New("wgengine: no IPv6 default gateway");
  return err;
}

// A set of addresses or prefixes, hashed: the plan's sets hold one entry per peer, and a tree
// of thousands of them costs a node and a walk from its root per entry.
template <typename T>
using HashSet = FlatHashMap<T, bool>;

// Whether one of a set of routes covers an address, in one look-up per prefix length in use.
class Coverage {
 public:
  explicit Coverage(const std::vector<PlannedRoute>& routes) {
    prefixes_.reserve(routes.size());
    for (const auto& r : routes) {
      net::IPPrefix m = r.prefix.Masked();
      prefixes_.try_emplace(m);
      (m.Addr().Is6() ? bits6_ : bits4_).insert(m.Bits());
    }
  }
  bool Covers(const net::IPAddr& a) const {
    for (int bits : a.Is6() ? bits6_ : bits4_) {
      if (prefixes_.contains(net::IPPrefix(a, bits).Masked())) return true;
    }
    return false;
  }

 private:
  HashSet<net::IPPrefix> prefixes_;
  std::set<int> bits4_, bits6_;
};

// A network route the configuration wants, with the kind its install error names.
struct WantedRoute {
  PlannedRoute route;
  std::string_view kind;
  // When a prefix is wanted with two targets, the higher rank wins: a block over everything, a
  // direct route over a peer's claim.
  int rank = 0;
  // Its absence is tolerated: the IPv6 halves under the kill switch, which blocks IPv6 anyway.
  bool tolerated = false;
};

constexpr int kRankTunnel = 0;
constexpr int kRankDirect = 1;
constexpr int kRankBlackhole = 2;

// The prefixes a configuration routes, each (masked) once, in the plan's order: the peers'
// prefixes, the default halves, direct routes, blackholes.
class WantedRoutes {
 public:
  // Room for n routes: the list of thousands would otherwise be moved at every doubling.
  void Reserve(size_t n) {
    list_.reserve(n);
    index_.reserve(n);
  }
  void Add(const net::IPPrefix& prefix, RouteTarget target, std::string_view kind, int rank,
           bool tolerated) {
    auto [it, added] = index_.try_emplace(prefix.Masked(), list_.size());
    if (added) {
      list_.push_back({{prefix, std::move(target)}, kind, rank, tolerated});
      return;
    }
    WantedRoute& w = list_[it->second];
    if (w.route.target == target) {
      w.tolerated = w.tolerated && tolerated;
    } else if (rank > w.rank) {
      w = {{prefix, std::move(target)}, kind, rank, tolerated};
    }
  }
  const std::vector<WantedRoute>& list() const { return list_; }
  bool Has(const net::IPPrefix& prefix) const { return index_.contains(prefix.Masked()); }

 private:
  std::vector<WantedRoute> list_;
  FlatHashMap<net::IPPrefix, size_t> index_;  // masked prefix -> its entry in list_
};

}  // namespace

bool pinnableEndpoint(const net::IPAddr& addr) {
  static const net::IPPrefix mesh = net::IPPrefix::MustParse(kMeshRange);
  net::IPAddr a = Normalised(addr);
  if (!a.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() ||
      a.IsUnspecified()) {
    return false;
  }
  return !mesh.Contains(a);
}

bool unixTunnelRouteInputsEqual(const Config& a, const Config& b) {
  if (a.KillSwitch != b.KillSwitch || a.DirectRoutes != b.DirectRoutes ||
      a.BlockRoutes != b.BlockRoutes || a.Peers.size() != b.Peers.size()) {
    return false;
  }
  // Each peer's prefixes live apart from its record; with thousands of peers each comparison
  // would wait for memory, so the lists a few peers ahead are fetched early.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < a.Peers.size(); ++i) {
    if (i + kAhead < a.Peers.size()) {
      __builtin_prefetch(a.Peers[i + kAhead].AllowedIPs.data());
      __builtin_prefetch(b.Peers[i + kAhead].AllowedIPs.data());
    }
    if (a.Peers[i].PublicKey != b.Peers[i].PublicKey ||
        a.Peers[i].AllowedIPs != b.Peers[i].AllowedIPs) {
      return false;
    }
  }
  return true;
}

std::vector<net::IPAddr> desiredPinnedEndpoints(const Config& cfg) {
  std::vector<net::IPAddr> out;
  if (!AnyDefaultRoutePeer(cfg.Peers)) return out;
  out.reserve(cfg.PhysicalEndpoints.size());
  HashSet<net::IPAddr> seen;
  seen.reserve(cfg.PhysicalEndpoints.size());
  auto add = [&](const net::IPAddr& raw) {
    net::IPAddr a = Normalised(raw);
    if (pinnableEndpoint(a) && seen.try_emplace(a).second) out.push_back(a);
  };
  for (const auto& a : cfg.PhysicalEndpoints) add(a);
  for (const auto& p : cfg.Peers) {
    if (IsDefaultRoutePeer(p)) add(FirstEndpointAddr(p));
  }
  return out;
}

RealEngine::RealEngine(std::shared_ptr<log::Logger> logger, proc::CommandRunner& runner,
                       EngineOptions options)
    : log_(logger ? std::move(logger) : log::Logger::Discard()),
      runner_(runner),
      options_(std::move(options)) {}

void RealEngine::setInterfaceForTest(std::string iface) { iface_ = std::move(iface); }
void RealEngine::storeConfigForTest(const Config& cfg) { cfg_ = cfg; }

Error RealEngine::applyRoutesForTest(const Config& next) {
  qv::MutexLock lock(mu_);
  return applyRoutesLocked(next);
}

void RealEngine::clearRoutesForTest() {
  qv::MutexLock lock(mu_);
  clearRoutesLocked();
}

Error RealEngine::addRoute(const net::IPPrefix& prefix) {
  if (routeAddFunc) return routeAddFunc(prefix, iface_);
  return routeAdd(tools(), prefix, iface_);
}

Error RealEngine::delRoute(const net::IPPrefix& prefix) {
  if (routeDelFunc) return routeDelFunc(prefix);
  return routeDelAny(tools(), prefix);
}

std::vector<net::IPPrefix> RealEngine::routedForTest() const {
  std::vector<net::IPPrefix> out;
  for (const auto& r : routed_) out.push_back(r.prefix);
  return out;
}

std::vector<net::IPAddr> RealEngine::pinnedForTest() const {
  std::vector<net::IPAddr> out;
  for (const auto& p : pinned_) out.push_back(p.addr);
  return out;
}

Error RealEngine::installRouteLocked(const PlannedRoute& route) {
  const RouteTarget& t = route.target;
  switch (t.kind) {
    case RouteTarget::Kind::kTunnel:
      return addRoute(route.prefix);
    case RouteTarget::Kind::kGateway:
      return routeVia(tools(), route.prefix, t.gateway, "");
    case RouteTarget::Kind::kInterface:
      return routeVia(tools(), route.prefix, net::IPAddr(), t.iface);
    case RouteTarget::Kind::kBlackhole:
      return routeBlackhole(tools(), route.prefix);
  }
  return Error();
}

const Path& RealEngine::physicalPath6Locked() {
  if (!physicalPath6Known_) {
    physicalPath6_ = routeDefaultPath6(tools());
    physicalPath6Known_ = true;
  }
  return physicalPath6_;
}

Path RealEngine::pinBasisLocked(const net::IPAddr& addr) const {
  return addr.Is6() ? physicalPath6_ : physicalPath_;
}

void RealEngine::noteUnpinnedLocked(const net::IPAddr& addr, std::vector<net::IPAddr>& now) {
  if (!Contains(now, addr)) now.push_back(addr);
  if (Contains(unpinnedWarned_, addr)) return;
  unpinnedWarned_.push_back(addr);
  log_->Warn("wg: IPv6 endpoint left unpinned: no IPv6 default gateway",
             {{"endpoint", addr.String()}});
}

void RealEngine::noteUnroutedLocked(const net::IPPrefix& prefix, std::vector<net::IPPrefix>& now) {
  if (std::find(now.begin(), now.end(), prefix) == now.end()) now.push_back(prefix);
  if (std::find(unroutedWarned_.begin(), unroutedWarned_.end(), prefix) != unroutedWarned_.end()) {
    return;
  }
  unroutedWarned_.push_back(prefix);
  log_->Warn("wg: IPv6 direct route left out: no IPv6 default gateway",
             {{"route", prefix.String()}});
}

Error RealEngine::pinOnPhysicalPathLocked(const net::IPAddr& addr) {
  if (addr.Is6()) {
    // Only through an IPv6 router: a route on the interface alone would treat an off-link
    // address as a neighbour, and the IPv4 path's gateway cannot carry it.
    const Path& v6 = physicalPath6Locked();
    if (!v6.Gateway.IsValid() || !v6.Gateway.Is6()) return NoIPv6Gateway();
    return hostRouteAdd(tools(), addr, v6);
  }
  Path p;
  // The default path was learnt for an IPv4 address; its gateway serves only its own family.
  if (physicalPath_.Gateway.IsValid() && !physicalPath_.Gateway.Is6()) {
    p.Gateway = physicalPath_.Gateway;
  }
  p.Interface = physicalPath_.Interface;
  if (!p.Gateway.IsValid() && p.Interface.empty()) {
    return Error::New(StrCat("wgengine: cannot resolve path to ", addr.String()));
  }
  return hostRouteAdd(tools(), addr, p);
}

Error RealEngine::pinLocked(const net::IPAddr& addr) {
  Path p = routeGet(tools(), addr);
  // A path through our own interface would send the tunnel's packets into the tunnel.
  if (!p.Found || (!iface_.empty() && p.Interface == iface_)) return pinOnPhysicalPathLocked(addr);
  return hostRouteAdd(tools(), addr, p);
}

Error RealEngine::applyRoutesLocked(const Config& next) {
  if (!routesScrubbed_) {
    if (routeScrubFunc) {
      routeScrubFunc(iface_);
    } else {
      scrubStaleDefaultRoutes(tools(), iface_);
    }
    routesScrubbed_ = true;
  }
  if (routesApplied_ && unixTunnelRouteInputsEqual(cfg_, next)) {
    reconcilePinnedRoutesLocked(next);
    return Error();
  }
  const bool any_default = AnyDefaultRoutePeer(next.Peers);
  const std::vector<net::IPAddr> want_pins = desiredPinnedEndpoints(next);
  // What stands before this plan changes anything: an address it covers is never looked up,
  // since the answer could be the tunnel.
  const Coverage covered(routed_);

  // The IPv4 physical path: learnt when the plan starts from nothing, and again by a plan with
  // an exit while none of the plan's routes can answer the probe, so that pins and direct routes
  // follow a physical network that changed. Otherwise the path found earlier stands.
  if ((!physicalPathKnown_ || any_default) &&
      !covered.Covers(net::IPAddr::MustParse(kDefaultPathProbe))) {
    physicalPath_ = routeDefaultPath(tools());
    physicalPathKnown_ = true;
  }
  // The IPv6 default route, asked for by name (no half answers), whenever an IPv6 pin or direct
  // route rests on it; before the concurrent steps, which only read it.
  physicalPath6Known_ = false;
  auto is6 = [](const auto& x) { return x.IsValid() && x.Addr().Is6(); };
  if (any_default &&
      (std::any_of(want_pins.begin(), want_pins.end(), [](const auto& a) { return a.Is6(); }) ||
       std::any_of(next.DirectRoutes.begin(), next.DirectRoutes.end(), is6))) {
    (void)physicalPath6Locked();
  }

  // The network routes next wants: the peers' prefixes, four halves at most, the direct and
  // blocked prefixes.
  WantedRoutes wanted;
  size_t at_most = 4 + next.DirectRoutes.size() + next.BlockRoutes.size();
  for (const auto& peer : next.Peers) at_most += peer.AllowedIPs.size();
  wanted.Reserve(at_most);
  const RouteTarget tunnel{.kind = RouteTarget::Kind::kTunnel, .iface = iface_};
  bool v4_default = false, v6_default = false;
  for (const auto& peer : next.Peers) {
    for (const auto& prefix : peer.AllowedIPs) {
      if (!prefix.IsValid()) continue;
      if (prefix.Bits() == 0) {
        (prefix.Addr().Is6() ? v6_default : v4_default) = true;
        continue;
      }
      wanted.Add(prefix, tunnel, "tunnel", kRankTunnel, false);
    }
  }
  // Under the kill switch a missing IPv6 default is tolerated: IPv6 stays blocked while IPv4
  // runs through the tunnel.
  auto halves = [&](bool v6) {
    for (const auto& half : defaultRouteHalves(v6)) {
      wanted.Add(half, tunnel, "default", kRankTunnel, v6 && next.KillSwitch);
    }
  };
  if (!next.KillSwitch && v6_default) halves(true);
  if (v4_default) halves(false);
  if (next.KillSwitch && v6_default) halves(true);
  std::vector<net::IPPrefix> unrouted;
  if (any_default) {
    for (const auto& prefix : next.DirectRoutes) {
      if (!prefix.IsValid()) continue;
      RouteTarget via;
      if (prefix.Addr().Is6()) {
        const Path& v6 = physicalPath6_;
        if (!v6.Gateway.IsValid() || !v6.Gateway.Is6()) {
          unrouted.push_back(prefix);
          continue;
        }
        via = {.kind = RouteTarget::Kind::kGateway, .gateway = v6.Gateway};
      } else if (physicalPath_.Gateway.IsValid() && !physicalPath_.Gateway.Is6()) {
        via = {.kind = RouteTarget::Kind::kGateway, .gateway = physicalPath_.Gateway};
      } else if (!physicalPath_.Interface.empty()) {
        via = {.kind = RouteTarget::Kind::kInterface, .iface = physicalPath_.Interface};
      } else {
        continue;  // without a default path the direct routes are skipped
      }
      wanted.Add(prefix, std::move(via), "direct", kRankDirect, false);
    }
    for (const auto& prefix : next.BlockRoutes) {
      if (prefix.IsValid()) {
        wanted.Add(prefix, {.kind = RouteTarget::Kind::kBlackhole}, "blackhole", kRankBlackhole,
                   false);
      }
    }
  }

  // The steps below run their commands on helper threads while this one holds the engine lock;
  // those only read the record and write their own job's slot, and the record changes between
  // steps.
  FlatHashMap<net::IPPrefix, size_t> installed;  // masked prefix -> index in routed_
  installed.reserve(routed_.size());
  for (size_t i = 0; i < routed_.size(); ++i) installed.try_emplace(routed_[i].prefix.Masked(), i);
  FlatHashMap<net::IPAddr, size_t> pinned_at;  // address -> index in pinned_
  pinned_at.reserve(pinned_.size());
  for (size_t i = 0; i < pinned_.size(); ++i) pinned_at.try_emplace(pinned_[i].addr, i);

  // Step 1: the pins that are missing or rest on a default path that changed, and the removal of
  // the routes next no longer wants: halves that go are gone before their pins go in step 3.
  struct PinJob {
    net::IPAddr addr;
    bool redo = false;  // a pin of an earlier path is in place
    Error err{};
  };
  std::vector<PinJob> pin_jobs;
  std::vector<PlannedPin> pins_now;  // in desired order, once step 1 is done
  std::vector<size_t> pin_slot;      // per desired pin: its job, or kKept
  pins_now.reserve(want_pins.size());
  pin_slot.reserve(want_pins.size());
  constexpr size_t kKept = static_cast<size_t>(-1);
  for (const auto& a : want_pins) {
    auto it = pinned_at.find(a);
    if (it != pinned_at.end() && pinned_[it->second].basis == pinBasisLocked(a)) {
      pin_slot.push_back(kKept);
      continue;
    }
    pin_slot.push_back(pin_jobs.size());
    pin_jobs.push_back({a, it != pinned_at.end()});
  }
  std::vector<size_t> unwanted;
  for (size_t i = 0; i < routed_.size(); ++i) {
    if (!wanted.Has(routed_[i].prefix)) unwanted.push_back(i);
  }
  // The workers act for this caller, which holds mu_ until every one of them has finished.
  runConcurrently(pin_jobs.size() + unwanted.size(), kRouteCommandsInFlight,
                  [&](size_t i) QV_NO_THREAD_SAFETY_ANALYSIS {
                    if (i >= pin_jobs.size()) {
                      (void)delRoute(routed_[unwanted[i - pin_jobs.size()]].prefix);
                      return;
                    }
                    PinJob& job = pin_jobs[i];
                    if (job.redo) (void)hostRouteDel(tools(), job.addr);
                    job.err = covered.Covers(job.addr) ? pinOnPhysicalPathLocked(job.addr)
                                                       : pinLocked(job.addr);
                  });
  std::vector<net::IPAddr> unpinned_now;
  for (size_t k = 0; k < want_pins.size(); ++k) {
    const net::IPAddr& a = want_pins[k];
    if (pin_slot[k] == kKept) {
      pins_now.push_back(pinned_[pinned_at[a]]);
      continue;
    }
    const Error& err = pin_jobs[pin_slot[k]].err;
    if (err.ok()) {
      pins_now.push_back({a, pinBasisLocked(a)});
    } else if (err.Is(NoIPv6Gateway())) {
      noteUnpinnedLocked(a, unpinned_now);
    }
  }
  HashSet<net::IPAddr> want_pin_set;
  want_pin_set.reserve(want_pins.size());
  for (const auto& a : want_pins) want_pin_set.try_emplace(a);
  std::vector<PlannedPin> pins_to_go;
  for (const auto& p : pinned_) {
    if (!want_pin_set.contains(p.addr)) pins_to_go.push_back(p);
  }
  // From here on the record holds what stands, so a failure below removes exactly that.
  pinned_ = pins_now;
  pinned_.insert(pinned_.end(), pins_to_go.begin(), pins_to_go.end());
  std::vector<net::IPPrefix> unrouted_now;
  for (const auto& prefix : unrouted) noteUnroutedLocked(prefix, unrouted_now);

  // Step 2: the missing routes, the default halves among them now that their pins stand; a
  // route whose target changed is deleted and added again.
  struct RouteJob {
    size_t want;
    std::optional<net::IPPrefix> replaces{};
    bool ran = false;
    Error err{};
  };
  const std::vector<WantedRoute>& want = wanted.list();
  std::vector<RouteJob> route_jobs;
  std::vector<size_t> route_slot;  // per wanted route: its job, or kKept
  route_slot.reserve(want.size());
  for (size_t w = 0; w < want.size(); ++w) {
    auto it = installed.find(want[w].route.prefix.Masked());
    if (it != installed.end() && routed_[it->second].target == want[w].route.target) {
      route_slot.push_back(kKept);
      continue;
    }
    route_slot.push_back(route_jobs.size());
    RouteJob job{w};
    if (it != installed.end()) job.replaces = routed_[it->second].prefix;
    route_jobs.push_back(std::move(job));
  }
  // Once a route that must stand has failed, the plan is undone: what has not started yet is
  // not started at all.
  std::atomic<bool> failed{false};
  runConcurrently(route_jobs.size(), kRouteCommandsInFlight,
                  [&](size_t i) QV_NO_THREAD_SAFETY_ANALYSIS {
                    RouteJob& job = route_jobs[i];
                    if (failed.load()) return;
                    job.ran = true;
                    if (job.replaces) (void)delRoute(*job.replaces);
                    job.err = installRouteLocked(want[job.want].route);
                    if (!job.err.ok() && !want[job.want].tolerated) failed.store(true);
                  });
  std::vector<PlannedRoute> now;
  std::vector<char> now_tolerated;  // per route of now: its absence is tolerated
  now.reserve(want.size());
  now_tolerated.reserve(want.size());
  const RouteJob* fatal = nullptr;
  const RouteJob* tolerated = nullptr;
  for (size_t w = 0; w < want.size(); ++w) {
    if (route_slot[w] == kKept) {
      now.push_back(routed_[installed[want[w].route.prefix.Masked()]]);
    } else if (const RouteJob& job = route_jobs[route_slot[w]]; !job.ran) {
      // Not started after a failure: a route it was to replace still stands.
      if (!job.replaces) continue;
      now.push_back(routed_[installed[want[w].route.prefix.Masked()]]);
    } else if (job.err.ok()) {
      now.push_back(want[w].route);
    } else {
      const RouteJob*& first = want[w].tolerated ? tolerated : fatal;
      if (!first) first = &job;
      continue;
    }
    now_tolerated.push_back(want[w].tolerated);
  }
  routed_ = std::move(now);
  if (fatal) {
    const WantedRoute& w = want[fatal->want];
    Error err = InstallError(w.kind, w.route.prefix, fatal->err);
    clearRoutesLocked();
    return err;
  }
  if (tolerated) {
    // Both IPv6 halves or neither: the one that went in comes out again.
    std::vector<net::IPPrefix> out;
    std::vector<PlannedRoute> stay;
    for (size_t i = 0; i < routed_.size(); ++i) {
      if (now_tolerated[i]) {
        out.push_back(routed_[i].prefix);
      } else {
        stay.push_back(routed_[i]);
      }
    }
    runConcurrently(out.size(), kRouteCommandsInFlight, [&](size_t i) { (void)delRoute(out[i]); });
    routed_ = std::move(stay);
    log_->Warn("wg: IPv6 default route unavailable; continuing with fail-closed IPv4 tunnel",
               {{"route", want[tolerated->want].route.prefix.String()}, log::Err(tolerated->err)});
  }

  // Step 3: the pins no longer wanted, now that the halves that needed them are gone.
  runConcurrently(pins_to_go.size(), kRouteCommandsInFlight,
                  [&](size_t i) { (void)hostRouteDel(tools(), pins_to_go[i].addr); });
  pinned_ = std::move(pins_now);
  unpinnedWarned_ = std::move(unpinned_now);
  unroutedWarned_ = std::move(unrouted_now);
  routesApplied_ = true;
  return Error();
}

void RealEngine::clearRoutesLocked() {
  routesApplied_ = false;
  // The halves go before the pins that keep the underlay out of them.
  runConcurrently(routed_.size(), kRouteCommandsInFlight,
                  [&](size_t i) { (void)delRoute(routed_[i].prefix); });
  runConcurrently(pinned_.size(), kRouteCommandsInFlight,
                  [&](size_t i) { (void)hostRouteDel(tools(), pinned_[i].addr); });
  routed_.clear();
  pinned_.clear();
  physicalPath_ = Path{};
  physicalPathKnown_ = false;
  physicalPath6_ = Path{};
  physicalPath6Known_ = false;
}

void RealEngine::reconcilePinnedRoutesLocked(const Config& next) {
  std::vector<net::IPAddr> desired = desiredPinnedEndpoints(next);
  if (desired.empty() && pinned_.empty()) {
    unpinnedWarned_.clear();
    return;
  }
  FlatHashMap<net::IPAddr, size_t> pinned_at;
  pinned_at.reserve(pinned_.size());
  for (size_t i = 0; i < pinned_.size(); ++i) pinned_at.try_emplace(pinned_[i].addr, i);
  std::vector<net::IPAddr> missing;
  for (const auto& a : desired) {
    if (!pinned_at.contains(a)) missing.push_back(a);
  }
  // Looked up before the pins run concurrently, which only read it.
  if (std::any_of(missing.begin(), missing.end(), [](const net::IPAddr& a) { return a.Is6(); })) {
    (void)physicalPath6Locked();
  }
  // With the tunnel's halves in place a look-up would answer with the tunnel, so a new pin
  // follows the physical path the plan found.
  std::vector<Error> errs(missing.size());
  runConcurrently(missing.size(), kRouteCommandsInFlight,
                  [&](size_t i) QV_NO_THREAD_SAFETY_ANALYSIS {
                    errs[i] = pinOnPhysicalPathLocked(missing[i]);
                  });
  std::vector<PlannedPin> kept;
  std::vector<net::IPAddr> unpinned_now;
  size_t next_missing = 0;
  for (const auto& a : desired) {
    if (auto it = pinned_at.find(a); it != pinned_at.end()) {
      kept.push_back(pinned_[it->second]);
      continue;
    }
    const Error& err = errs[next_missing++];
    if (err.ok()) {
      kept.push_back({a, pinBasisLocked(a)});
    } else if (err.Is(NoIPv6Gateway())) {
      noteUnpinnedLocked(a, unpinned_now);
    } else {
      log_->Warn("wg: cannot pin refreshed physical endpoint",
                 {{"endpoint", a.String()}, log::Err(err)});
    }
  }
  HashSet<net::IPAddr> desired_set;
  desired_set.reserve(desired.size());
  for (const auto& a : desired) desired_set.try_emplace(a);
  std::vector<net::IPAddr> gone;
  for (const auto& p : pinned_) {
    if (!desired_set.contains(p.addr)) gone.push_back(p.addr);
  }
  runConcurrently(gone.size(), kRouteCommandsInFlight,
                  [&](size_t i) { (void)hostRouteDel(tools(), gone[i]); });
  pinned_ = std::move(kept);
  unpinnedWarned_ = std::move(unpinned_now);
}

}  // namespace qv::wgengine
