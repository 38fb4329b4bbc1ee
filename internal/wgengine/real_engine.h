// The macOS engine's record: a userspace WireGuard device on a utun interface, the interface's
// addresses and the route plan that every applied configuration ends with. The host is changed
// only through `ifconfig` and `route`, run by the runner the engine's creator gives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/wgengine/commands.h"
#include "internal/wgengine/engine.h"
#include "internal/wgengine/stun_bind.h"
#include "platform/base/mutex.h"
#include "platform/log/logger.h"
#include "platform/proc/runner.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"

namespace qv::wgengine {

// Addresses no pin may re-route: the relay bridge's loopback endpoints, link-local, multicast and
// unspecified addresses, and the mesh range, whose traffic belongs in the tunnel.
inline constexpr std::string_view kMeshRange = "100.64.0.0/10";
bool pinnableEndpoint(const net::IPAddr& addr);

// Two configurations whose routes are the same: kill switch, direct and blocked prefixes, and per
// peer in order its key and allowed prefixes.
bool unixTunnelRouteInputsEqual(const Config& a, const Config& b);

// The physical endpoints and default-route peers' first endpoints to keep outside the tunnel,
// normalised, each once, pinnable ones only; empty without a default-route peer.
std::vector<net::IPAddr> desiredPinnedEndpoints(const Config& cfg);

// The tunnel interface's MTU.
inline constexpr uint32_t kTunnelMtu = 1280;

// Where a network route of the plan sends its prefix: into the tunnel, through a gateway or on an
// interface of the physical path (a direct route), or into a blackhole. Two routes of one prefix
// with different targets are different routes: one has to go for the other.
struct RouteTarget {
  enum class Kind { kTunnel, kGateway, kInterface, kBlackhole };
  Kind kind = Kind::kTunnel;
  std::string iface{};    // kTunnel, kInterface
  net::IPAddr gateway{};  // kGateway
  bool operator==(const RouteTarget&) const = default;
};

// A network route the plan installed.
struct PlannedRoute {
  net::IPPrefix prefix;
  RouteTarget target;
};

// A host route that keeps a physical endpoint outside the tunnel, with the default path of its
// family at the time it was made: when that path changes, the pin is made again.
struct PlannedPin {
  net::IPAddr addr;
  Path basis;
};

// Seams for tests; every unset one takes the real part.
struct EngineOptions {
  // The tunnel device; by default a tun interface named by the system from "utun%d", as macOS
  // names a utun, with MTU 1280.
  std::function<Result<std::unique_ptr<wireguard::Tun>>()> tun_factory;
  // The socket layer the wrapper takes over; by default NewUdpBind().
  std::function<std::unique_ptr<wireguard::Bind>()> bind_factory;
  // The device's clock (timers, handshakes); by default the real clock.
  Clock* clock = nullptr;
};

class RealEngine final : public Engine,
                         public PublicEndpointDiscoverer,
                         public EndpointProber,
                         public EndpointDiscoveryPreparer,
                         public PeerStatsReporter,
                         public NetworkPathRecoverer,
                         public ExitHandshakeGater,
                         public InterfaceNamer,
                         public DataPlaneRecoverer {
 public:
  // runner runs the tools by their macOS paths (the daemon's: a ToolRunner over its tool
  // folder); it must outlive the engine. A null logger discards.
  RealEngine(std::shared_ptr<log::Logger> logger, proc::CommandRunner& runner,
             EngineOptions options = {});
  ~RealEngine() override;

  Error Up() override;
  Error Down() override;
  Error Close() override { return Down(); }
  Error Reconfigure(const Config& next) override;
  std::vector<Key> Peers() override;
  Error PrepareEndpointDiscovery(const Config& c) override;
  Result<PeerStatMap> PeerStats() override;
  std::string InterfaceName() override;
  bool RequiresExitHandshake() override { return true; }
  bool DataPlaneRecoveryEnabled() override { return true; }
  Error RecoverDataPlane() override { return recover(false); }
  Error RecoverNetworkPath() override { return recover(true); }
  Result<net::AddrPort> DiscoverPublicEndpoint(const Context& ctx,
                                               std::string_view stun_server) override;
  Error ProbeEndpoint(const Context& ctx, const net::AddrPort& endpoint) override;
  // Every optional interface.
  EngineCapabilities Capabilities() override {
    return {.PublicEndpoint = this,
            .Prober = this,
            .Preparer = this,
            .PeerStats = this,
            .NetworkRecovery = this,
            .ExitHandshakeGate = this,
            .InterfaceName = this,
            .DataPlaneRecovery = this};
  }

  // Replaceable route operations; unset, the commands run. The plan calls them from several
  // threads at once.
  std::function<Error(const net::IPPrefix&, const std::string&)> routeAddFunc;
  std::function<Error(const net::IPPrefix&)> routeDelFunc;
  std::function<void(const std::string&)> routeScrubFunc;

  // For tests of the plan until the device exists: what Up and Reconfigure's last step set.
  Error applyRoutesForTest(const Config& next);
  void clearRoutesForTest();
  void setInterfaceForTest(std::string iface);
  void storeConfigForTest(const Config& cfg);
  std::vector<net::IPPrefix> routedForTest() const;
  std::vector<net::IPAddr> pinnedForTest() const;
  std::vector<net::IPAddr> assignedForTest() {
    qv::MutexLock lock(mu_);
    return assigned_;
  }
  // The device's counts of datagrams it dropped; nullopt without a device.
  std::optional<wireguard::DeviceStats> deviceStatsForTest();

 private:
  HostTools tools() const { return HostTools{runner_}; }
  // Brings the routes and pins in line with next (the caller then stores next as the applied
  // configuration): removes what next no longer wants, adds what is missing and leaves the rest.
  Error applyRoutesLocked(const Config& next) QV_REQUIRES(mu_);
  // Removes every route and pin the plan installed: the routes first, then the pins.
  void clearRoutesLocked() QV_REQUIRES(mu_);
  // Brings the pins in line with next when no other route input changed.
  void reconcilePinnedRoutesLocked(const Config& next) QV_REQUIRES(mu_);
  // One route command for the interface; the plan runs several at once from its workers while
  // it holds the lock for them.
  Error addRoute(const net::IPPrefix& prefix);
  Error delRoute(const net::IPPrefix& prefix);
  // Makes the tunnel, the wrapped socket layer and a started device; gives back the name.
  Result<std::string> createDeviceLocked() QV_REQUIRES(mu_);
  // Closes the device (with its tunnel and socket) and forgets all three.
  void closeDeviceLocked() QV_REQUIRES(mu_);
  // Closes the device, then removes the plan as clearRoutesLocked does, less the routes into the
  // tunnel when its interface took them along as it went away.
  void closeDeviceWithRoutesLocked() QV_REQUIRES(mu_);
  // Writes next to the device, gives the interface its addresses, brings it up and runs the
  // route plan; stores next on success.
  Error applyConfigLocked(const Config& next) QV_REQUIRES(mu_);
  // Removes the addresses this engine gave the interface that want no longer holds, then adds
  // those of want it does not hold yet.
  Error syncAddressesLocked(const std::vector<net::IPPrefix>& want) QV_REQUIRES(mu_);
  bool healthyLocked() QV_REQUIRES(mu_);
  Error recover(bool networkPathReset);
  // A host route for addr along its own path, unless that path is the tunnel; then along the
  // physical default path.
  Error pinLocked(const net::IPAddr& addr) QV_REQUIRES(mu_);
  // A host route for addr along the physical default path of its family only (never a look-up
  // that could answer with the tunnel's own halves).
  Error pinOnPhysicalPathLocked(const net::IPAddr& addr) QV_REQUIRES(mu_);
  // The IPv6 default route, looked up the first time a plan needs it. The plan's concurrent
  // steps only read it: it is looked up before they start.
  const Path& physicalPath6Locked() QV_REQUIRES(mu_);
  // The default path of addr's family that a pin made now would rest on.
  Path pinBasisLocked(const net::IPAddr& addr) const QV_REQUIRES(mu_);
  // Adds one network route of the plan in its target's form.
  Error installRouteLocked(const PlannedRoute& route) QV_REQUIRES(mu_);
  // Notes an IPv6 pin or direct route left out for want of an IPv6 gateway in this pass, and
  // warns unless the previous pass already did.
  void noteUnpinnedLocked(const net::IPAddr& addr, std::vector<net::IPAddr>& now) QV_REQUIRES(mu_);
  void noteUnroutedLocked(const net::IPPrefix& prefix, std::vector<net::IPPrefix>& now)
      QV_REQUIRES(mu_);

  std::shared_ptr<log::Logger> log_;
  proc::CommandRunner& runner_;
  EngineOptions options_;

  qv::Mutex mu_;
  bool up_ QV_GUARDED_BY(mu_) = false;
  // Device, tunnel and wrapper are all set or all unset. The device owns the tunnel; callers of
  // statistics, discovery and probes hold their own references beyond a Down.
  std::shared_ptr<wireguard::Device> darwinDevice_;
  wireguard::Tun* darwinTun_ = nullptr;
  std::shared_ptr<stunBind> stunBind_;
  // A failed reconfigure may have left part of its peers on the device; the next text then
  // replaces every peer instead of updating against cfg_.
  bool replaceNext_ = false;
  std::string iface_;
  // Addresses this engine gave the current interface, which goes away with the device.
  std::vector<net::IPAddr> assigned_;
  bool ifaceIsUp_ = false;  // ifconfig up ran for the current device
  Config cfg_;              // the last configuration applied completely
  // What the plan installed, each prefix (masked) and each address once, in the plan's order.
  std::vector<PlannedRoute> routed_;
  std::vector<PlannedPin> pinned_;
  // The IPv4 default path, found by a look-up that none of the plan's routes could answer:
  // when the plan starts from nothing, and again by a plan with an exit while no route of the
  // plan covers the probe address.
  Path physicalPath_;
  bool physicalPathKnown_ = false;
  Path physicalPath6_;
  bool physicalPath6Known_ = false;
  // What the last pass left out for want of an IPv6 gateway, so each is warned about once.
  std::vector<net::IPAddr> unpinnedWarned_;
  std::vector<net::IPPrefix> unroutedWarned_;
  bool routesScrubbed_ = false;
  bool routesApplied_ = false;
};

// An engine that is down, with no device, no name and the zero configuration; it starts nothing.
// A null logger logs to standard error. tools runs the host tools (see RealEngine).
std::unique_ptr<RealEngine> New(std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools,
                                EngineOptions options = {});

}  // namespace qv::wgengine
