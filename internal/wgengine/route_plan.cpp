// The route plan: the tunnel's prefixes, the default halves of an exit, pins that keep physical
// endpoints outside the tunnel, direct routes around it and blackholes. The plan remembers what
// it installed so that it removes exactly that, skips all work when the route inputs did not
// change, and undoes itself on failure.
#include <algorithm>

#include "internal/wgengine/real_engine.h"
#include "platform/base/bytes.h"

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
  for (size_t i = 0; i < a.Peers.size(); ++i) {
    if (a.Peers[i].PublicKey != b.Peers[i].PublicKey ||
        a.Peers[i].AllowedIPs != b.Peers[i].AllowedIPs) {
      return false;
    }
  }
  return true;
}

std::vector<net::IPAddr> desiredPinnedEndpoints(const Config& cfg) {
  std::vector<net::IPAddr> out;
  if (std::none_of(cfg.Peers.begin(), cfg.Peers.end(), IsDefaultRoutePeer)) return out;
  auto add = [&](const net::IPAddr& raw) {
    net::IPAddr a = Normalised(raw);
    if (pinnableEndpoint(a) && !Contains(out, a)) out.push_back(a);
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

Error RealEngine::addRoute(const net::IPPrefix& prefix) {
  if (routeAddFunc) return routeAddFunc(prefix, iface_);
  return routeAdd(tools(), prefix, iface_);
}

Error RealEngine::delRoute(const net::IPPrefix& prefix) {
  if (routeDelFunc) return routeDelFunc(prefix);
  return routeDelAny(tools(), prefix);
}

Error RealEngine::addHostRouteLocked(const net::IPAddr& addr, const Path& path) {
  (void)hostRouteDel(tools(), addr);
  auto args = darwinHostRouteArgs("add", addr);
  if (path.Gateway.IsValid()) {
    args.push_back(path.Gateway.String());
  } else {
    args.push_back("-interface");
    args.push_back(path.Interface);
  }
  return runQuiet(tools(), kRoutePath, args);
}

const Path& RealEngine::physicalPath6Locked() {
  if (!physicalPath6Known_) {
    physicalPath6_ = routeDefaultPath6(tools());
    physicalPath6Known_ = true;
  }
  return physicalPath6_;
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
    return addHostRouteLocked(addr, v6);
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
  return addHostRouteLocked(addr, p);
}

Error RealEngine::pinLocked(const net::IPAddr& addr) {
  Path p = routeGet(tools(), addr);
  // A path through our own interface would send the tunnel's packets into the tunnel.
  if (!p.Found || (!iface_.empty() && p.Interface == iface_)) return pinOnPhysicalPathLocked(addr);
  return addHostRouteLocked(addr, p);
}

Error RealEngine::applyRoutes(const Config& next) {
  if (!routesScrubbed_) {
    if (routeScrubFunc) {
      routeScrubFunc(iface_);
    } else {
      scrubStaleDefaultRoutes(tools(), iface_);
    }
    routesScrubbed_ = true;
  }
  if (routesApplied_ && unixTunnelRouteInputsEqual(cfg_, next)) {
    reconcilePinnedRoutes(next);
    return Error();
  }
  clearRoutesLocked();
  // Looked up now that none of the plan's routes exist, so it is the physical path.
  physicalPath_ = routeDefaultPath(tools());
  const bool any_default = std::any_of(next.Peers.begin(), next.Peers.end(), IsDefaultRoutePeer);

  std::vector<net::IPAddr> pinned_now, unpinned_now;
  std::vector<net::IPPrefix> unrouted_now;
  auto pin = [&](const net::IPAddr& raw) {
    net::IPAddr a = Normalised(raw);
    if (!pinnableEndpoint(a) || Contains(pinned_now, a)) return;
    Error err = pinLocked(a);
    if (err.ok()) {
      pinned_now.push_back(a);
      pinned_.push_back(a);
    } else if (err.Is(NoIPv6Gateway())) {
      noteUnpinnedLocked(a, unpinned_now);
    }
  };
  if (any_default) {
    for (const auto& a : next.PhysicalEndpoints) pin(a);
  }

  auto fail = [&](std::string_view kind, const net::IPPrefix& prefix, Error cause) {
    clearRoutesLocked();
    return InstallError(kind, prefix, std::move(cause));
  };
  for (const auto& peer : next.Peers) {
    bool v4_default = false, v6_default = false;
    for (const auto& prefix : peer.AllowedIPs) {
      if (!prefix.IsValid()) continue;
      if (prefix.Bits() == 0) {
        (prefix.Addr().Is6() ? v6_default : v4_default) = true;
        continue;
      }
      if (Error err = addRoute(prefix); !err.ok()) return fail("tunnel", prefix, err);
      routed_.push_back(prefix);
    }
    if (!v4_default && !v6_default) continue;

    pin(FirstEndpointAddr(peer));

    if (!next.KillSwitch && v6_default) {
      for (const auto& half : defaultRouteHalves(true)) {
        if (Error err = addRoute(half); !err.ok()) return fail("default", half, err);
        routed_.push_back(half);
      }
    }
    if (v4_default) {
      for (const auto& half : defaultRouteHalves(false)) {
        if (Error err = addRoute(half); !err.ok()) return fail("default", half, err);
        routed_.push_back(half);
      }
    }
    if (next.KillSwitch && v6_default) {
      // Under the kill switch a missing IPv6 default is tolerated: IPv6 stays blocked while
      // IPv4 runs through the tunnel.
      std::vector<net::IPPrefix> added;
      for (const auto& half : defaultRouteHalves(true)) {
        Error err = addRoute(half);
        if (err.ok()) {
          added.push_back(half);
          routed_.push_back(half);
          continue;
        }
        for (const auto& a : added) {
          (void)delRoute(a);
          routed_.erase(std::find(routed_.rbegin(), routed_.rend(), a).base() - 1);
        }
        log_->Warn("wg: IPv6 default route unavailable; continuing with fail-closed IPv4 tunnel",
                   {{"route", half.String()}, log::Err(err)});
        break;
      }
    }
    for (const auto& prefix : next.DirectRoutes) {
      if (!prefix.IsValid()) continue;
      Error err;
      if (prefix.Addr().Is6()) {
        const Path& v6 = physicalPath6Locked();
        if (!v6.Gateway.IsValid() || !v6.Gateway.Is6()) {
          noteUnroutedLocked(prefix, unrouted_now);
          continue;
        }
        err = routeVia(tools(), prefix, v6.Gateway, v6.Interface);
      } else {
        // Without a default path the direct routes are skipped.
        if (!physicalPath_.Gateway.IsValid() && physicalPath_.Interface.empty()) continue;
        err = routeVia(tools(), prefix, physicalPath_.Gateway, physicalPath_.Interface);
      }
      if (!err.ok()) return fail("direct", prefix, err);
      routed_.push_back(prefix);
    }
    for (const auto& prefix : next.BlockRoutes) {
      if (!prefix.IsValid()) continue;
      if (Error err = routeBlackhole(tools(), prefix); !err.ok()) {
        return fail("blackhole", prefix, err);
      }
      routed_.push_back(prefix);
    }
  }
  unpinnedWarned_ = std::move(unpinned_now);
  unroutedWarned_ = std::move(unrouted_now);
  routesApplied_ = true;
  return Error();
}

void RealEngine::clearRoutesLocked() {
  routesApplied_ = false;
  for (const auto& prefix : routed_) (void)delRoute(prefix);
  for (const auto& addr : pinned_) (void)hostRouteDel(tools(), addr);
  routed_.clear();
  pinned_.clear();
  physicalPath_ = Path{};
  physicalPath6_ = Path{};
  physicalPath6Known_ = false;
}

void RealEngine::reconcilePinnedRoutes(const Config& next) {
  std::vector<net::IPAddr> desired = desiredPinnedEndpoints(next);
  if (desired.empty() && pinned_.empty()) {
    unpinnedWarned_.clear();
    return;
  }
  std::vector<net::IPAddr> kept, unpinned_now;
  for (const auto& a : desired) {
    if (Contains(pinned_, a)) {
      kept.push_back(a);
      continue;
    }
    // With the tunnel's halves in place a look-up would answer with the tunnel, so a new pin
    // follows the physical path the plan found.
    if (Error err = pinOnPhysicalPathLocked(a); !err.ok()) {
      if (err.Is(NoIPv6Gateway())) {
        noteUnpinnedLocked(a, unpinned_now);
      } else {
        log_->Warn("wg: cannot pin refreshed physical endpoint",
                   {{"endpoint", a.String()}, log::Err(err)});
      }
      continue;
    }
    kept.push_back(a);
  }
  for (const auto& a : pinned_) {
    if (!Contains(desired, a)) (void)hostRouteDel(tools(), a);
  }
  pinned_ = std::move(kept);
  unpinnedWarned_ = std::move(unpinned_now);
}

}  // namespace qv::wgengine
