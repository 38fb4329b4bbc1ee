/*
 * Turns a received network map plus a copied snapshot of daemon state into a plan, and applies
 * nothing itself. planNetmap first runs the version guard and returns early when the map is
 * refused. Otherwise judgePeers gives each peer a verdict, reusing the committed verdict when
 * nothing relevant changed and running checkPeer side by side for the rest. The peer loop then
 * turns the surviving peers into engine entries and picks the exit, and planStatus builds the
 * status record from the finished plan. The endpoint-key helpers, exitReadyFor and
 * mapHasChosenExit are standalone rules that the daemon also calls directly.
 */
#include "internal/daemon/netmap_plan.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/daemon/endpoint_order.h"
#include "internal/daemon/exit_ready.h"
#include "internal/daemon/peer_status.h"
#include "internal/daemon/pq_session.h"
#include "internal/daemon/route_filter.h"
#include "internal/daemon/side_by_side.h"
#include "internal/daemon/timing.h"
#include "internal/daemon/underlay.h"
#include "internal/netguard/enforcer.h"
#include "internal/sign/verify.h"
#include "internal/wgengine/addresses.h"
#include "platform/base/bytes.h"

namespace qv::daemon {
namespace {

bool sameSession(const types::PQSession* a, const types::PQSession* b) {
  // Two null sessions count as the same; one null and one set count as different.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// The engine configuration's own part.
wgengine::Config ownConfig(const planSettings& s, const types::Netmap& netmap) {
  wgengine::Config config;
  config.PrivateKey = s.privateKey;
  config.ListenPort = s.listenPort;
  config.Addresses = meshAddrsAsPrefixes(netmap.Self.MeshIPs);
  if (s.manageResolv) {
    auto hp = net::SplitHostPort(s.dnsAddr);
    if (hp.ok()) {
      auto ip = net::ParseAddr(hp->first);
      if (ip.ok()) config.DNSServers.push_back(*ip);
    }
  }
  return config;
}

// The verdicts of the map's peers: the committed map's where neither the peer's record, its
// session nor its stored secret changed, else fresh checks.
std::vector<peerVerdict> judgePeers(const netmapInputs& in, const types::Netmap& netmap) {
  // Without a committed map or memo, empty defaults stand in, so the code below needs no null
  // checks.
  static const types::Netmap kNone;
  static const verdictMemo kNoMemo;
  const types::Netmap& old = in.old ? *in.old : kNone;
  const verdictMemo& memo = in.memo ? *in.memo : kNoMemo;
  const uint64_t old_version = old.Version;
  const pqSessionIndex sessions(netmap, in.ownID);
  // The guard found this very map already committed: every peer is its old self.
  const bool same_map = old_version != 0 && netmap.Version == old_version;
  // Every field must match the committed map and this node's post-quantum view of itself. If any
  // differs, no verdict is reused and every judged peer is checked fresh.
  const bool memo_valid = memo.version == old_version && memo.peers == old.Peers.size() &&
                          memo.verdicts.size() == old.Peers.size() && memo.own_id == in.ownID &&
                          old_version != 0 && samePQSelf(old.Self, netmap.Self);
  static const std::optional<pqSecretRecord> kNoSecret;
  const size_t n = netmap.Peers.size();
  std::vector<peerVerdict> verdicts(n);
  // Repeated and missing keys first, in map order: the first holder of a key keeps it.
  std::vector<size_t> judged;
  judged.reserve(n);
  {
    std::unordered_set<types::Key> seen_keys;
    seen_keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const types::Key& key = netmap.Peers[i].Key;
      // A zero key, this node's own key, or any repeat of a key is dropped before any check.
      // Example: keys A, B, A give indices 0 and 1 judged and index 2 dropped.
      if (key.IsZero() || key == in.settings.publicKey || !seen_keys.insert(key).second) {
        verdicts[i].drop = kDropDuplicateKey;
      } else {
        judged.push_back(i);
      }
    }
  }
  const auto session_of = [&](size_t i) { return sessions.For(netmap.Peers[i].ID); };
  const auto stored_of = [&](size_t i) -> const std::optional<pqSecretRecord>& {
    // When paths is shorter than the map, the missing peers get an empty secret.
    return i < in.paths.size() ? in.paths[i].secret : kNoSecret;
  };
  // The committed verdict, when neither the peer's record, its session nor its stored secret
  // changed.
  std::vector<char> reused(n, 0);
  const auto reuse = [&](size_t k) {
    const size_t i = judged[k];
    const types::Node& peer = netmap.Peers[i];
    std::optional<size_t> j;
    // For the very same map, index i is its own committed slot. Otherwise the key lookup finds the
    // peer even if it moved within the map.
    if (same_map) {
      j = i;
    } else if (auto it = memo.index.find(peer.Key); it != memo.index.end()) {
      j = it->second;
    }
    if (!j) return;
    const types::PQSession* session = session_of(i);
    const peerVerdict& ov = memo.verdicts[*j];
    // ov.session indexes the committed map's PQSessions, not the new map's.
    const types::PQSession* os = ov.session >= 0 ? &old.PQSessions[ov.session] : nullptr;
    // Only a verdict that was actually checked is reused. Unless the map is identical, both the
    // node record and its session must also be equal.
    if (!ov.checked || !(same_map || (old.Peers[*j] == peer && sameSession(os, session)))) return;
    const std::optional<pqSecretRecord>& stored = stored_of(i);
    // The stored secret matters only when this node initiated the session: the secret must be
    // absent on both sides or equal on both.
    const bool same_secret = !ov.own_initiator || (ov.secret.has_value() == stored.has_value() &&
                                                   (!ov.secret || *ov.secret == *stored));
    if (!same_secret) return;
    verdicts[i] = ov;
    // Recomputed against the new map's session array, because the same session can sit at another
    // position there.
    verdicts[i].session = session ? session - netmap.PQSessions.data() : -1;
    // Each task writes only its own index i. A vector<char> is used rather than vector<bool> so
    // that concurrent writes to neighbouring elements never share a byte.
    reused[i] = 1;
  };
  // Comparing thousands of peers' records, keys and sessions with the committed ones reads
  // megabytes; a few threads read them side by side.
  if (memo_valid) {
    // Below kPeersCompareSideBySide peers the comparison runs one peer at a time.
    RunSideBySide(judged.size(), judged.size() >= kPeersCompareSideBySide ? kPeerChecksAtOnce : 1,
                  reuse);
  }
  std::vector<size_t> fresh;
  // Collects the judged peers that were not reused, in map order.
  for (size_t i : judged) {
    if (!reused[i]) fresh.push_back(i);
  }
  // A check verifies a signature and decapsulates: a whole map's of them, as at start, take
  // seconds one after another at thousands of peers.
  RunSideBySide(fresh.size(), kPeerChecksAtOnce, [&](size_t k) {
    const size_t i = fresh[k];
    // Each task writes only verdicts[i] for its own i, so the results need no lock.
    verdicts[i] = checkPeer(in.settings, netmap, in.ownID, netmap.Peers[i], session_of(i),
                            stored_of(i));
  });
  return verdicts;
}

// The status record, rebuilt whole; path types other than the routed exit's are left to fill.
daemon::Status planStatus(const netmapInputs& in, const types::Netmap& netmap,
                          const netmapPlan& plan) {
  daemon::Status status;
  status.State = std::string(kStateRunning);
  status.CoordURL = in.settings.coordURL;
  status.Version = netmap.Version;
  status.Self = peerStatusFromNode(netmap.Self);
  status.SelectedExit = plan.exit ? plan.exit->name : std::string();
  status.KillSwitch = plan.killSwitch.configured && plan.killSwitch.enabled;
  status.InternetFallback = in.internetFallback;
  status.Peers.reserve(netmap.Peers.size());
  for (const types::Node& peer : netmap.Peers) {
    PeerStatus ps = peerStatusFromNode(peer);
    // plan.exit is dereferenced only under exitReady, which planNetmap sets only when an exit was
    // selected.
    if (plan.exitReady && peer.Role == types::kRoleExit && peer.Name == plan.exit->name) {
      ps.PathType = std::string(kPathExit);
    }
    status.Peers.push_back(std::move(ps));
    // Exit clients are listed from the peers' records, whatever verdict a peer got.
    if (auto client = exitClientStatus(netmap.Self.ID, peer)) {
      status.ExitClients.push_back(std::move(*client));
    }
  }
  status.ActiveExit = plan.exitReady ? plan.exit->name : std::string();
  return status;
}

}  // namespace

// Example: {"a","b"} gives "a\0b" and {"ab"} gives "ab", so the two differ. Both {} and {""} give
// the empty key.
std::string endpointsKey(std::span<const std::string> endpoints) {
  std::string out;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += endpoints[i];
  }
  return out;
}

// Walks the key, expecting a NUL before every entry but the first and then that entry's bytes, and
// requires nothing left over. Example: key "a\0b" with {"a","b"} ends at 3, which equals the size,
// so true; with {"a"} it ends at 1, so false. at never passes key.size(), so substr cannot throw.
bool sameEndpointsKey(std::string_view key, std::span<const std::string> endpoints) {
  size_t at = 0;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) {
      if (at >= key.size() || key[at] != '\0') return false;
      ++at;
    }
    if (key.substr(at, endpoints[i].size()) != endpoints[i]) return false;
    at += endpoints[i].size();
  }
  return at == key.size();
}

bool exitReadyFor(const exitReadiness& r, Time now, const types::Key& key) {
  // An ungated engine routes any exit at once.
  if (!r.gated) return true;
  if (!r.reporter) return false;
  // Without fresh statistics, only the committed exit that was already routed stays ready; any
  // other key waits.
  if (!r.statsRead) return key == r.committed && r.routed;
  // Only the committed exit's handshake must be newer than handshakeAfter; any other key is
  // measured from Time{}.
  const Time after = key == r.committed ? r.handshakeAfter : Time{};
  auto it = r.stats.find(key);
  return it != r.stats.end() && handshakeIsFresh(it->second, now, after);
}

std::vector<std::string> relaysInEffect(std::string_view relay_addr, const types::Netmap& netmap) {
  return relay_addr.empty() ? netmap.Relays : std::vector<std::string>{std::string(relay_addr)};
}

Error checkNetmapVersion(const types::Netmap& old, const types::Netmap& netmap, bool* rollback) {
  if (rollback) *rollback = false;
  // The committed map applied again in place is the same map.
  if (old.Version == 0 || &netmap == &old) return {};
  if (netmap.Version < old.Version) {
    if (rollback) *rollback = true;
    return Error::New(
        StrCat("netmap version rollback rejected: got ", netmap.Version, " after ", old.Version));
  }
  // Example: with 5 committed, version 4 is a rollback, and version 5 passes only if it equals the
  // committed map.
  if (netmap.Version == old.Version && !(netmap == old)) {
    return Error::New(StrCat("different netmaps claim the same version: version ", netmap.Version));
  }
  return {};
}

peerVerdict checkPeer(const planSettings& s, const types::Netmap& netmap, std::string_view own_id,
                      const types::Node& peer, const types::PQSession* session,
                      const std::optional<pqSecretRecord>& stored) {
  peerVerdict v;
  v.checked = true;
  v.session = session ? session - netmap.PQSessions.data() : -1;
  v.own_initiator = session != nullptr && session->InitiatorID == own_id;
  // The post-quantum code fetches the stored secret through this callback. Its copy in v.secret is
  // what judgePeers later compares to decide whether the verdict can be reused.
  pqKeyContext ctx{.require_pqc = s.requirePQC, .keys = s.pqKeys.get(), .stored = [&] {
                     v.secret = stored;
                     return v.secret;
                   }};
  const pqPSK psk = pqPresharedKeyFor(own_id, netmap.Self, peer, session, ctx);
  // Failing checks stop at the first one in this order: post-quantum session, authority signature,
  // post-quantum signatures. psk is set only when it is usable.
  if (!psk.usable) {
    v.drop = kDropPQ;
    return v;
  }
  v.psk = psk.key;
  if (s.verifyKey) {
    const ByteView key(*s.verifyKey);
    // A route signature is checked only when one is present. An absent one is tolerated and
    // recorded as routes_unsigned.
    const bool route_sig_fails =
        !peer.RouteSig.empty() && !sign::VerifyRoutes(key, peer.RouteSig, peer);
    if (route_sig_fails || !sign::Verify(key, peer.Sig, peer)) {
      v.drop = kDropSignature;
      return v;
    }
    v.routes_unsigned = peer.RouteSig.empty();
  }
  if (s.verifyPQKey) {
    const ByteView key(*s.verifyPQKey);
    // Under a post-quantum authority key, both signatures are always verified, even when
    // PQRouteSig is empty.
    if (!sign::VerifyPQ(key, peer.PQSig, peer) ||
        !sign::VerifyRoutesPQ(key, peer.PQRouteSig, peer)) {
      v.drop = kDropPQSignature;
      return v;
    }
  }
  return v;
}

bool mapHasChosenExit(const types::Netmap& netmap, std::string_view choice) {
  return std::any_of(netmap.Peers.begin(), netmap.Peers.end(), [&](const types::Node& p) {
    return p.Role == types::kRoleExit && peerMatches(p, choice);
  });
}

netmapPlan planNetmap(const netmapInputs& in, const types::Netmap& netmap, Time now) {
  static const types::Netmap kNone;
  const types::Netmap& old = in.old ? *in.old : kNone;
  const planSettings& s = in.settings;
  netmapPlan plan;

  // Before anything changes.
  plan.refused = checkNetmapVersion(old, netmap, &plan.rollback);
  // A refused plan carries only refused and rollback; config, peers and status stay empty.
  if (!plan.refused.ok()) return plan;
  // Reported once per version: when pqKeyWarnedVersion already equals this map's version, no
  // warning is raised.
  plan.warnForeignPQKeys = s.pqKeys && netmap.Version != in.pqKeyWarnedVersion &&
                           selfListsOtherPQKeys(netmap.Self, *s.pqKeys);
  plan.relays = relaysInEffect(s.relayAddr, netmap);
  plan.verdicts = judgePeers(in, netmap);
  plan.config = ownConfig(s, netmap);

  // The peers.
  static const peerPathInput kNoPath;
  wgengine::Config& config = plan.config;
  config.Peers.reserve(netmap.Peers.size());
  plan.peers.reserve(netmap.Peers.size());
  std::optional<plannedExit>& selected = plan.exit;
  const sameNATOrder same_nat_first(netmap.Self.Endpoints);
  for (size_t i = 0; i < netmap.Peers.size(); ++i) {
    const types::Node& peer = netmap.Peers[i];
    const peerVerdict& v = plan.verdicts[i];
    // A dropped peer gets a warning but no engine entry, so engine indices drift from map indices.
    // plan.peers records the map index of each engine entry.
    if (!v.drop.empty()) {
      plan.warnings.push_back({.message = v.drop, .peer = i, .endpoint = {}});
      continue;
    }
    const peerPathInput& st = i < in.paths.size() ? in.paths[i] : kNoPath;
    // The kill switch leaves out what pf cannot name; said once per advertised set.
    if (s.killSwitch && st.changed) {
      for (const net::AddrPort& ep : parseAddrPorts(peer.Endpoints)) {
        if (netguard::Expressible(ep)) continue;
        plan.warnings.push_back(
            {.message = "kill switch: leaving out an endpoint the packet filter cannot express",
             .peer = i,
             .endpoint = ep.String()});
      }
    }

    // Endpoint order: same NAT, then the rotation candidate, then a confirmed direct path.
    std::vector<std::string> ordered = same_nat_first(peer.Endpoints);
    // Each step reorders the list from the previous one, so the confirmed endpoint ends up with
    // the highest priority.
    ordered = preferCandidateEndpoint(ordered, st.candidateIndex);
    ordered = preferConfirmedEndpoint(ordered, st.confirmed);

    std::vector<net::IPPrefix> allowed = wgengine::ParseAllowedIPs(peer.AllowedIPs);
    // Without a route signature, only the peer's own mesh addresses are kept, plus the default
    // routes for an exit.
    if (v.routes_unsigned) {
      allowed = peer.Role == types::kRoleExit ? keepMeshAndDefaults(allowed, peer.MeshIPs)
                                              : keepMeshOnly(allowed, peer.MeshIPs);
    }
    // Only the selected exit, once ready, may carry default routes; the last match wins.
    if (peer.Role == types::kRoleExit && peerMatches(peer, in.choice)) {
      // A later match replaces an earlier ready exit. The earlier exit's default routes are
      // removed from its engine entry, which already holds them.
      if (selected && selected->ready) {
        wgengine::Peer& earlier = config.Peers[selected->engineIndex];
        earlier.AllowedIPs = stripDefaultRoutes(earlier.AllowedIPs);
      }
      const bool ready = exitReadyFor(in.exit, now, peer.Key);
      selected = plannedExit{.name = peer.Name,
                             .key = peer.Key,
                             .endpoints = ordered,
                             .ready = ready,
                             .engineIndex = config.Peers.size()};
      if (!ready) allowed = stripDefaultRoutes(allowed);
    } else {
      allowed = stripDefaultRoutes(allowed);
    }
    // Applied after the exit rules, so a subnet router's claims beyond its own mesh addresses are
    // dropped unless routes are accepted.
    if (peer.Role == types::kRoleSubnetRouter && !s.acceptRoutes) {
      allowed = keepMeshOnly(allowed, peer.MeshIPs);
    }

    plan.peers.push_back({.index = i, .changed = st.changed, .relayed = st.relayed});
    config.Peers.push_back(wgengine::Peer{.PublicKey = peer.Key,
                                          .PresharedKey = v.psk,
                                          .Endpoints = std::move(ordered),
                                          .AllowedIPs = std::move(allowed),
                                          .Keepalive = kPeerKeepaliveSeconds});
  }
  plan.exitReady = selected && selected->ready;

  // Full-tunnel extras, only while the exit is ready.
  if (plan.exitReady) {
    if (s.splitTunnel) {
      config.DirectRoutes = s.splitTunnel->DirectPrefixes();
      config.BlockRoutes = s.splitTunnel->BlockPrefixes();
    }
    // When the exit carries only the IPv4 default route, IPv6 is blocked so that it does not leave
    // beside the tunnel.
    if (hasIPv4DefaultOnly(config.Peers[selected->engineIndex].AllowedIPs)) {
      for (net::IPPrefix& p : defaultIPv6BlockRoutes()) config.BlockRoutes.push_back(p);
    }
  }

  // Armed by the choice itself: an exit missing from this map (no session, a bad signature,
  // another role, an empty coordinator) blocks the internet rather than letting it out.
  plan.killSwitch = {.configured = s.killSwitch,
                     .armed = !in.choice.empty(),
                     .fallback = in.internetFallback,
                     .enabled = s.killSwitch && !in.choice.empty() && !in.internetFallback};
  // The engine's flag needs a ready exit, while the policy's enabled flag does not. A chosen exit
  // that is missing from the map therefore blocks through the enforcer alone.
  config.KillSwitch = s.killSwitch && !in.internetFallback && plan.exitReady;

  plan.exitNAT = netmap.Self.Capabilities.Exit || netmap.Self.Role == types::kRoleExit;

  // Exit traffic counts from when the routes moved to this exit.
  bool verified = false;
  if (plan.exitReady) {
    // The same routed exit keeps its start time and verified flag; a new one starts counting now.
    if (in.oldRouted && in.oldExitKey == selected->key) {
      plan.exitTrafficAfter = in.oldTrafficAfter;
      verified = in.oldVerified;
    } else {
      plan.exitTrafficAfter = now;
    }
  }
  plan.status = planStatus(in, netmap, plan);
  // Set after planStatus, which leaves this field unset.
  plan.status.ExitTrafficVerified = verified;

  // Names; a peer that failed its checks never takes a name from one that passed.
  plan.zoneChecked.reserve(netmap.Peers.size());
  for (const peerVerdict& v : plan.verdicts) plan.zoneChecked.push_back(v.drop.empty());

  // Re-applying the committed version does not save again; only a higher version does.
  plan.saveLastKnownGood = netmap.Version > old.Version;
  return plan;
}

}  // namespace qv::daemon
