// Applying a network map: one pipeline for every map, from the version guard through the kill
// switch, the engine and the commit to relay rotation.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/daemon/daemon.h"
#include "internal/daemon/endpoint_order.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/netmap_cache_writer.h"
#include "internal/daemon/peer_status.h"
#include "internal/daemon/pq_session.h"
#include "internal/daemon/route_filter.h"
#include "internal/daemon/status/mesh.h"
#include "internal/daemon/timing.h"
#include "internal/daemon/underlay.h"
#include "internal/netguard/enforcer.h"
#include "internal/sign/verify.h"
#include "internal/wgengine/addresses.h"
#include "platform/base/bytes.h"

namespace qv::daemon {
namespace {

// The tunnel interface's name for NAT when the engine reports none.
constexpr std::string_view kDefaultTunnelInterface = "quorvalen0";
constexpr std::string_view kMeshCIDR = "100.64.0.0/10";

std::string joinEndpoints(const std::vector<std::string>& endpoints) {
  std::string out;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += endpoints[i];
  }
  return out;
}

bool containsStr(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool sameSession(const types::PQSession* a, const types::PQSession* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// One configured peer, local to an application.
struct peerCandidate {
  types::Key key;
  std::string epKey;  // the advertised endpoints as received, joined by NUL bytes
  bool changed = false;
  bool viaRelay = false;
};

// A peer's path bookkeeping as the application found it.
struct pathState {
  std::string ep_key;  // the advertised endpoints as received, joined by NUL bytes
  int64_t candidate_index = 0;
  std::shared_ptr<magicsock::PeerPath> path;
  bool changed = false;  // ep_key differs from what the last application saw
  bool relayed = false;  // forced false when changed
};

struct selectedExit {
  std::string name;
  types::Key key;
  std::vector<std::string> endpoints;  // reordered
  bool ready = false;
  size_t engine_index = 0;  // its entry in the engine configuration
};

}  // namespace

Error Daemon::applyNetmap(types::Netmap netmap) {
  Result<bool> rotated = [&] {
    std::lock_guard apply(applyMu_);
    return applyNetmapLocked(std::move(netmap));
  }();
  return afterApplication(std::move(rotated));
}

Error Daemon::applyCommittedNetmap() {
  Result<bool> rotated = [&]() -> Result<bool> {
    std::lock_guard apply(applyMu_);
    // Copied under the apply lock: a copy taken before it could be older than a map committed
    // while this thread waited, and applying it would be refused as a rollback.
    if (lastNetmap_.Version == 0) return false;
    return applyNetmapLocked(lastNetmap_);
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

peerVerdict Daemon::checkPeer(const types::Netmap& netmap, std::string_view own_id,
                              const types::Node& peer, const types::PQSession* session) {
  peerVerdict v;
  v.checked = true;
  v.session = session ? session - netmap.PQSessions.data() : -1;
  v.own_initiator = session != nullptr && session->InitiatorID == own_id;
  pqKeyContext ctx{.require_pqc = cfg_.RequirePQC, .keys = pqKeys_.get(), .stored = [&] {
                     std::lock_guard lock(mu_);
                     auto it = pqSecrets_.find(peer.ID);
                     if (it != pqSecrets_.end()) v.secret = it->second;
                     return v.secret;
                   }};
  const pqPSK psk = pqPresharedKeyFor(own_id, netmap.Self, peer, session, ctx);
  if (!psk.usable) {
    v.drop = kDropPQ;
    return v;
  }
  v.psk = psk.key;
  if (cfg_.VerifyKey) {
    const ByteView key(*cfg_.VerifyKey);
    const bool route_sig_fails =
        !peer.RouteSig.empty() && !sign::VerifyRoutes(key, peer.RouteSig, peer);
    if (route_sig_fails || !sign::Verify(key, peer.Sig, peer)) {
      v.drop = kDropSignature;
      return v;
    }
    v.routes_unsigned = peer.RouteSig.empty();
  }
  if (cfg_.VerifyPQKey) {
    const ByteView key(*cfg_.VerifyPQKey);
    if (!sign::VerifyPQ(key, peer.PQSig, peer) ||
        !sign::VerifyRoutesPQ(key, peer.PQRouteSig, peer)) {
      v.drop = kDropPQSignature;
      return v;
    }
  }
  return v;
}

Result<bool> Daemon::applyNetmapLocked(types::Netmap netmap) {
  if (stopping_) return Error::New("daemon stopping");
  Clock& clock = *cfg_.clock;
  // Wall time of the slow steps, logged at DEBUG, so a slow command shows where its time went.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point started = Steady::now();

  // 1. Snapshot. The committed map changes only under applyMu_, which this thread holds, so it is
  // read in place rather than copied.
  const types::Netmap& old = lastNetmap_;
  std::string choice;
  std::optional<Context> run_ctx;
  std::string own_id;
  types::Key old_exit_key;
  Time old_traffic_after;
  bool old_verified = false;
  bool old_routed = false;
  {
    std::lock_guard lock(mu_);
    choice = preferredExit_;
    run_ctx = runCtx_;
    own_id = nodeID_;
    old_exit_key = exitPeerKey_;
    old_traffic_after = exitTrafficAfter_;
    old_verified = status_.get().ExitTrafficVerified;
    old_routed = exitRouted_;
  }
  const uint64_t old_version = old.Version;

  // 2. Version guard, before anything changes.
  if (old_version != 0) {
    if (netmap.Version < old_version) {
      log_->Error("netmap version rollback rejected; keeping the last applied map",
                  {{"version", netmap.Version}, {"appliedVersion", old_version}});
      return Error::New(
          StrCat("netmap version rollback rejected: got ", netmap.Version, " after ", old_version));
    }
    if (netmap.Version == old_version && !(netmap == old)) {
      return Error::New(
          StrCat("different netmaps claim the same version: version ", netmap.Version));
    }
  }
  if (pqKeys_ && netmap.Version != pqKeyWarnedVersion_ &&
      selfListsOtherPQKeys(netmap.Self, *pqKeys_)) {
    // Peers would encapsulate to, or verify against, keys this device does not hold.
    pqKeyWarnedVersion_ = netmap.Version;
    log_->Warn("coordinator lists other post-quantum keys for this node",
               {{"version", netmap.Version}});
  }

  // 3. Relays in effect.
  const std::vector<std::string> relays =
      cfg_.RelayAddr.empty() ? netmap.Relays : std::vector<std::string>{cfg_.RelayAddr};

  // 4. Rotation is due when the connected relay is no longer listed.
  std::shared_ptr<magicsock::RelayBridge> noted_bridge;
  bool rotation_needed = false;
  {
    std::lock_guard lock(mu_);
    noted_bridge = bridge_;
    rotation_needed = bridge_ && !relaySpec_.empty() && !containsStr(relays, relaySpec_);
  }

  // 5. Connect a relay once the daemon runs; from here on a failure rolls back.
  bool connected = false;
  if (!noted_bridge && run_ctx && !relays.empty()) connected = ensureRelay(*run_ctx, relays);
  auto rollback = [&] {
    if (connected) {
      std::shared_ptr<magicsock::RelayBridge> b;
      std::shared_ptr<relay::Client> c;
      {
        std::lock_guard lock(mu_);
        if (bridge_ && bridge_ != noted_bridge) {
          b = bridge_;
          c = relayClient_;
          clearBridgeLocked();
        }
      }
      closeRelayResources(b, c);
    }
    if (noted_bridge) {
      std::vector<types::Key> keys;
      keys.reserve(old.Peers.size());
      for (const types::Node& p : old.Peers) keys.push_back(p.Key);
      noted_bridge->RetainPeers(keys);
    }
  };

  // 6. The engine configuration's own part.
  wgengine::Config config;
  config.PrivateKey = priv_;
  config.ListenPort = cfg_.ListenPort;
  config.Addresses = meshAddrsAsPrefixes(netmap.Self.MeshIPs);
  if (cfg_.ManageResolv) {
    auto hp = net::SplitHostPort(cfg_.DNSAddr);
    if (hp.ok()) {
      auto ip = net::ParseAddr(hp->first);
      if (ip.ok()) config.DNSServers.push_back(*ip);
    }
  }

  // 7. Peers.
  const types::Key self_pub = PublicKey();
  const pqSessionIndex sessions(netmap, own_id);
  // The guard above found this very map already committed: every peer is its old self.
  const bool same_map = old_version != 0 && netmap.Version == old_version;
  const bool memo_valid = memo_.version == old_version && memo_.peers == old.Peers.size() &&
                          memo_.verdicts.size() == old.Peers.size() && memo_.own_id == own_id &&
                          old_version != 0 && samePQSelf(old.Self, netmap.Self);
  std::vector<peerVerdict> verdicts(netmap.Peers.size());
  std::vector<peerCandidate> candidates;
  candidates.reserve(netmap.Peers.size());
  config.Peers.reserve(netmap.Peers.size());
  std::unordered_set<types::Key> seen_keys;
  seen_keys.reserve(netmap.Peers.size());
  std::optional<selectedExit> selected;
  const Time now = clock.Now();

  // What the path bookkeeping says about each peer, read in one hold of mu_: one per peer would
  // contend with every probe recording its outcome.
  std::vector<pathState> path_states(netmap.Peers.size());
  for (size_t i = 0; i < netmap.Peers.size(); ++i) {
    path_states[i].ep_key = joinEndpoints(netmap.Peers[i].Endpoints);
  }
  std::shared_ptr<magicsock::RelayBridge> bridge;
  {
    std::lock_guard lock(mu_);
    bridge = bridge_;
    for (size_t i = 0; i < netmap.Peers.size(); ++i) {
      const types::Key& key = netmap.Peers[i].Key;
      pathState& st = path_states[i];
      auto link = links_.find(key);
      if (link != links_.end()) st.candidate_index = link->second.candidateIndex;
      if (auto it = paths_.find(key); it != paths_.end()) st.path = it->second;
      auto seen = epSeen_.find(key);
      st.changed = seen == epSeen_.end() || seen->second != st.ep_key;
      st.relayed = link != links_.end() && link->second.relayed && !st.changed;
    }
  }

  for (size_t i = 0; i < netmap.Peers.size(); ++i) {
    const types::Node& peer = netmap.Peers[i];
    peerVerdict& v = verdicts[i];
    if (peer.Key.IsZero() || peer.Key == self_pub || !seen_keys.insert(peer.Key).second) {
      v.drop = kDropDuplicateKey;
    } else {
      const types::PQSession* session = sessions.For(peer.ID);
      bool reused = false;
      if (memo_valid) {
        std::optional<size_t> j;
        if (same_map) {
          j = i;
        } else if (auto it = memo_.index.find(peer.Key); it != memo_.index.end()) {
          j = it->second;
        }
        if (j) {
          const peerVerdict& ov = memo_.verdicts[*j];
          const types::PQSession* os = ov.session >= 0 ? &old.PQSessions[ov.session] : nullptr;
          if (ov.checked && (same_map || (old.Peers[*j] == peer && sameSession(os, session)))) {
            bool same_secret = true;
            if (ov.own_initiator) {
              std::lock_guard lock(mu_);
              auto sit = pqSecrets_.find(peer.ID);
              same_secret = ov.secret.has_value() == (sit != pqSecrets_.end()) &&
                            (!ov.secret || *ov.secret == sit->second);
            }
            if (same_secret) {
              v = ov;
              v.session = session ? session - netmap.PQSessions.data() : -1;
              reused = true;
            }
          }
        }
      }
      if (!reused) v = checkPeer(netmap, own_id, peer, session);
    }
    if (!v.drop.empty()) {
      log_->Warn(v.drop, {{"name", peer.Name}, {"key", peer.Key.ShortString()}});
      continue;
    }

    pathState& st = path_states[i];
    // The kill switch leaves out what pf cannot name; said once per advertised set.
    if (cfg_.KillSwitch && st.changed) {
      for (const net::AddrPort& ep : parseAddrPorts(peer.Endpoints)) {
        if (netguard::Expressible(ep)) continue;
        log_->Warn(
            "kill switch: leaving out an endpoint the packet filter cannot express",
            {{"name", peer.Name}, {"key", peer.Key.ShortString()}, {"endpoint", ep.String()}});
      }
    }

    // Endpoint order: same NAT, then the rotation candidate, then a confirmed direct path.
    std::vector<std::string> ordered =
        preferSameNATPrivateEndpoints(netmap.Self.Endpoints, peer.Endpoints);
    ordered = preferCandidateEndpoint(ordered, st.candidate_index);
    ordered = preferConfirmedEndpoint(ordered, st.path.get());

    std::vector<net::IPPrefix> allowed = wgengine::ParseAllowedIPs(peer.AllowedIPs);
    if (v.routes_unsigned) {
      allowed = peer.Role == types::kRoleExit ? keepMeshAndDefaults(allowed, peer.MeshIPs)
                                              : keepMeshOnly(allowed, peer.MeshIPs);
    }
    // Only the selected exit, once ready, may carry default routes; the last match wins.
    if (peer.Role == types::kRoleExit && peerMatches(peer, choice)) {
      if (selected && selected->ready) {
        wgengine::Peer& earlier = config.Peers[selected->engine_index];
        earlier.AllowedIPs = stripDefaultRoutes(earlier.AllowedIPs);
      }
      const bool ready = exitReadyForPeer(now, peer.Key);
      selected = selectedExit{.name = peer.Name,
                              .key = peer.Key,
                              .endpoints = ordered,
                              .ready = ready,
                              .engine_index = config.Peers.size()};
      if (!ready) allowed = stripDefaultRoutes(allowed);
    } else {
      allowed = stripDefaultRoutes(allowed);
    }
    if (peer.Role == types::kRoleSubnetRouter && !cfg_.AcceptRoutes) {
      allowed = keepMeshOnly(allowed, peer.MeshIPs);
    }

    types::Node endpoint_node;
    endpoint_node.Key = peer.Key;
    endpoint_node.Endpoints = std::move(ordered);
    peerEndpoints eps = peerEndpointsWith(bridge.get(), cfg_.ForceRelay, st.relayed, endpoint_node);

    candidates.push_back({.key = peer.Key,
                          .epKey = std::move(st.ep_key),
                          .changed = st.changed,
                          .viaRelay = eps.via_relay});
    config.Peers.push_back(wgengine::Peer{.PublicKey = peer.Key,
                                          .PresharedKey = v.psk,
                                          .Endpoints = std::move(eps.endpoints),
                                          .AllowedIPs = std::move(allowed),
                                          .Keepalive = kPeerKeepaliveSeconds});
  }
  const bool exit_ready = selected && selected->ready;

  // The endpoints the kill switch allows and, with an active exit, keeps outside the tunnel.
  std::vector<std::string> tunnel_endpoints;
  if (selected) tunnel_endpoints = selected->endpoints;
  for (const wgengine::Peer& p : config.Peers) {
    tunnel_endpoints.insert(tunnel_endpoints.end(), p.Endpoints.begin(), p.Endpoints.end());
  }
  {
    std::vector<std::string> live = livePeerEndpoints();
    tunnel_endpoints.insert(tunnel_endpoints.end(), std::make_move_iterator(live.begin()),
                            std::make_move_iterator(live.end()));
  }

  // 8. Full-tunnel extras, only while the exit is ready.
  if (exit_ready) {
    if (cfg_.SplitTunnel) {
      config.DirectRoutes = cfg_.SplitTunnel->DirectPrefixes();
      config.BlockRoutes = cfg_.SplitTunnel->BlockPrefixes();
    }
    if (hasIPv4DefaultOnly(config.Peers[selected->engine_index].AllowedIPs)) {
      for (net::IPPrefix& p : defaultIPv6BlockRoutes()) config.BlockRoutes.push_back(p);
    }
    config.PhysicalEndpoints = exitPhysicalEndpoints(relays);
    for (net::IPAddr& a : physicalTransportAddrs(tunnel_endpoints)) {
      config.PhysicalEndpoints.push_back(std::move(a));
    }
  }

  const Steady::time_point peers_done = Steady::now();

  // 9. Kill switch before the engine, unless it is being disarmed.
  bool fallback = false;
  {
    std::lock_guard lock(mu_);
    fallback = internetFallback_;
  }
  config.KillSwitch = cfg_.KillSwitch && !fallback && exit_ready;
  netguard::Policy old_policy;
  netguard::Policy new_policy;
  bool disarming = false;
  bool applied_before = false;
  if (cfg_.KillSwitch) {
    old_policy = guard_->Current();
    // Armed by the choice itself: an exit missing from this map (no session, a bad signature,
    // another role, an empty coordinator) blocks the internet rather than letting it out.
    new_policy = killSwitchPolicy(!choice.empty(), tunnel_endpoints, fallback, relays);
    disarming = old_policy.Enabled && !new_policy.Enabled;
    if ((old_policy.Enabled || new_policy.Enabled) && !disarming) {
      if (Error err = applyKillSwitchPolicy(new_policy); !err.ok()) {
        rollback();
        return err;
      }
      applied_before = true;
    }
  }

  const Steady::time_point ks_done = Steady::now();

  // 10. The data plane.
  if (Error err = engine_->Reconfigure(config); !err.ok()) {
    if (applied_before) {
      if (Error back = applyKillSwitchPolicy(old_policy); !back.ok()) {
        log_->Error("kill switch rollback after data-plane failure failed", {log::Err(back)});
      }
    }
    rollback();
    return err;
  }

  // 11. Disarming waits until the engine no longer routes everything through the exit.
  if (disarming) {
    if (Error err = applyKillSwitchPolicy(new_policy); !err.ok()) return err;
  }

  const Steady::time_point engine_done = Steady::now();

  // 12-13. Exit NAT and DNS upstreams.
  if (netmap.Self.Capabilities.Exit || netmap.Self.Role == types::kRoleExit) {
    enableExitNAT();
  } else {
    disableExitNAT();
  }
  updateDNSUpstreams(exit_ready);
  const Steady::time_point dns_done = Steady::now();

  // 14. Path bookkeeping.
  std::shared_ptr<magicsock::RelayBridge> bridge_now;
  std::vector<std::string> path_types(netmap.Peers.size());
  {
    std::lock_guard lock(mu_);
    for (const peerCandidate& c : candidates) {
      if (c.changed) {
        epSeen_[c.key] = c.epKey;
        links_.erase(c.key);
        ++linksGen_;
      }
      if (c.viaRelay) pathType_[c.key] = std::string(kPathRelay);
    }
    relaySpecs_ = relays;
    bridge_now = bridge_;
    for (size_t i = 0; i < netmap.Peers.size(); ++i) {
      auto it = pathType_.find(netmap.Peers[i].Key);
      if (it != pathType_.end()) path_types[i] = it->second;
    }
  }

  // 15. The bridge keeps every peer of the map, dropped ones included.
  if (bridge_now) {
    std::vector<types::Key> keys;
    keys.reserve(netmap.Peers.size());
    for (const types::Node& p : netmap.Peers) keys.push_back(p.Key);
    bridge_now->RetainPeers(keys);
  }

  // 16. The status record, rebuilt whole.
  daemon::Status status;
  status.State = std::string(kStateRunning);
  status.CoordURL = cfg_.CoordURL;
  status.Version = netmap.Version;
  status.Self = peerStatusFromNode(netmap.Self);
  status.SelectedExit = selected ? selected->name : std::string();
  status.KillSwitch = cfg_.KillSwitch && new_policy.Enabled;
  status.InternetFallback = fallback;
  status.DNS = effectiveDNS(exit_ready);
  status.Peers.reserve(netmap.Peers.size());
  for (size_t i = 0; i < netmap.Peers.size(); ++i) {
    const types::Node& peer = netmap.Peers[i];
    PeerStatus ps = peerStatusFromNode(peer);
    if (!path_types[i].empty()) ps.PathType = std::move(path_types[i]);
    if (exit_ready && peer.Role == types::kRoleExit && peer.Name == selected->name) {
      ps.PathType = std::string(kPathExit);
    }
    status.Peers.push_back(std::move(ps));
    if (auto client = exitClientStatus(netmap.Self.ID, peer)) {
      status.ExitClients.push_back(std::move(*client));
    }
  }
  status.ActiveExit = exit_ready ? selected->name : std::string();

  // 17. Exit traffic counts from when the routes moved to this exit.
  Time traffic_after{};
  bool verified = false;
  if (exit_ready) {
    if (old_routed && old_exit_key == selected->key) {
      traffic_after = old_traffic_after;
      verified = old_verified;
    } else {
      traffic_after = now;
    }
  }
  status.ExitTrafficVerified = verified;

  // 18. Commit. The replaced map is freed after mu_ is released: at 10,000 peers that takes
  // milliseconds every other task would wait for.
  types::Netmap replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(lastNetmap_, std::move(netmap));
    ++linksGen_;
    exitPeerKey_ = selected ? selected->key : types::Key{};
    exitRouted_ = exit_ready;
    exitTrafficAfter_ = traffic_after;
    state_ = std::string(kStateRunning);
    status_.edit() = std::move(status);
  }
  const types::Netmap& committed = lastNetmap_;
  memo_.version = committed.Version;
  memo_.peers = committed.Peers.size();
  memo_.own_id = own_id;
  memo_.verdicts = std::move(verdicts);
  memo_.index.clear();
  memo_.index.reserve(committed.Peers.size());
  for (size_t i = 0; i < committed.Peers.size(); ++i) {
    memo_.index.try_emplace(committed.Peers[i].Key, i);
  }

  // 19. Names; a peer that failed its checks never takes a name from one that passed.
  {
    std::vector<dns::ZonePeer> zone_peers;
    zone_peers.reserve(committed.Peers.size());
    for (size_t i = 0; i < committed.Peers.size(); ++i) {
      zone_peers.push_back(
          {.node = &committed.Peers[i], .checked = memo_.verdicts[i].drop.empty()});
    }
    zone_->Rebuild(committed.Self, zone_peers);
  }

  // 20. Probing.
  refreshPaths(committed.Peers);

  // 21. The last-known-good copy, only when the version grew. Encoding and writing a large map
  // costs about as much as parsing it, so the writer does it on its own thread, from its own
  // copy of the map committed by then (taken under applyMu_).
  if (committed.Version > old_version) {
    if (!lkgWriter_) {
      lkgWriter_ = std::make_unique<cachedNetmapWriter>(
          [this] {
            std::lock_guard apply(applyMu_);
            return lastNetmap_;
          },
          [dir = cfg_.StateDir, url = cfg_.CoordURL, priv = priv_, role = cfg_.Role](
              const types::Netmap& m) { return saveCachedNetmap(dir, url, priv, role, m); },
          log_);
    }
    lkgWriter_->MarkGrown();
  }

  const Steady::time_point done = Steady::now();
  log_->Debug("netmap applied", {{"version", committed.Version},
                                 {"peers", committed.Peers.size()},
                                 {"prepare", peers_done - started},
                                 {"killSwitch", ks_done - peers_done},
                                 {"engine", engine_done - ks_done},
                                 {"natDNS", dns_done - engine_done},
                                 {"commit", done - dns_done},
                                 {"total", done - started}});

  // 22. Rotate away from a relay the map no longer lists.
  if (rotation_needed) {
    std::shared_ptr<magicsock::RelayBridge> b;
    std::shared_ptr<relay::Client> c;
    {
      std::lock_guard lock(mu_);
      if (bridge_ == noted_bridge) {
        b = bridge_;
        c = relayClient_;
        clearBridgeLocked();
      }
    }
    if (b || c) {
      closeRelayResources(b, c);
      log_->Info("relay no longer advertised; rotating after netmap commit");
      if (run_ctx && !relays.empty()) ensureRelay(*run_ctx, relays);
      return true;
    }
  }
  return false;
}

void Daemon::flushCachedNetmap() {
  cachedNetmapWriter* writer = nullptr;
  {
    std::lock_guard apply(applyMu_);
    writer = lkgWriter_.get();
  }
  // Waited for without applyMu_, which the writer takes for its copy; once made, the writer
  // lives as long as the daemon.
  if (writer) writer->Flush();
}

void Daemon::enableExitNAT() {
  std::lock_guard lock(natMu_);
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
  std::lock_guard lock(natMu_);
  if (!exitNAT_ || !natEnabled_) return;
  exitNAT_->Disable();
  natEnabled_ = false;
}

}  // namespace qv::daemon
