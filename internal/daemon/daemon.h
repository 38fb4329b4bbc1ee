// The node: one Daemon holds the configuration, the coordination-server client, the data plane,
// the kill switch, the mesh names, the relay, the exit NAT, the node's keys, the user's choices,
// the last applied network map and every per-peer record. Each concept's methods live in a file
// of their own (kill_switch.cpp, dns_switch.cpp, ...) and are declared here, grouped by concept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/control/client.h"
#include "internal/daemon/dns_switch.h"
#include "internal/daemon/exit_tracking.h"
#include "internal/daemon/localapi_daemon.h"
#include "internal/daemon/netmap_cache_writer.h"
#include "internal/daemon/own_endpoints.h"
#include "internal/daemon/path_book.h"
#include "internal/daemon/peer_verdict.h"
#include "internal/daemon/pq_session.h"
#include "internal/daemon/relay_links.h"
#include "internal/daemon/secret_store.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/status/status.h"
#include "internal/dns/server.h"
#include "internal/dns/system_resolver.h"
#include "internal/dns/zone.h"
#include "internal/exitstack/nat.h"
#include "internal/magicsock/peer_path.h"
#include "internal/magicsock/portmap.h"
#include "internal/magicsock/relay_bridge.h"
#include "internal/magicsock/responder.h"
#include "internal/netguard/enforcer.h"
#include "internal/pqcrypto/device_keys.h"
#include "internal/relay/client.h"
#include "internal/routing/rules.h"
#include "internal/types/key.h"
#include "internal/types/records.h"
#include "internal/wgengine/engine.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/crypto/ed25519.h"
#include "platform/log/logger.h"
#include "platform/net/interfaces.h"
#include "platform/net/ip.h"
#include "platform/pq/ml_dsa.h"
#include "platform/proc/runner.h"

namespace qv::daemon {

// Replaceable pieces of the host, each defaulting to the product's own when left empty.
using ResolverFactory = std::function<std::shared_ptr<dns::SystemResolver>(
    proc::CommandRunner& tools, std::string state_dir, std::shared_ptr<log::Logger> logger)>;
using NATFactory = std::function<std::unique_ptr<exitstack::NAT>(
    std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools)>;
using InterfaceLister = std::function<Result<std::vector<net::Interface>>()>;
using HostLookup =
    std::function<Result<std::vector<net::IPAddr>>(const Context& ctx, std::string_view host)>;
// Probes a path's candidates from a socket of its own, each within per_candidate; the endpoint
// that answered first.
using LegacyProber = std::function<Result<net::AddrPort>(
    const Context& ctx, magicsock::PeerPath& path, Duration per_candidate)>;

// The daemon's parameters, passed by value to New, which completes the copy it keeps and never
// changes it afterwards.
struct Config {
  std::string CoordURL{};                      // http(s)://host[:port][/base]; required
  std::string AuthKey{};                       // presented at registration; never logged
  std::string StateDir{};                      // required
  std::string Hostname{};                      // device name sent at registration
  uint16_t ListenPort = 0;                     // WireGuard UDP port; 0: derived from the node key
  types::NodeRole Role{};                      // "plain" (the default), "exit" or "subnet-router"
  std::vector<std::string> AdvertiseRoutes{};  // CIDRs; subnet routers only
  std::vector<std::string> Tags{};
  std::string STUNAddr{};                     // host:port
  std::vector<std::string> ExtraEndpoints{};  // advertised in addition to the discovered ones
  bool KillSwitch = false;                    // the kill switch may be armed
  bool AcceptRoutes = false;                  // configure the subnet routes of subnet-router peers
  bool EnableNAT = false;                     // create the exit-NAT handler
  std::string DNSAddr{};                      // listen address of the mesh name server; empty: none
  std::vector<std::string> DNSUpstreams{};    // fixed upstreams; empty: the system's
  bool ManageResolv = false;                  // take over the system resolver
  bool DisableDisco = false;                  // no disco responder on the WireGuard port
  std::shared_ptr<const routing::Engine> SplitTunnel{};
  std::optional<crypto::Ed25519PublicKey> VerifyKey{};  // node-record authority key
  std::optional<pq::MlDsa65PublicKey> VerifyPQKey{};    // its post-quantum counterpart
  bool RequirePQC = false;                              // post-quantum sessions are required
  std::string TunnelDNS{};                     // resolver host[:port] while an exit is active
  std::string RelayAddr{};                     // a relay spec replacing the map's relay list
  bool ForceRelay = false;                     // carry all peer traffic over the relay
  bool EnableDiscoProbe = false;               // the out-of-band disco probe responder
  std::string CoordTransport{};                // camouflage for the coordinator link; empty: none
  std::string CoordFrontDoor{};                // host:port the camouflaged link dials
  std::shared_ptr<wgengine::Engine> Engine{};  // default: the log-only engine
  std::shared_ptr<netguard::Enforcer> Enforcer{};  // default: the log-only enforcer
  std::shared_ptr<log::Logger> Logger{};           // default: standard error

  // Host seams.
  // Default: the real clock; must outlive the daemon, and Run's context must be on it too.
  Clock* clock = nullptr;
  // Runs ioreg, the resolver and NAT tools by their macOS paths; default: a ToolRunner over "/".
  std::shared_ptr<proc::CommandRunner> tools{};
  ResolverFactory resolverFactory{};  // default: dns::NewSystemResolver
  NATFactory natFactory{};            // default: exitstack::New
  InterfaceLister listInterfaces{};   // default: net::Interfaces
  HostLookup lookupHost{};            // default: net::LookupHost (the system resolver)
  // For engines without their own prober; default: magicsock::ProbeAll, real disco pings.
  LegacyProber legacyProbe{};
  // Where PCP and NAT-PMP requests go on the gateway.
  uint16_t portMapGatewayPort = magicsock::kPortMapPort;
};

class Daemon;
class probePool;
struct exitReadiness;
struct killSwitchChange;
struct netmapInputs;
struct netmapPlan;
struct notedRelay;

// Lets a relay bridge's disconnect callback, which runs on the bridge's own thread and may
// outlive the daemon, reach the daemon only while it exists; destruction waits for a callback
// in progress.
class relayLifeline {
 public:
  explicit relayLifeline(Daemon* d) : state_(std::make_shared<state>(d)) {}
  ~relayLifeline() {
    qv::MutexLock lock(state_->mu);
    state_->d = nullptr;
  }
  relayLifeline(const relayLifeline&) = delete;
  relayLifeline& operator=(const relayLifeline&) = delete;

  // What a new bridge is given as its disconnect callback.
  magicsock::RelayDisconnectFunc callback() const;

 private:
  struct state {
    explicit state(Daemon* daemon) : d(daemon) {}
    qv::Mutex mu;
    Daemon* d QV_GUARDED_BY(mu);
  };
  std::shared_ptr<state> state_;
};

// What one pass of the relay switch loop moved: peer names, each list in map order.
struct relayTransitions {
  std::vector<std::string> toRelay;
  std::vector<std::string> retriedDirect;
};

// The exit's route state as the latest statistics show it.
struct exitRouteCheck {
  std::string exit;  // the committed exit's name
  bool ready = false;
  bool changed = false;  // ready differs from what the last application configured
};

struct silentExitCheck {
  std::string exit;
  bool fired = false;
};

// The committed exit as the last applied map lists it.
struct committedExitInfo {
  bool found = false;
  std::string name;
  std::vector<std::string> endpoints;  // as advertised
};

// One cached resolution of an underlay host:port.
struct relayDNSEntry {
  std::vector<net::AddrPort> addrs;
  Time expiry;
};

class Daemon : public LocalAPIDaemon {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The X25519 public key of the node key, computed on every call.
  types::Key PublicKey() const;

  // A copy of the status record with the current state; nothing in it is shared.
  daemon::Status Status() const override;
  // The record shared with other readers until it next changes; the lock is held only to take it.
  std::shared_ptr<const daemon::Status> StatusSnapshot() const override;

  // The methods below are the daemon's own: called from its tasks, its other files and tests,
  // never by other packages. Each group lives in the file named above it.

  // daemon.cpp: state.
  // Sets state and the status record's state together.
  void setState(std::string_view s);
  // After a failed control session: "Running" once a map was committed, else "Starting".
  void markControlRetrying();

  // run.cpp: the node's life.
  // Runs the node until ctx ends, then tears down what it started and returns ctx's error;
  // returns earlier only when the engine does not come up, with that error. Waits for no task.
  // Refuses, having started nothing, a ctx whose clock is not the configured clock.
  Error Run(const Context& ctx);
  // Failed sessions one after another, 1 s apart at first, doubling while below 30 s, until ctx
  // ends; a session that applied its registration map brings the delay back to 1 s.
  void controlLoop(const Context& ctx);
  // Marks the daemon stopping (after a map application in progress), then "Stopped", then the
  // teardowns, last armed first; a failing one does not stop the rest.
  void shutdown(std::vector<std::function<void()>>& teardowns);
  // The mesh name server, and the system resolver pointed at it when asked to.
  void startDNS(const Context& ctx, std::vector<std::function<void()>>& teardowns);
  // Starts fn(ctx) on a thread of the daemon's own, joined by the destructor.
  void startTask(const Context& ctx, std::function<void(const Context&)> fn);
  // Cancels the tasks' context and joins them.
  void stopTasks();

  // control_loop.cpp: the control session and what it reports.
  // One registration, then long polls until one fails; returns only with an error.
  Error session(const Context& ctx);
  void markControlRecovered();
  bool consumeControlRecovered();
  // The platform ("macos") and the region word of the last accepted location.
  std::pair<std::string, std::string> deviceMetadata() const;
  // The committed exit's node ID (selected), and the same ID again while its full-tunnel routes
  // are configured and its traffic verified (active); empty when there is none.
  std::pair<std::string, std::string> reportedExitUsage() const;
  // Keeps the region word of a position for the next poll; NaN or out-of-range coordinates fail
  // with "invalid system location" and keep the previous region.
  Error SetSystemLocation(double latitude, double longitude) override;
  // The mesh address a name resolves to, IPv4 before IPv6; none when the zone has neither.
  std::optional<std::string> Resolve(std::string_view name) const override;

  // endpoints.cpp: what registrations and polls advertise.
  // Extra endpoints not listed elsewhere, the port mapping, the STUN-learnt endpoint of the
  // WireGuard socket, then the host's own; none while the relay is forced.
  std::vector<std::string> localEndpoints(const Context& ctx);
  // The host's endpoints at the disco port and the responder's reflexive one, when the probe
  // responder is enabled.
  std::vector<std::string> discoEndpoints(const Context& ctx);
  // The probe responder on the disco port, serving on a task of its own; null when disabled.
  Result<std::shared_ptr<magicsock::DiscoResponder>> startDiscoResponder(const Context& ctx);

  // port_mapping.cpp: the router's UDP mapping of the WireGuard port.
  // One attempt within ctx; a success replaces the stored mapping, a failure keeps it.
  void refreshPortMapping(const Context& ctx);
  // Refreshes at portMappingRefreshDelay after each attempt, each within kPortMapTimeout.
  void portMappingLoop(const Context& ctx);

  // kill_switch.cpp: the kill-switch policy and the underlay endpoints it lets through.
  // The policy for these tunnel endpoint texts; enabled when armed and without internet
  // fallback, and only then with relay endpoints. Unusable texts and hosts only shorten lists.
  netguard::Policy killSwitchPolicy(bool armed, std::span<const std::string> tunnel_texts,
                                    bool internet_fallback, std::span<const std::string> specs);
  // The enforcer's error, logged and wrapped.
  Error applyKillSwitchPolicy(const netguard::Policy& policy);
  // Rebuilds and applies the policy outside a map application, under the apply lock so it never
  // replaces a newer one, and stores in the status whether the kill switch is now armed (false
  // when the apply failed), which it returns. Not configured: false, nothing applied. Once the
  // daemon is stopping: nothing applied, the status's flag returned.
  bool updateKillSwitch(bool armed, std::span<const std::string> exit_texts);
  // The same with applyMu_ held.
  bool updateKillSwitchLocked(bool armed, std::span<const std::string> exit_texts)
      QV_REQUIRES(applyMu_);
  // With a stored exit choice and fallback off, arms the switch before the daemon sends anything,
  // allowing the underlay of the last-known-good map; map applications refine it.
  void armKillSwitchAtStart();
  // The endpoints in the engine's statistics, when it has them.
  std::vector<std::string> livePeerEndpoints();
  // The coordination server's address (the front door excluded), resolved through the cache.
  std::vector<net::AddrPort> controlAllowEndpoints();
  // The connected relay, then every spec's address; first of duplicates kept.
  std::vector<net::AddrPort> relayAllowEndpoints(const net::AddrPort& connected,
                                                 std::span<const std::string> specs);
  // The underlay hosts the tunnel must route outside itself while an exit carries the default
  // route: coordinator, front door, STUN server and relays; global unicast only, no mesh
  // address, sorted (IPv4 first).
  std::vector<net::IPAddr> exitPhysicalEndpoints(std::span<const std::string> specs);

  // name_cache.cpp: underlay host names, resolved at most once per lifetime.
  // The cached addresses of key while fresh; else a lookup of host (bounded, outside the lock)
  // paired with port, keeping the stale addresses for a short while when it finds none.
  std::vector<net::AddrPort> resolveRelayHost(const std::string& key, std::string_view host,
                                              std::string_view port);
  void relayDNSPut(const std::string& key, std::vector<net::AddrPort> addrs, Duration lifetime);

  // dns_switch.cpp: the name server's upstreams for the exit state.
  // The tunnel resolver while the exit is ready and one is set, else the system's; the host's
  // DNS cache is flushed when the mode changes (the first call counts as a change).
  void updateDNSUpstreams(bool exit_ready);
  // The status's "dns": the tunnel resolver as configured while in use, else "system".
  std::string effectiveDNS(bool exit_ready) const;

  // exit_commands.cpp: the user's exit and internet-fallback choices. Each runs whole under the
  // apply lock, so the choice in memory, the map applied with it and the state directory's file
  // always agree.
  // Uses the first exit-role peer of the applied map whose name or mesh address is name.
  Error SetExit(std::string_view name) override;
  // Goes direct; the empty choice is stored first.
  Error ClearExit() override;
  Error SetInternetFallback(bool enabled) override;

  // apply_netmap.cpp: network-map application.
  // Takes applyMu_ and applies; after a relay rotation applies the committed map once more.
  Error applyNetmap(types::Netmap netmap);
  // With applyMu_ held; true when the application began a relay rotation.
  Result<bool> applyNetmapLocked(types::Netmap netmap) QV_REQUIRES(applyMu_);
  // The committed map applied again where it lies, with applyMu_ held: no copy of it is made
  // and none is compared with it. False, and nothing done, before the first map.
  Result<bool> reapplyCommittedLocked() QV_REQUIRES(applyMu_);
  // The pipeline of both: incoming is the map to commit, moved from; nullptr when netmap is the
  // committed map itself, which then stays in place.
  Result<bool> applyLocked(const types::Netmap& netmap, types::Netmap* incoming)
      QV_REQUIRES(applyMu_);
  // The last committed map again, when there is one, read under applyMu_ so it is the newest.
  Error applyCommittedNetmap();
  // The applied map for a holder of applyMu_, who may read it without mu_: only an
  // application's commit, which holds both, replaces it.
  const types::Netmap& appliedNetmapLocked() const
      QV_REQUIRES(applyMu_) QV_NO_THREAD_SAFETY_ANALYSIS {
    return lastNetmap_;
  }
  // An application's outcome; after a relay rotation the committed map is applied once more.
  Error afterApplication(Result<bool> rotated);
  // applyCommittedNetmap, a failure logged.
  void reapplyNetmap();
  // Returns once the last-known-good copy of the last grown map is written.
  void flushCachedNetmap();
  // The steps of an application, in their order (planNetmap decides between the reads and the
  // changes). What a plan reads of the state, copied under mu_; also the run context.
  netmapInputs snapshotForPlan(std::optional<Context>& run_ctx) QV_REQUIRES(applyMu_);
  // The connected relay, and whether the map still lists it.
  notedRelay noteRelay(const std::vector<std::string>& relays);
  // A map refused by the version guard; a rollback is logged.
  Error refuseNetmap(Error err, bool rollback, uint64_t version) QV_REQUIRES(applyMu_);
  // Closes the relay this application connected and takes back the bridge's new admissions.
  void undoRelayChanges(bool connected, const std::shared_ptr<magicsock::RelayBridge>& noted)
      QV_REQUIRES(applyMu_);
  // Each peer's path bookkeeping and stored secret into in, in one hold of mu_; the bridge.
  std::shared_ptr<magicsock::RelayBridge> readPeerPaths(const types::Netmap& netmap,
                                                        netmapInputs& in);
  void logPlanWarnings(netmapPlan& plan, const types::Netmap& netmap) QV_REQUIRES(applyMu_);
  // The configured peers' engine endpoints from the bridge, which admits them; which go through
  // it, by engine peer.
  std::vector<bool> admitPeersOnBridge(netmapPlan& plan, const types::Netmap& netmap,
                                       magicsock::RelayBridge* bridge);
  // The tunnel endpoints the kill switch allows (the exit's, the engine's, the live ones); with a
  // ready exit, the physical endpoints they and the underlay hosts give the engine.
  std::vector<std::string> addUnderlayEndpoints(netmapPlan& plan);
  // The new policy before the engine changes, unless it disarms.
  Result<killSwitchChange> armKillSwitchForNewExits(
      const netmapPlan& plan, const std::vector<std::string>& tunnel_endpoints);
  // On failure the policy applied before is replaced by the old one again.
  Error reconfigureEngine(const wgengine::Config& config, const killSwitchChange& ks);
  // Disarming waits until the engine no longer routes everything through the exit.
  Error disarmKillSwitchAfterEngine(const killSwitchChange& ks);
  void switchExitNAT(bool on);
  // Seen endpoints, links and relay path types of the configured peers, the relay list; each
  // map peer's recorded path type and the current bridge.
  std::vector<std::string> recordPathBookkeeping(
      const netmapPlan& plan, const types::Netmap& netmap, const std::vector<bool>& via_relay,
      std::shared_ptr<magicsock::RelayBridge>& bridge_now);
  // The map (incoming, moved from; nullptr keeps the committed one), the exit tracking and the
  // status under mu_; then the verdicts' memo.
  void commitNetmap(types::Netmap* incoming, netmapPlan& plan, const std::string& own_id)
      QV_REQUIRES(applyMu_);
  // Names; a peer that failed its checks never takes a name from one that passed.
  void rebuildZone(const types::Netmap& committed, const std::vector<bool>& checked);
  // The last-known-good copy is due: the version grew.
  void markLastKnownGoodGrown() QV_REQUIRES(applyMu_);
  // Closes the noted relay unless another replaced it and dials again; true when it closed one.
  bool rotateUnlistedRelay(const std::shared_ptr<magicsock::RelayBridge>& noted,
                           const std::optional<Context>& run_ctx,
                           const std::vector<std::string>& relays);
  // Exit NAT on the tunnel interface, or off; a failed setup is retried by the next map.
  void enableExitNAT();
  void disableExitNAT();

  // exit_ready.cpp: whether the exit may carry the default routes (a fresh handshake where the
  // engine gates exits on one).
  bool exitReadyForPeer(Time now, const types::Key& key);
  // What exitReadyFor needs: the engine's gate and statistics, the committed exit's tracking.
  exitReadiness readExitReadiness();

  // relay_connect.cpp: the relay connection.
  // Connects the first reachable of specs unless a relay is connected or being dialled; true
  // when this call installed one.
  bool ensureRelay(const Context& ctx, const std::vector<std::string>& specs);
  // Closes whichever is present, the bridge first.
  static void closeRelayResources(const std::shared_ptr<magicsock::RelayBridge>& bridge,
                                  const std::shared_ptr<relay::Client>& client);

  // pq_sessions.cpp: post-quantum sessions.
  // Creates, stores and publishes the sessions this node initiates for the map's peers.
  Error ensurePQSessions(const Context& ctx, const types::Netmap& netmap);
  // The peer's preshared key; unusable means the peer must stay out of the tunnel.
  pqPSK pqPresharedKey(const types::Netmap& netmap, const types::Node& peer);

  // network_path.cpp: the physical-network watcher.
  // Every kNetworkPathInterval until ctx ends: a changed physical network resets the
  // coordination client's connections and rebuilds the WireGuard socket.
  void networkPathLoop(const Context& ctx);

  // path_probe.cpp: direct-path probing and the recorded path types.
  // Hands each peer's candidates to its path and probes them (one probe per peer at a time).
  void refreshPaths(const std::vector<types::Node>& peers);
  // Probes every peer of the last applied map on wall-clock multiples of kDirectProbeInterval.
  void directProbeLoop(const Context& ctx);
  // All candidates at once through the engine's socket; the first answer confirms the path.
  // Its probes go onto jobs, which the caller queues on the pool.
  void startExactSocketProbe(std::shared_ptr<magicsock::PeerPath> path,
                             std::vector<net::AddrPort> candidates,
                             wgengine::EndpointProber& prober, const types::Key& key,
                             std::vector<std::function<void()>>& jobs);
  // The legacy probe's job: the same from a socket of its own, for engines that cannot probe.
  // refreshPaths queues a whole refresh's jobs at once.
  std::function<void()> legacyDiscoProbe(std::shared_ptr<magicsock::PeerPath> path,
                                         const types::Key& key);
  void setPeerPathStatus(std::string_view type, const types::Key& key);
  // "relay" while the peer is relayed over a connected relay, else "-".
  void setUnconfirmedPathStatus(const types::Key& key);
  // reapplyNetmap for a newly confirmed endpoint; confirmations arriving meanwhile share the
  // next application.
  void reapplyForConfirmedPath();

  // relay_switch.cpp: moving peers between direct candidates and the relay.
  // Every kRelaySwitchInterval: statistics, transitions, the exit checks, one re-application.
  void relaySwitchLoop(const Context& ctx);
  // One tick of it.
  void relaySwitchPass(wgengine::PeerStatsReporter& reporter);
  // One pass over the last applied map's peers, with mu_ held throughout.
  relayTransitions checkRelayTransitions(const wgengine::PeerStatMap& stats, Time now);

  // relay_reconnect.cpp: the relay connection's loss and return.
  // Dials again after a loss, 2 s after it and doubling while below 30 s between failures.
  void relayReconnectLoop(const Context& ctx);
  // The bridge's disconnect callback; a bridge that is no longer the current one is ignored.
  void onRelayDisconnect(const std::shared_ptr<magicsock::RelayBridge>& bridge);
  // Closes the bridge and the relay client at shutdown, leaving the fields as they are.
  void closeRelay();

  // exit_recovery.cpp: the exit's readiness over time and data-plane recovery.
  // The committed exit in the last applied map.
  committedExitInfo committedExit() const;
  exitRouteCheck checkExitRouteTransition(const wgengine::PeerStatMap& stats, Time now);
  // True when traffic from the routed exit has just been seen.
  bool updateExitTrafficVerification(Time now);
  // Sends without encrypted replies for long enough: the exit's socket path is broken.
  silentExitCheck checkSilentExitPathFailure(Time now);
  // Withdraws the exit's routes, then rebuilds the socket; the exit must handshake anew.
  void recoverSilentExitPath(Time now);
  // Counts failed statistics reads; every kDataPlaneFailuresPerRecovery-th one recovers.
  void recordDataPlaneHealth(const Error& err);
  // Rebuilds the WireGuard socket, one recovery at a time and only once a map was applied.
  void recoverNetworkPath(const Error& cause);
  // With internet fallback on, takes the routes off the exit until it handshakes again.
  void demoteExitForInternetFallback(const Error& cause);
  // The kill switch again after a recovery, from the committed exit.
  void rearmKillSwitch();

 private:
  friend Result<std::unique_ptr<Daemon>> New(Config cfg);
  friend struct DaemonTestAccess;
  Daemon() = default;

  // The state directory's lock; first, so it is released after everything else has gone.
  stateDirLock stateLock_;

  // Fixed after New.
  Config cfg_;
  std::shared_ptr<log::Logger> log_;
  std::unique_ptr<control::Client> client_;
  std::shared_ptr<wgengine::Engine> engine_;
  // Writes the post-quantum secrets store; tests replace it to see each write.
  std::function<Error(std::string_view dir, const pqSecretMap&, const types::Key&)> saveSecrets_ =
      savePQSecrets;

  // Lock order: applyMu_ before mu_ and before natMu_; applyMu_ is never taken while mu_ is
  // held. mu_ guards memory only, except that a PeerPath's own lock may be taken under it
  // (never the reverse). relayDNSMu_ is a leaf. Component locks (engine, enforcer, relay client
  // and bridge, zone, name server) are taken by calls made without mu_, one at a time; the NAT
  // handler and the engine's interface name are called under natMu_.
  //
  // Serialises network-map application and the exit and fallback commands.
  qv::Mutex applyMu_;
  // Set once by shutdown; no map application starts afterwards.
  bool stopping_ QV_GUARDED_BY(applyMu_) = false;
  // The verdicts of lastNetmap_'s peers, which only an application's commit
  // replaces (so an application may read lastNetmap_ without mu_); the map version whose
  // foreign post-quantum keys were last reported.
  verdictMemo memo_ QV_GUARDED_BY(applyMu_);
  uint64_t pqKeyWarnedVersion_ QV_GUARDED_BY(applyMu_) = 0;

  mutable qv::Mutex mu_;
  BackendState state_ QV_GUARDED_BY(mu_);
  std::string nodeID_ QV_GUARDED_BY(mu_);
  pqSecretMap pqSecrets_ QV_GUARDED_BY(mu_);
  SharedStatus status_ QV_GUARDED_BY(mu_);  // readers see state_ as its State
  exitTracking exit_ QV_GUARDED_BY(mu_);
  std::string locationRegion_ QV_GUARDED_BY(mu_);
  types::Netmap lastNetmap_ QV_GUARDED_BY(mu_);       // version 0: none yet
  types::Netmap bootstrapNetmap_ QV_GUARDED_BY(mu_);  // the last-known-good map, taken once by Run
  ownEndpoints endpoints_ QV_GUARDED_BY(mu_);
  pathBook pathBook_ QV_GUARDED_BY(mu_);
  dnsSwitch dns_ QV_GUARDED_BY(mu_);
  relayLinks relay_ QV_GUARDED_BY(mu_);
  std::optional<Context> runCtx_ QV_GUARDED_BY(mu_);
  bool controlRecovered_ QV_GUARDED_BY(mu_) = false;

  // Tasks started by Run, all on a child of its context that the destructor cancels
  // (cancelTasks_) before it joins them.
  qv::Mutex tasksMu_;
  std::vector<std::thread> tasks_ QV_GUARDED_BY(tasksMu_);
  CancelFunc cancelTasks_ QV_GUARDED_BY(tasksMu_);

  // Fixed after New.
  types::Key priv_;
  std::string machineIdentity_;
  std::shared_ptr<const pqcrypto::DeviceKeys> pqKeys_;
  std::shared_ptr<netguard::Enforcer> guard_;
  std::shared_ptr<dns::Zone> zone_;  // locks itself

  qv::Mutex relayDNSMu_;
  // Host:port text to its last resolution; entries are only replaced.
  std::unordered_map<std::string, relayDNSEntry> relayDNSCache_ QV_GUARDED_BY(relayDNSMu_);

  qv::Mutex natMu_;
  std::unique_ptr<exitstack::NAT> exitNAT_ QV_GUARDED_BY(natMu_);
  bool natEnabled_ QV_GUARDED_BY(natMu_) = false;

  // Made (under applyMu_) by the first map that grew, then kept. Destroyed after the two below
  // and before everything else: its thread reads applyMu_, lastNetmap_ and the configuration,
  // and probes and disconnect callbacks may still apply a map.
  std::unique_ptr<cachedNetmapWriter> lkgWriter_;
  // Probes run here; destroyed second, so its workers stop before any field they use goes.
  std::unique_ptr<probePool> probes_;
  // Last, so it goes first: a disconnect callback in progress (which may re-apply the map and
  // queue probes) is waited for while everything it uses still exists.
  relayLifeline relayLifeline_{this};
};

// Validates and completes cfg, loads the node's state from the state directory and returns a
// daemon in state "Stopped"; the first failing step's error is returned.
Result<std::unique_ptr<Daemon>> New(Config cfg);

}  // namespace qv::daemon
