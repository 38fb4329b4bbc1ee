// Applying a network map: one pipeline for every map. planNetmap decides (netmap_plan.cpp);
// this file carries the plan out in a fixed order, the kill switch around the engine change and
// the commit after both, with rollback while nothing is committed.
#include <algorithm>
#include <utility>

#include "internal/daemon/daemon.h"
#include "internal/daemon/endpoint_order.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/netmap_cache_writer.h"
#include "internal/daemon/netmap_plan.h"
#include "internal/daemon/underlay.h"
#include "internal/netguard/enforcer.h"

namespace qv::daemon {
namespace {

// The tunnel interface's name for NAT when the engine reports none.
constexpr std::string_view kDefaultTunnelInterface = "quorvalen0";
constexpr std::string_view kMeshCIDR = "100.64.0.0/10";

bool containsStr(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<types::Key> peerKeys(const types::Netmap& netmap) {
  std::vector<types::Key> keys;
  keys.reserve(netmap.Peers.size());
  for (const types::Node& p : netmap.Peers) keys.push_back(p.Key);
  return keys;
}

// A peer's recorded path type, where it has one, unless it is the routed exit.
void addRecordedPathTypes(daemon::Status& status, std::vector<std::string> path_types) {
  for (size_t i = 0; i < status.Peers.size(); ++i) {
    PeerStatus& ps = status.Peers[i];
    if (!path_types[i].empty() && ps.PathType != kPathExit) ps.PathType = std::move(path_types[i]);
  }
}

}  // namespace

// The relay as the application found it.
struct notedRelay {
  std::shared_ptr<magicsock::RelayBridge> bridge;
  bool rotationNeeded = false;  // connected to a relay the map no longer lists
};

// The kill switch's change around the engine's.
struct killSwitchChange {
  netguard::Policy old;
  netguard::Policy next;
  bool disarming = false;      // applied only once the engine no longer routes through the exit
  bool appliedBefore = false;  // applied before the engine
};

Error Daemon::applyNetmap(types::Netmap netmap) {
  Result<bool> rotated = [&] {
    qv::MutexLock apply(applyMu_);
    return applyNetmapLocked(std::move(netmap));
  }();
  return afterApplication(std::move(rotated));
}

Error Daemon::applyCommittedNetmap() {
  Result<bool> rotated = [&]() -> Result<bool> {
    qv::MutexLock apply(applyMu_);
    return reapplyCommittedLocked();
  }();
  return afterApplication(std::move(rotated));
}

Error Daemon::afterApplication(Result<bool> rotated) {
  if (!rotated.ok()) return rotated.error();
  if (*rotated) {
    if (Error err = applyCommittedNetmap(); !err.ok()) {
      log_->Error("relay rotation reapply failed", {log::Err(err)});
    }
  }
  return {};
}

void Daemon::reapplyNetmap() {
  if (Error err = applyCommittedNetmap(); !err.ok()) {
    log_->Error("relay fallback reapply failed", {log::Err(err)});
  }
}

Result<bool> Daemon::applyNetmapLocked(types::Netmap netmap) { return applyLocked(netmap, &netmap); }

Result<bool> Daemon::reapplyCommittedLocked() {
  // Read under applyMu_, so it is the newest: a copy taken before it could be older than a map
  // committed while this thread waited, and applying that would be refused as a rollback.
  if (appliedNetmapLocked().Version == 0) return false;
  return applyLocked(appliedNetmapLocked(), nullptr);
}

Result<bool> Daemon::applyLocked(const types::Netmap& netmap, types::Netmap* incoming) {
  if (stopping_) return Error::New("daemon stopping");
  // Wall time of the slow steps, logged at DEBUG, so a slow command shows where its time went.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point started = Steady::now();

  std::optional<Context> run_ctx;
  netmapInputs in = snapshotForPlan(run_ctx);
  const std::vector<std::string> relays = relaysInEffect(cfg_.RelayAddr, netmap);
  const notedRelay noted = noteRelay(relays);

  // Connect a relay once the daemon runs; from here on a failure rolls back. The version guard
  // goes first, as nothing may change before it.
  bool connected = false;
  if (!noted.bridge && run_ctx && !relays.empty()) {
    bool rollback = false;
    if (Error err = checkNetmapVersion(appliedNetmapLocked(), netmap, &rollback); !err.ok()) {
      return refuseNetmap(std::move(err), rollback, netmap.Version);
    }
    connected = ensureRelay(*run_ctx, relays);
  }
  auto rollback = [&]() QV_REQUIRES(applyMu_) { undoRelayChanges(connected, noted.bridge); };

  // Decide: the peers' paths and the exit's readiness complete the snapshot.
  const Time now = cfg_.clock->Now();
  std::shared_ptr<magicsock::RelayBridge> bridge = readPeerPaths(netmap, in);
  if (mapHasChosenExit(netmap, in.choice)) in.exit = readExitReadiness();
  netmapPlan plan = planNetmap(in, netmap, now);
  if (!plan.refused.ok()) {
    return refuseNetmap(std::move(plan.refused), plan.rollback, netmap.Version);
  }
  logPlanWarnings(plan, netmap);

  // The data plane's inputs that only the bridge, the engine and name resolution give.
  const std::vector<bool> via_relay = admitPeersOnBridge(plan, netmap, bridge.get());
  const std::vector<std::string> tunnel_endpoints = addUnderlayEndpoints(plan);
  const Steady::time_point peers_done = Steady::now();

  Result<killSwitchChange> ks = armKillSwitchForNewExits(plan, tunnel_endpoints);
  if (!ks.ok()) {
    rollback();
    return ks.error();
  }
  const Steady::time_point ks_done = Steady::now();

  if (Error err = reconfigureEngine(plan.config, *ks); !err.ok()) {
    rollback();
    return err;
  }
  if (Error err = disarmKillSwitchAfterEngine(*ks); !err.ok()) return err;
  const Steady::time_point engine_done = Steady::now();

  switchExitNAT(plan.exitNAT);
  updateDNSUpstreams(plan.exitReady);
  const Steady::time_point dns_done = Steady::now();

  std::shared_ptr<magicsock::RelayBridge> bridge_now;
  std::vector<std::string> path_types = recordPathBookkeeping(plan, netmap, via_relay, bridge_now);
  // The bridge keeps every peer of the map, dropped ones included.
  if (bridge_now) bridge_now->RetainPeers(peerKeys(netmap));
  // The planned status record, completed by what the effects left behind.
  addRecordedPathTypes(plan.status, std::move(path_types));
  plan.status.DNS = effectiveDNS(plan.exitReady);

  // Commit, then what follows from the committed map.
  commitNetmap(incoming, plan, in.ownID);
  const types::Netmap& committed = appliedNetmapLocked();
  rebuildZone(committed, plan.zoneChecked);
  refreshPaths(committed.Peers);
  if (plan.saveLastKnownGood) markLastKnownGoodGrown();

  const Steady::time_point done = Steady::now();
  log_->Debug("netmap applied", {{"version", committed.Version},
                                 {"peers", committed.Peers.size()},
                                 {"prepare", peers_done - started},
                                 {"killSwitch", ks_done - peers_done},
                                 {"engine", engine_done - ks_done},
                                 {"natDNS", dns_done - engine_done},
                                 {"commit", done - dns_done},
                                 {"total", done - started}});

  if (noted.rotationNeeded) return rotateUnlistedRelay(noted.bridge, run_ctx, relays);
  return false;
}

netmapInputs Daemon::snapshotForPlan(std::optional<Context>& run_ctx) {
  netmapInputs in;
  in.settings = {.privateKey = priv_,
                 .publicKey = PublicKey(),
                 .listenPort = cfg_.ListenPort,
                 .coordURL = cfg_.CoordURL,
                 .dnsAddr = cfg_.DNSAddr,
                 .manageResolv = cfg_.ManageResolv,
                 .killSwitch = cfg_.KillSwitch,
                 .acceptRoutes = cfg_.AcceptRoutes,
                 .forceRelay = cfg_.ForceRelay,
                 .requirePQC = cfg_.RequirePQC,
                 .relayAddr = cfg_.RelayAddr,
                 .verifyKey = cfg_.VerifyKey,
                 .verifyPQKey = cfg_.VerifyPQKey,
                 .splitTunnel = cfg_.SplitTunnel,
                 .pqKeys = pqKeys_};
  // The committed map and its verdicts change only under applyMu_, which this thread holds, so
  // they are read in place rather than copied.
  in.old = &lastNetmap_;
  in.memo = &memo_;
  in.pqKeyWarnedVersion = pqKeyWarnedVersion_;
  // The fallback changes only under applyMu_ too, so it reads the same here as at the kill switch.
  qv::MutexLock lock(mu_);
  in.choice = exit_.preferredExit;
  run_ctx = runCtx_;
  in.ownID = nodeID_;
  in.oldExitKey = exit_.exitPeerKey;
  in.oldTrafficAfter = exit_.exitTrafficAfter;
  in.oldVerified = status_.get().ExitTrafficVerified;
  in.oldRouted = exit_.exitRouted;
  in.internetFallback = exit_.internetFallback;
  return in;
}

notedRelay Daemon::noteRelay(const std::vector<std::string>& relays) {
  qv::MutexLock lock(mu_);
  return {.bridge = relay_.bridge,
          .rotationNeeded =
              relay_.bridge && !relay_.relaySpec.empty() && !containsStr(relays, relay_.relaySpec)};
}

Error Daemon::refuseNetmap(Error err, bool rollback, uint64_t version) {
  if (rollback) {
    log_->Error("netmap version rollback rejected; keeping the last applied map",
                {{"version", version}, {"appliedVersion", appliedNetmapLocked().Version}});
  }
  return err;
}

void Daemon::undoRelayChanges(bool connected,
                              const std::shared_ptr<magicsock::RelayBridge>& noted) {
  if (connected) {
    std::shared_ptr<magicsock::RelayBridge> b;
    std::shared_ptr<relay::Client> c;
    {
      qv::MutexLock lock(mu_);
      if (relay_.bridge && relay_.bridge != noted) {
        b = relay_.bridge;
        c = relay_.relayClient;
        relay_.clearBridgeLocked();
      }
    }
    closeRelayResources(b, c);
  }
  // The peers admitted by this application leave the bridge again.
  if (noted) noted->RetainPeers(peerKeys(appliedNetmapLocked()));
}

std::shared_ptr<magicsock::RelayBridge> Daemon::readPeerPaths(const types::Netmap& netmap,
                                                              netmapInputs& in) {
  in.paths.assign(netmap.Peers.size(), {});
  std::vector<std::shared_ptr<magicsock::PeerPath>> paths(netmap.Peers.size());
  std::shared_ptr<magicsock::RelayBridge> bridge;
  // In one hold of mu_: one per peer would contend with every probe recording its outcome.
  {
    qv::MutexLock lock(mu_);
    bridge = relay_.bridge;
    for (size_t i = 0; i < netmap.Peers.size(); ++i) {
      const types::Node& peer = netmap.Peers[i];
      peerPathInput& st = in.paths[i];
      auto link = relay_.links.find(peer.Key);
      if (link != relay_.links.end()) st.candidateIndex = link->second.candidateIndex;
      if (auto it = pathBook_.paths.find(peer.Key); it != pathBook_.paths.end())
        paths[i] = it->second;
      auto seen = pathBook_.epSeen.find(peer.Key);
      st.changed =
          seen == pathBook_.epSeen.end() || !sameEndpointsKey(seen->second, peer.Endpoints);
      st.relayed = link != relay_.links.end() && link->second.relayed && !st.changed;
      if (auto it = pqSecrets_.find(peer.ID); it != pqSecrets_.end()) st.secret = it->second;
    }
  }
  // Each path under its own lock, without mu_.
  for (size_t i = 0; i < paths.size(); ++i)
    in.paths[i].confirmed = confirmedEndpoint(paths[i].get());
  return bridge;
}

void Daemon::logPlanWarnings(netmapPlan& plan, const types::Netmap& netmap) {
  if (plan.warnForeignPQKeys) {
    // Peers would encapsulate to, or verify against, keys this device does not hold.
    pqKeyWarnedVersion_ = netmap.Version;
    log_->Warn("coordinator lists other post-quantum keys for this node",
               {{"version", netmap.Version}});
  }
  for (const peerWarning& w : plan.warnings) {
    const types::Node& peer = netmap.Peers[w.peer];
    if (w.endpoint.empty()) {
      log_->Warn(w.message, {{"name", peer.Name}, {"key", peer.Key.ShortString()}});
    } else {
      log_->Warn(w.message,
                 {{"name", peer.Name}, {"key", peer.Key.ShortString()}, {"endpoint", w.endpoint}});
    }
  }
}

std::vector<bool> Daemon::admitPeersOnBridge(netmapPlan& plan, const types::Netmap& netmap,
                                             magicsock::RelayBridge* bridge) {
  std::vector<bool> via_relay(plan.peers.size());
  for (size_t k = 0; k < plan.peers.size(); ++k) {
    wgengine::Peer& p = plan.config.Peers[k];
    types::Node endpoint_node;
    endpoint_node.Key = netmap.Peers[plan.peers[k].index].Key;
    endpoint_node.Endpoints = std::move(p.Endpoints);
    peerEndpoints eps =
        peerEndpointsWith(bridge, cfg_.ForceRelay, plan.peers[k].relayed, endpoint_node);
    p.Endpoints = std::move(eps.endpoints);
    via_relay[k] = eps.via_relay;
  }
  return via_relay;
}

std::vector<std::string> Daemon::addUnderlayEndpoints(netmapPlan& plan) {
  // What the kill switch allows and, with an active exit, keeps outside the tunnel.
  std::vector<std::string> tunnel_endpoints;
  if (plan.exit) tunnel_endpoints = plan.exit->endpoints;
  for (const wgengine::Peer& p : plan.config.Peers) {
    tunnel_endpoints.insert(tunnel_endpoints.end(), p.Endpoints.begin(), p.Endpoints.end());
  }
  std::vector<std::string> live = livePeerEndpoints();
  tunnel_endpoints.insert(tunnel_endpoints.end(), std::make_move_iterator(live.begin()),
                          std::make_move_iterator(live.end()));
  if (plan.exitReady) {
    std::vector<net::IPAddr>& physical = plan.config.PhysicalEndpoints;
    physical = exitPhysicalEndpoints(plan.relays);
    for (net::IPAddr& a : physicalTransportAddrs(tunnel_endpoints))
      physical.push_back(std::move(a));
  }
  return tunnel_endpoints;
}

Result<killSwitchChange> Daemon::armKillSwitchForNewExits(
    const netmapPlan& plan, const std::vector<std::string>& tunnel_endpoints) {
  killSwitchChange ks;
  if (!plan.killSwitch.configured) return ks;
  ks.old = guard_->Current();
  ks.next = killSwitchPolicy(plan.killSwitch.armed, tunnel_endpoints, plan.killSwitch.fallback,
                             plan.relays);
  ks.disarming = ks.old.Enabled && !ks.next.Enabled;
  if ((ks.old.Enabled || ks.next.Enabled) && !ks.disarming) {
    if (Error err = applyKillSwitchPolicy(ks.next); !err.ok()) return err;
    ks.appliedBefore = true;
  }
  return ks;
}

Error Daemon::reconfigureEngine(const wgengine::Config& config, const killSwitchChange& ks) {
  Error err = engine_->Reconfigure(config);
  if (err.ok()) return {};
  if (ks.appliedBefore) {
    if (Error back = applyKillSwitchPolicy(ks.old); !back.ok()) {
      log_->Error("kill switch rollback after data-plane failure failed", {log::Err(back)});
    }
  }
  return err;
}

Error Daemon::disarmKillSwitchAfterEngine(const killSwitchChange& ks) {
  if (!ks.disarming) return {};
  return applyKillSwitchPolicy(ks.next);
}

void Daemon::switchExitNAT(bool on) {
  if (on) {
    enableExitNAT();
  } else {
    disableExitNAT();
  }
}

std::vector<std::string> Daemon::recordPathBookkeeping(
    const netmapPlan& plan, const types::Netmap& netmap, const std::vector<bool>& via_relay,
    std::shared_ptr<magicsock::RelayBridge>& bridge_now) {
  std::vector<std::string> path_types(netmap.Peers.size());
  qv::MutexLock lock(mu_);
  for (size_t k = 0; k < plan.peers.size(); ++k) {
    const plannedPeer& c = plan.peers[k];
    const types::Node& peer = netmap.Peers[c.index];
    if (c.changed) {
      pathBook_.epSeen[peer.Key] = endpointsKey(peer.Endpoints);
      relay_.forgetLink(peer.Key);
    }
    if (via_relay[k]) pathBook_.pathType[peer.Key] = std::string(kPathRelay);
  }
  relay_.relaySpecs = plan.relays;
  bridge_now = relay_.bridge;
  for (size_t i = 0; i < netmap.Peers.size(); ++i) {
    auto it = pathBook_.pathType.find(netmap.Peers[i].Key);
    if (it != pathBook_.pathType.end()) path_types[i] = it->second;
  }
  return path_types;
}

void Daemon::commitNetmap(types::Netmap* incoming, netmapPlan& plan, const std::string& own_id) {
  // The replaced map is freed after mu_ is released: at 10,000 peers that takes milliseconds
  // every other task would wait for.
  types::Netmap replaced;
  {
    qv::MutexLock lock(mu_);
    if (incoming) replaced = std::exchange(lastNetmap_, std::move(*incoming));
    relay_.linksChanged();
    exit_.exitPeerKey = plan.exit ? plan.exit->key : types::Key{};
    exit_.exitRouted = plan.exitReady;
    exit_.exitTrafficAfter = plan.exitTrafficAfter;
    state_ = std::string(kStateRunning);
    status_.edit() = std::move(plan.status);
  }
  const types::Netmap& committed = appliedNetmapLocked();
  // The same map in place keeps its peers' positions.
  const bool same_peers = !incoming && memo_.version == committed.Version &&
                          memo_.peers == committed.Peers.size() && !memo_.index.empty();
  memo_.version = committed.Version;
  memo_.peers = committed.Peers.size();
  memo_.own_id = own_id;
  memo_.verdicts = std::move(plan.verdicts);
  if (same_peers) return;
  memo_.index.clear();
  memo_.index.reserve(committed.Peers.size());
  for (size_t i = 0; i < committed.Peers.size(); ++i) {
    memo_.index.try_emplace(committed.Peers[i].Key, i);
  }
}

void Daemon::rebuildZone(const types::Netmap& committed, const std::vector<bool>& checked) {
  std::vector<dns::ZonePeer> zone_peers;
  zone_peers.reserve(committed.Peers.size());
  for (size_t i = 0; i < committed.Peers.size(); ++i) {
    zone_peers.push_back({.node = &committed.Peers[i], .checked = checked[i]});
  }
  zone_->Rebuild(committed.Self, zone_peers);
}

void Daemon::markLastKnownGoodGrown() {
  // Encoding and writing a large map costs about as much as parsing it, so the writer does it on
  // its own thread, from its own copy of the map committed by then (taken under applyMu_).
  if (!lkgWriter_) {
    lkgWriter_ = std::make_unique<cachedNetmapWriter>(
        [this] {
          qv::MutexLock apply(applyMu_);
          return appliedNetmapLocked();
        },
        [dir = cfg_.StateDir, url = cfg_.CoordURL, priv = priv_, role = cfg_.Role](
            const types::Netmap& m) { return saveCachedNetmap(dir, url, priv, role, m); },
        log_);
  }
  lkgWriter_->MarkGrown();
}

bool Daemon::rotateUnlistedRelay(const std::shared_ptr<magicsock::RelayBridge>& noted,
                                 const std::optional<Context>& run_ctx,
                                 const std::vector<std::string>& relays) {
  std::shared_ptr<magicsock::RelayBridge> b;
  std::shared_ptr<relay::Client> c;
  {
    qv::MutexLock lock(mu_);
    if (relay_.bridge == noted) {
      b = relay_.bridge;
      c = relay_.relayClient;
      relay_.clearBridgeLocked();
    }
  }
  if (!b && !c) return false;
  closeRelayResources(b, c);
  log_->Info("relay no longer advertised; rotating after netmap commit");
  if (run_ctx && !relays.empty()) ensureRelay(*run_ctx, relays);
  return true;
}

void Daemon::flushCachedNetmap() {
  cachedNetmapWriter* writer = nullptr;
  {
    qv::MutexLock apply(applyMu_);
    writer = lkgWriter_.get();
  }
  // Waited for without applyMu_, which the writer takes for its copy; once made, the writer
  // lives as long as the daemon.
  if (writer) writer->Flush();
}

void Daemon::enableExitNAT() {
  qv::MutexLock lock(natMu_);
  if (!exitNAT_ || natEnabled_) return;
  std::string ifname(kDefaultTunnelInterface);
  if (auto* namer = engine_->Capabilities().InterfaceName) {
    if (std::string n = namer->InterfaceName(); !n.empty()) ifname = std::move(n);
  }
  if (Error err = exitNAT_->Enable(kMeshCIDR, ifname); !err.ok()) {
    log_->Error("exit NAT setup failed", {log::Err(err)});
    return;
  }
  natEnabled_ = true;
}

void Daemon::disableExitNAT() {
  qv::MutexLock lock(natMu_);
  if (!exitNAT_ || !natEnabled_) return;
  exitNAT_->Disable();
  natEnabled_ = false;
}

}  // namespace qv::daemon
