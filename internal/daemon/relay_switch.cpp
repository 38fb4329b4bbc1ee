// The relay switch loop: every few seconds the engine's per-peer counters decide which peers
// try another direct candidate, which go over the relay and which return from it, and drive the
// exit's readiness checks.
#include "internal/daemon/daemon.h"
#include "internal/daemon/endpoint_order.h"
#include "internal/daemon/exit_ready.h"
#include "internal/daemon/ticker.h"
#include "internal/daemon/timing.h"
#include "internal/wgengine/stub_engine.h"

namespace qv::daemon {

namespace {

// The time stored for key, or the zero time.
Time timeOf(const std::unordered_map<types::Key, Time>& m, const types::Key& key) {
  auto it = m.find(key);
  return it == m.end() ? Time{} : it->second;
}

// Received bytes counted after since (any, when since is unset) and recently enough to show a
// live path.
bool recentProgress(Time progress, Time since, Time now) {
  return progress != Time{} && (since == Time{} || progress > since) &&
         now - progress < kRxProgressFresh;
}

}  // namespace

relayTransitions Daemon::checkRelayTransitions(const wgengine::PeerStatMap& stats, Time now) {
  relayTransitions out;
  std::lock_guard lock(mu_);
  const bool self_is_exit = cfg_.Role == types::kRoleExit ||
                            lastNetmap_.Self.Role == types::kRoleExit ||
                            lastNetmap_.Self.Capabilities.Exit;
  const bool have_bridge = bridge_ != nullptr;
  static const wgengine::PeerStat kNoStats{};

  for (const types::Node& peer : lastNetmap_.Peers) {
    const types::Key& key = peer.Key;
    auto st = stats.find(key);
    // Statistics come from the engine unchecked: a missing peer reads as all zeros and counters
    // going back only restart the accounting.
    const wgengine::PeerStat& stat = st == stats.end() ? kNoStats : st->second;
    const int64_t rx = stat.RxBytes;
    const int64_t tx = stat.TxBytes;

    int64_t& last_rx = lastRx_[key];
    const int64_t prev_rx = last_rx;
    if (rx != prev_rx) {
      if (rx > prev_rx) rxProgress_[key] = now;
      unansweredTx_.erase(key);
      txDemandSince_.erase(key);
    }
    last_rx = rx;

    auto [last_tx, first_tx] = lastTx_.try_emplace(key, 0);
    const int64_t prev_tx = last_tx->second;
    if (first_tx || tx < prev_tx) {
      unansweredTx_.erase(key);
      txDemandSince_.erase(key);
    }
    if (tx > prev_tx && rx == prev_rx) {
      const int64_t grown = tx - prev_tx;
      auto [since, fresh] = txDemandSince_.try_emplace(key, now);
      if (!fresh && since->second != Time{} && now - since->second <= kTxDemandWindow) {
        unansweredTx_[key] += grown;
      } else {
        since->second = now;
        unansweredTx_[key] = grown;
      }
    }
    last_tx->second = tx;

    if (cfg_.ForceRelay || peer.Endpoints.empty()) continue;
    const bool is_exit = !exitPeerKey_.IsZero() && key == exitPeerKey_;

    auto relayed = relayed_.find(key);
    if (relayed != relayed_.end() && relayed->second) {
      const Time relay_since = timeOf(relaySince_, key);
      const bool healthy = handshakeIsFresh(stat, now, relay_since) ||
                           recentProgress(timeOf(rxProgress_, key), relay_since, now);
      // The exit stays where it proved itself, and an exit node keeps its clients' paths.
      if (healthy && !self_is_exit && !is_exit && relay_since != Time{} &&
          now - relay_since > kDirectRetryAfter) {
        relayed->second = false;
        directSince_[key] = now;
        rxProgress_.erase(key);
        out.retriedDirect.push_back(peer.Name);
      }
      continue;
    }

    auto direct = directSince_.find(key);
    if (direct == directSince_.end() || direct->second == Time{}) {
      directSince_[key] = now;
      continue;
    }
    const Time direct_since = direct->second;
    const bool healthy = handshakeIsFresh(stat, now, direct_since) ||
                         recentProgress(timeOf(rxProgress_, key), direct_since, now);
    if (healthy) continue;
    const Duration tried = now - direct_since;
    if (tried <= kRotateAfter) continue;

    const int64_t n = static_cast<int64_t>(probeCandidateEndpoints(peer.Endpoints).size());
    int64_t& attempts = candidateAttempts_[key];
    const bool may_rotate = !have_bridge || attempts < n - 1;
    if (n >= 2 && may_rotate) {
      int64_t& index = candidateIndex_[key];
      index = (index + 1) % n;
      ++attempts;
      direct->second = now;
      rxProgress_.erase(key);
      if (auto path = paths_.find(key); path != paths_.end() && path->second) {
        path->second->LoseDirect();
      }
      if (is_exit) exitHandshakeAfter_ = now;
      out.retriedDirect.push_back(peer.Name);
    } else if (have_bridge && tried > kRelayAfter) {
      relayed_[key] = true;
      relaySince_[key] = now;
      rxProgress_.erase(key);
      if (is_exit) exitHandshakeAfter_ = now;
      out.toRelay.push_back(peer.Name);
    }
  }
  return out;
}

void Daemon::relaySwitchLoop(const Context& ctx) {
  auto* reporter = dynamic_cast<wgengine::PeerStatsReporter*>(engine_.get());
  if (reporter == nullptr) {
    log_->Debug("relay fallback: engine has no stats reporter; auto-switch disabled");
    return;
  }
  runTicker(ctx, *cfg_.clock, kRelaySwitchInterval, [&] { relaySwitchPass(*reporter); });
}

void Daemon::relaySwitchPass(wgengine::PeerStatsReporter& reporter) {
  Clock& clock = *cfg_.clock;
  auto stats = reporter.PeerStats();
  if (!stats.ok()) {
    recordDataPlaneHealth(stats.error());
    return;
  }
  recordDataPlaneHealth(Error());
  const relayTransitions moved = checkRelayTransitions(*stats, clock.Now());

  const Time now = clock.Now();
  if (silentExitCheck silent = checkSilentExitPathFailure(now); silent.fired) {
    log_->Warn("selected exit path stopped receiving; rebuilding WireGuard socket",
               {{"exit", silent.exit}});
    recoverSilentExitPath(now);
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
  if (!moved.toRelay.empty() || !moved.retriedDirect.empty() || route.changed) {
    reapplyNetmap();
  }
}

}  // namespace qv::daemon
