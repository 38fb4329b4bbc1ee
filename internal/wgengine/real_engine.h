// The macOS engine's record: a userspace WireGuard device on a utun interface, the interface's
// addresses and the route plan that every applied configuration ends with. The host is changed
// only through `ifconfig` and `route`, run by the runner the engine's creator gives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/wgengine/commands.h"
#include "internal/wgengine/engine.h"
#include "internal/wgengine/stun_bind.h"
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

  // The engine lock; the route plan's members below expect it held.
  std::mutex& mu() { return mu_; }

  // Installs the route plan for next (the caller then stores next as the applied configuration).
  Error applyRoutes(const Config& next);
  // Removes every route and pin the plan installed.
  void clearRoutesLocked();
  // Brings the pins in line with next when no other route input changed.
  void reconcilePinnedRoutes(const Config& next);
  Error addRoute(const net::IPPrefix& prefix);
  Error delRoute(const net::IPPrefix& prefix);

  // Replaceable route operations; unset, the commands run.
  std::function<Error(const net::IPPrefix&, const std::string&)> routeAddFunc;
  std::function<Error(const net::IPPrefix&)> routeDelFunc;
  std::function<void(const std::string&)> routeScrubFunc;

  // For tests of the plan until the device exists: what Up and Reconfigure's last step set.
  void setInterfaceForTest(std::string iface);
  void storeConfigForTest(const Config& cfg);
  const std::vector<net::IPPrefix>& routedForTest() const { return routed_; }
  const std::vector<net::IPAddr>& pinnedForTest() const { return pinned_; }
  std::vector<net::IPAddr> assignedForTest() {
    std::lock_guard lock(mu_);
    return assigned_;
  }
  // The device's counts of datagrams it dropped; nullopt without a device.
  std::optional<wireguard::DeviceStats> deviceStatsForTest();

 private:
  HostTools tools() const { return HostTools{runner_}; }
  // Makes the tunnel, the wrapped socket layer and a started device; gives back the name.
  Result<std::string> createDeviceLocked();
  // Closes the device (with its tunnel and socket) and forgets all three.
  void closeDeviceLocked();
  // Writes next to the device, gives the interface its addresses, brings it up and runs the
  // route plan; stores next on success.
  Error applyConfigLocked(const Config& next);
  // Removes the addresses this engine gave the interface that want no longer holds, then adds
  // those of want it does not hold yet.
  Error syncAddressesLocked(const std::vector<net::IPPrefix>& want);
  bool healthyLocked();
  Error recover(bool networkPathReset);
  // A host route for addr along its own path, unless that path is the tunnel; then along the
  // physical default path.
  Error pinLocked(const net::IPAddr& addr);
  // A host route for addr along the physical default path of its family only (never a look-up
  // that could answer with the tunnel's own halves).
  Error pinOnPhysicalPathLocked(const net::IPAddr& addr);
  Error addHostRouteLocked(const net::IPAddr& addr, const Path& path);
  // The IPv6 default route, looked up the first time a plan needs it.
  const Path& physicalPath6Locked();
  // Notes an IPv6 pin or direct route left out for want of an IPv6 gateway in this pass, and
  // warns unless the previous pass already did.
  void noteUnpinnedLocked(const net::IPAddr& addr, std::vector<net::IPAddr>& now);
  void noteUnroutedLocked(const net::IPPrefix& prefix, std::vector<net::IPPrefix>& now);

  std::shared_ptr<log::Logger> log_;
  proc::CommandRunner& runner_;
  EngineOptions options_;

  std::mutex mu_;
  // Guarded by mu_.
  bool up_ = false;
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
  Config cfg_;  // the last configuration applied completely
  std::vector<net::IPPrefix> routed_;
  std::vector<net::IPAddr> pinned_;
  // The default path found when the plan was installed, before its own routes existed.
  Path physicalPath_;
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
