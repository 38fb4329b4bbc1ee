// The relay switch loop: every few seconds the engine's per-peer counters decide which peers
// try another direct candidate, which go over the relay and which return from it, and drive the
// exit's readiness checks.
#include "internal/daemon/daemon.h"
#include "internal/daemon/endpoint_order.h"
#include "internal/daemon/exit_ready.h"
#include "internal/daemon/ticker.h"
#include "internal/daemon/timing.h"
#include "internal/wgengine/stub_engine.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

namespace {

// Received bytes counted after since (any, when since is unset) and recently enough to show a
// live path.
bool recentProgress(Time progress, Time since, Time now) {
  // Progress counts only if set, later than since when since is set, and younger than
  // kRxProgressFresh.
  return progress != Time{} && (since == Time{} || progress > since) &&
         now - progress < kRxProgressFresh;
}

}  // namespace

size_t linkView::bucketOf(const types::Key& key) const {
  // Keys are random, but a multiply spreads any regularity over the high bits taken.
  const uint64_t raw = std::hash<types::Key>{}(key);
  // The mask picks a bucket only because index_.size() is a power of two, which Rebuild keeps.
  return static_cast<size_t>((raw * 0x9E3779B97F4A7C15ull) >> 32) & (index_.size() - 1);
}

void linkView::Rebuild(const std::vector<types::Node>& peers,
                       std::unordered_map<types::Key, peerLink>& links) {
  slots_.clear();
  seen_.clear();
  slots_.reserve(peers.size());
  seen_.reserve(peers.size());
  // A power of two of at least 16 and at least twice the peer count: 20 peers give 16, 32, then
  // 64. The index stays at most half full, so every probe meets a free bucket and ends.
  size_t buckets = 16;
  while (buckets < 2 * peers.size()) buckets *= 2;
  index_.assign(buckets, kEmpty);
  sameKey_.assign(peers.size(), kEmpty);
  std::vector<uint32_t> last(peers.size(), kEmpty);  // per first slot: its key's latest slot
  for (size_t i = 0; i < peers.size(); ++i) {
    const types::Node& peer = peers[i];
    // links[] creates a missing link; pointers into the unordered_map survive later insertions and
    // die only on erase, which forgetLink pairs with a linksGen bump.
    slots_.push_back({&links[peer.Key], static_cast<int64_t>(probeCandidateCount(peer.Endpoints)),
                      !peer.Endpoints.empty()});
    seen_.push_back({peer.Key, {}});
    // Linear probing by key. A key seen before is not given a second bucket: its new slot is
    // appended to that key's sameKey_ chain, with last holding the chain's tail. Peers A, B, A
    // give index entries for slots 0 and 1, and sameKey_[0] = 2.
    for (size_t b = bucketOf(peer.Key);; b = (b + 1) & (index_.size() - 1)) {
      const uint32_t first = index_[b];
      if (first == kEmpty) {
        index_[b] = static_cast<uint32_t>(i);
        last[i] = static_cast<uint32_t>(i);
        break;
      }
      if (seen_[first].key == peer.Key) {
        sameKey_[last[first]] = static_cast<uint32_t>(i);
        last[first] = static_cast<uint32_t>(i);
        break;
      }
    }
  }
}

void linkView::Match(const wgengine::PeerStatMap& stats) {
  // Cleared first so a peer missing from stats reads zeros rather than the previous pass's
  // counters.
  for (keyed& k : seen_) k.stat = counters{};
  // Also avoids probing an index that no Rebuild has sized yet.
  if (slots_.empty()) return;
  for (const auto& [key, stat] : stats) {
    for (size_t b = bucketOf(key);; b = (b + 1) & (index_.size() - 1)) {
      uint32_t i = index_[b];
      if (i == kEmpty) break;
      // Another key in this bucket: keep probing; a free bucket means the key is not in the view.
      if (seen_[i].key != key) continue;
      // Every slot of a key repeated in the map gets the same counters.
      for (; i != kEmpty; i = sameKey_[i]) {
        seen_[i].stat = {stat.LatestHandshake, stat.RxBytes, stat.TxBytes};
      }
      break;
    }
  }
}

void relayLinks::forgetLink(const types::Key& key) {
  links.erase(key);
  ++linksGen;
}

void relayLinks::syncLinkOrder(const std::vector<types::Node>& peers) {
  // The size check also rebuilds when the peer count differs from the view, so at(i) stays in
  // range for every peer the caller walks.
  if (linkOrderGen != linksGen || linkOrder.size() != peers.size()) {
    linkOrder.Rebuild(peers, links);
    linkOrderGen = linksGen;
  }
}

// Holds mu_ for the whole pass. Updates each peer's traffic accounting, then decides at most one
// move per peer: back to direct, to another direct candidate, or onto the relay; the moved peers'
// names are returned for logging.
relayTransitions Daemon::checkRelayTransitions(const wgengine::PeerStatMap& stats, Time now) {
  relayTransitions out;
  qv::MutexLock lock(mu_);
  // Self counts as an exit by its configured role, the map's role for it, or its exit capability.
  const bool self_is_exit = cfg_.Role == types::kRoleExit ||
                            lastNetmap_.Self.Role == types::kRoleExit ||
                            lastNetmap_.Self.Capabilities.Exit;
  const bool have_bridge = relay_.bridge != nullptr;

  const std::vector<types::Node>& peers = lastNetmap_.Peers;
  relay_.syncLinkOrder(peers);
  relay_.linkOrder.Match(stats);

  const bool have_exit = !exit_.exitPeerKey.IsZero();
  for (size_t i = 0; i < peers.size(); ++i) {
    const linkView::slot& slot = relay_.linkOrder.at(i);
    const types::Key& key = relay_.linkOrder.key(i);
    // Statistics come from the engine unchecked: a missing peer reads as all zeros and counters
    // going back only restart the accounting.
    const linkView::counters& stat = relay_.linkOrder.stat(i);
    const int64_t rx = stat.rx;
    const int64_t tx = stat.tx;
    peerLink& link = *slot.link;

    // Any change of rx, even a drop from a counter reset, ends the unanswered-send accounting;
    // only growth counts as progress.
    const int64_t prev_rx = link.lastRx;
    if (rx != prev_rx) {
      if (rx > prev_rx) link.rxProgress = now;
      link.unansweredTx = 0;
      link.txDemandSince = Time{};
    }
    link.lastRx = rx;

    const int64_t prev_tx = link.lastTx;
    // On the first pass, or when tx went back, the accounting restarts from zero.
    if (!link.haveLastTx || tx < prev_tx) {
      link.unansweredTx = 0;
      link.txDemandSince = Time{};
    }
    // Sent bytes with nothing received add up while the window that began at txDemandSince is
    // open; growth after kTxDemandWindow starts a new window holding only that growth.
    if (tx > prev_tx && rx == prev_rx) {
      const int64_t grown = tx - prev_tx;
      if (link.txDemandSince != Time{} && now - link.txDemandSince <= kTxDemandWindow) {
        link.unansweredTx += grown;
      } else {
        link.txDemandSince = now;
        link.unansweredTx = grown;
      }
    }
    link.lastTx = tx;
    link.haveLastTx = true;

    // Accounting above still runs for these peers, but they never switch.
    if (cfg_.ForceRelay || !slot.endpoints) continue;
    const bool is_exit = have_exit && key == exit_.exitPeerKey;

    // A relayed peer goes back to direct only if healthy after relaySince and on the relay longer
    // than kDirectRetryAfter.
    if (link.relayed) {
      const bool healthy = handshakeIsFresh(stat.handshake, now, link.relaySince) ||
                           recentProgress(link.rxProgress, link.relaySince, now);
      // The exit stays where it proved itself, and an exit node keeps its clients' paths.
      if (healthy && !self_is_exit && !is_exit && link.relaySince != Time{} &&
          now - link.relaySince > kDirectRetryAfter) {
        link.relayed = false;
        link.directSince = now;
        link.rxProgress = Time{};
        out.retriedDirect.push_back(peers[i].Name);
      }
      continue;
    }

    // The first pass seen for a direct peer starts its attempt clock and is not judged.
    if (link.directSince == Time{}) {
      link.directSince = now;
      continue;
    }
    // A handshake counts until a probe of the path goes unanswered after it.
    const bool handshake_holds =
        handshakeIsFresh(stat.handshake, now, link.directSince) &&
        (link.probeUnanswered == Time{} || stat.handshake > link.probeUnanswered);
    const bool healthy = handshake_holds ||
                         recentProgress(link.rxProgress, link.directSince, now) ||
                         recentProgress(link.probeAnswered, link.directSince, now);
    if (healthy) continue;
    const Duration tried = now - link.directSince;
    // An unhealthy direct path is left alone until it has been tried for more than kRotateAfter.
    if (tried <= kRotateAfter) continue;

    const int64_t n = slot.candidates;
    // With a relay available, each other candidate is tried once (n - 1 rotations) before
    // relaying; without one, rotation never stops. With n = 3, two rotations, then the relay once
    // tried exceeds kRelayAfter, counted from the last rotation since each rotation resets
    // directSince.
    const bool may_rotate = !have_bridge || link.candidateAttempts < n - 1;
    if (n >= 2 && may_rotate) {
      link.candidateIndex = (link.candidateIndex + 1) % n;
      ++link.candidateAttempts;
      link.directSince = now;
      link.rxProgress = Time{};
      // The peer's path, when it has one, is told it lost its direct path.
      if (auto path = pathBook_.paths.find(key); path != pathBook_.paths.end() && path->second) {
        path->second->LoseDirect();
      }
      // The exit's handshakes before the switch no longer count for its readiness.
      if (is_exit) exit_.exitHandshakeAfter = now;
      out.retriedDirect.push_back(peers[i].Name);
    } else if (have_bridge && tried > kRelayAfter) {
      link.relayed = true;
      link.relaySince = now;
      link.rxProgress = Time{};
      if (is_exit) exit_.exitHandshakeAfter = now;
      out.toRelay.push_back(peers[i].Name);
    }
  }
  return out;
}

void Daemon::relaySwitchLoop(const Context& ctx) {
  // Without per-peer statistics the loop returns at once and no peer ever switches.
  auto* reporter = engine_->Capabilities().PeerStats;
  if (reporter == nullptr) {
    log_->Debug("relay fallback: engine has no stats reporter; auto-switch disabled");
    return;
  }
  runTicker(ctx, *cfg_.clock, kRelaySwitchInterval, [&] { relaySwitchPass(*reporter); });
}

void Daemon::relaySwitchPass(wgengine::PeerStatsReporter& reporter) {
  Clock& clock = *cfg_.clock;
  auto stats = reporter.PeerStats();
  // A failed read is recorded as data-plane trouble and skips the pass; a successful one clears
  // it.
  if (!stats.ok()) {
    recordDataPlaneHealth(stats.error());
    return;
  }
  recordDataPlaneHealth(Error());
  // checkRelayTransitions takes mu_ itself, so it is called without the lock.
  const relayTransitions moved = checkRelayTransitions(*stats, clock.Now());

  const Time now = clock.Now();
  if (silentExitCheck silent = checkSilentExitPathFailure(now); silent.fired) {
    log_->Warn("selected exit path stopped receiving; rebuilding WireGuard socket",
               {{"exit", silent.exit}});
    recoverSilentExitPath(now);
    // A silent exit path is rebuilt and the rest of the pass, including its logs and map
    // re-application, is skipped.
    return;
  }
  const exitRouteCheck route = checkExitRouteTransition(*stats, now);
  const bool verified = updateExitTrafficVerification(now);

  if (!moved.toRelay.empty()) {
    log_->Info("relay fallback: no traffic on direct path, routing peers over the relay",
               {{"peers", wgengine::GoList(moved.toRelay)}});
  }
  if (!moved.retriedDirect.empty()) {
    log_->Info("direct path retry: trying another candidate or upgrading from relay",
               {{"peers", wgengine::GoList(moved.retriedDirect)}});
  }
  if (route.changed) {
    if (route.ready) {
      log_->Info("exit handshake ready; enabling full-tunnel routes", {{"exit", route.exit}});
    } else {
      log_->Warn("exit handshake stale; restoring direct egress", {{"exit", route.exit}});
    }
  }
  if (verified) {
    log_->Info("exit traffic verified from encrypted receive progress",
               {{"exit", committedExit().name}});
  }
  // The map is re-applied only when a peer moved or the exit's routing changed.
  if (!moved.toRelay.empty() || !moved.retriedDirect.empty() || route.changed) {
    reapplyNetmap();
  }
}

}  // namespace qv::daemon
