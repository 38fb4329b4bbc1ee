// The committed exit over time: when its routes may move to it or must come back, when its
// traffic counts as verified, when it has gone silent, and the recoveries of the data plane.
#include <algorithm>

#include "internal/daemon/daemon.h"
#include "internal/daemon/exit_ready.h"
#include "internal/daemon/timing.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

namespace {

// A zero key returns null at once, so an exit that was never committed matches no peer. The
// returned pointer points into map.Peers and is valid only while that map is unchanged.
const types::Node* findPeer(const types::Netmap& map, const types::Key& key) {
  if (key.IsZero()) return nullptr;
  auto it = std::find_if(map.Peers.begin(), map.Peers.end(),
                         [&](const types::Node& n) { return n.Key == key; });
  return it == map.Peers.end() ? nullptr : &*it;
}

}  // namespace

committedExitInfo Daemon::committedExit() const {
  qv::MutexLock lock(mu_);
  committedExitInfo out;
  // The exit the last application committed, not a fresh match of the choice: two exits may
  // answer to one name, and only the committed one carries the routes.
  if (const types::Node* exit = findPeer(lastNetmap_, exit_.exitPeerKey)) {
    out.found = true;
    out.name = exit->Name;
    out.endpoints = exit->Endpoints;
  }
  return out;
}

// Returns an empty result when the engine does not gate exit routes on a handshake, or when the
// committed exit is not in the last map. Otherwise ready means the statistics hold a fresh
// handshake later than the threshold, and changed means readiness differs from whether routes are
// on the exit now.
exitRouteCheck Daemon::checkExitRouteTransition(const wgengine::PeerStatMap& stats, Time now) {
  auto* gater = engine_->Capabilities().ExitHandshakeGate;
  if (gater == nullptr || !gater->RequiresExitHandshake()) return {};
  qv::MutexLock lock(mu_);
  const types::Node* exit = findPeer(lastNetmap_, exit_.exitPeerKey);
  if (exit == nullptr) return {};
  exitRouteCheck out;
  out.exit = exit->Name;
  auto it = stats.find(exit_.exitPeerKey);
  out.ready = it != stats.end() && handshakeIsFresh(it->second, now, exit_.exitHandshakeAfter);
  out.changed = out.ready != exit_.exitRouted;
  return out;
}

// Returns true only on the call where verification turns on. While the exit stays routed and
// verified, the early return keeps it verified. Once routes leave the exit, verified computes
// false and the status is cleared.
bool Daemon::updateExitTrafficVerification(Time now) {
  qv::MutexLock lock(mu_);
  if (exit_.exitRouted && status_.get().ExitTrafficVerified) return false;
  bool verified = false;
  if (exit_.exitRouted && !exit_.exitPeerKey.IsZero()) {
    auto it = relay_.links.find(exit_.exitPeerKey);
    const Time progress = it == relay_.links.end() ? Time{} : it->second.rxProgress;
    // Only encrypted bytes received after the routes moved to the exit prove it carries them.
    verified = progress != Time{} && progress > exit_.exitTrafficAfter &&
               now - progress < kRxProgressFresh;
  }
  const bool became = verified && !status_.get().ExitTrafficVerified;
  if (verified != status_.get().ExitTrafficVerified) status_.edit().ExitTrafficVerified = verified;
  return became;
}

// Fires only when both recoveries exist and data-plane recovery is enabled, the exit is routed,
// the holdoff since the last firing has passed, sending began between kSilentExitMin and
// kSilentExitMax ago, and at least kSilentExitBytes went unanswered.
silentExitCheck Daemon::checkSilentExitPathFailure(Time now) {
  auto* dataplane = engine_->Capabilities().DataPlaneRecovery;
  auto* network = engine_->Capabilities().NetworkRecovery;
  if (dataplane == nullptr || network == nullptr || !dataplane->DataPlaneRecoveryEnabled()) {
    return {};
  }
  qv::MutexLock lock(mu_);
  if (!exit_.exitRouted || exit_.exitPeerKey.IsZero()) return {};
  if (exit_.lastSilentPathRecovery != Time{} &&
      now - exit_.lastSilentPathRecovery < kSilentExitHoldoff) {
    return {};
  }
  auto link = relay_.links.find(exit_.exitPeerKey);
  if (link == relay_.links.end() || link->second.txDemandSince == Time{}) return {};
  const Duration window = now - link->second.txDemandSince;
  if (window < kSilentExitMin || window > kSilentExitMax) return {};
  if (link->second.unansweredTx < kSilentExitBytes) return {};

  silentExitCheck out;
  out.fired = true;
  const types::Node* exit = findPeer(lastNetmap_, exit_.exitPeerKey);
  // Falls back to the stored choice's text when the committed exit has left the map.
  out.exit = exit != nullptr ? exit->Name : exit_.preferredExit;
  // Records the firing and resets the link's counters, so the next firing needs a new window of
  // unanswered sends.
  exit_.lastSilentPathRecovery = now;
  link->second.unansweredTx = 0;
  link->second.txDemandSince = Time{};
  return out;
}

// Saves the exit's routing state, then marks it unrouted and unverified before re-applying the
// map. If that application fails, the saved values are put back and no socket rebuild is started.
void Daemon::recoverSilentExitPath(Time now) {
  Time old_after;
  bool old_verified = false;
  Time old_rx;
  types::Key exit;
  {
    qv::MutexLock lock(mu_);
    if (!exit_.exitRouted || lastNetmap_.Version == 0) return;
    exit = exit_.exitPeerKey;
    old_after = exit_.exitHandshakeAfter;
    old_verified = status_.get().ExitTrafficVerified;
    if (auto it = relay_.links.find(exit); it != relay_.links.end()) old_rx = it->second.rxProgress;
    exit_.exitRouted = false;
    // A handshake from before the rebuild proves nothing about the new socket.
    exit_.exitHandshakeAfter = now + kExitRecoveryThreshold;
    status_.edit().ExitTrafficVerified = false;
    if (auto it = relay_.links.find(exit); it != relay_.links.end()) it->second.rxProgress = Time{};
  }
  // The routes come off the exit before the socket is rebuilt, so nothing is sent into a tunnel
  // that is being torn down.
  if (Error err = applyCommittedNetmap(); !err.ok()) {
    {
      qv::MutexLock lock(mu_);
      exit_.exitRouted = true;
      exit_.exitHandshakeAfter = old_after;
      status_.edit().ExitTrafficVerified = old_verified;
      if (auto it = relay_.links.find(exit); it != relay_.links.end())
        it->second.rxProgress = old_rx;
    }
    log_->Error("silent exit recovery: failed to stage routes before socket rebuild",
                {log::Err(err)});
    return;
  }
  recoverNetworkPath(Error::New("selected exit sent traffic without encrypted replies"));
}

// Only every kDataPlaneFailuresPerRecovery-th consecutive failure goes on, and only after a map
// was applied. Demotion runs even when data-plane recovery is unavailable. A failed recovery
// returns without re-arming, and the next such failure tries again.
void Daemon::recordDataPlaneHealth(const Error& err) {
  bool recover = false;
  {
    qv::MutexLock lock(mu_);
    if (!exit_.noteDataPlaneHealth(err.ok())) return;
    recover = lastNetmap_.Version != 0;
  }
  if (!recover) return;
  demoteExitForInternetFallback(err);
  auto* dataplane = engine_->Capabilities().DataPlaneRecovery;
  if (dataplane == nullptr || !dataplane->DataPlaneRecoveryEnabled()) return;
  log_->Warn("data plane health checks failed; attempting automatic recovery",
             {{"failures", int64_t{kDataPlaneFailuresPerRecovery}}, log::Err(err)});
  if (Error rerr = dataplane->RecoverDataPlane(); !rerr.ok()) {
    log_->Error("automatic data plane recovery failed", {log::Err(rerr)});
    return;
  }
  rearmKillSwitch();
  log_->Info("automatic data plane recovery completed");
}

// Counts consecutive failures and reports true once the count reaches
// kDataPlaneFailuresPerRecovery, resetting it. With 3: fail, fail gives false, false, and the
// third gives true. Any success in between starts the count over.
bool exitTracking::noteDataPlaneHealth(bool ok) {
  if (ok) {
    dataPlaneFailures = 0;
    return false;
  }
  if (++dataPlaneFailures < kDataPlaneFailuresPerRecovery) return false;
  dataPlaneFailures = 0;
  return true;
}

// Does nothing before a map was applied or while another recovery is running. Once the flag is
// set, the guard below clears it on every return.
void Daemon::recoverNetworkPath(const Error& cause) {
  auto* network = engine_->Capabilities().NetworkRecovery;
  if (network == nullptr) return;
  {
    qv::MutexLock lock(mu_);
    if (exit_.networkRecoveryInProgress || lastNetmap_.Version == 0) return;
    exit_.networkRecoveryInProgress = true;
  }
  // Clears the in-progress flag under mu_ when the function leaves, whether the rebuild succeeds
  // or fails.
  struct inProgress {
    Daemon* d;
    ~inProgress() {
      qv::MutexLock lock(d->mu_);
      d->exit_.networkRecoveryInProgress = false;
    }
  } in_progress{this};

  demoteExitForInternetFallback(cause);
  log_->Warn("physical network changed; rebuilding WireGuard socket", {log::Err(cause)});
  if (Error err = network->RecoverNetworkPath(); !err.ok()) {
    log_->Error("network-path data plane recovery failed", {log::Err(err)});
    return;
  }
  rearmKillSwitch();
  log_->Info("network-path data plane recovery completed");
}

// Acts only with fallback on and routes on the exit. It moves the handshake threshold to now, so
// only a newer handshake routes the exit again, and clears the receive progress. An apply error is
// logged, and the exit stays demoted in memory.
void Daemon::demoteExitForInternetFallback(const Error& cause) {
  {
    qv::MutexLock lock(mu_);
    if (!exit_.internetFallback || !exit_.exitRouted) return;
    exit_.exitRouted = false;
    exit_.exitHandshakeAfter = cfg_.clock->Now();
    if (auto it = relay_.links.find(exit_.exitPeerKey); it != relay_.links.end())
      it->second.rxProgress = Time{};
  }
  log_->Warn("internet fallback: restoring direct egress after data-plane failure",
             {log::Err(cause)});
  if (Error err = applyCommittedNetmap(); !err.ok()) {
    log_->Error("internet fallback: direct-egress restore failed", {log::Err(err)});
  }
}

void Daemon::rearmKillSwitch() {
  // committedExit takes mu_ itself, so it is called before the lock below, not inside it.
  const committedExitInfo exit = committedExit();
  bool chosen = false;
  {
    qv::MutexLock lock(mu_);
    chosen = !exit_.preferredExit.empty();
  }
  // Armed by the choice, as in a map application, whether or not the exit is in the map. The
  // status follows inside, under the apply lock.
  (void)updateKillSwitch(chosen, exit.endpoints);
}

}  // namespace qv::daemon
