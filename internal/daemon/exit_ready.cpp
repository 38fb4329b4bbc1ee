/*
 * Decides whether a peer's latest handshake is recent enough to show that its tunnel works, and
 * gathers in one snapshot what the exit readiness check needs: whether the engine gates exit
 * routes on a handshake, the peer statistics, and the committed exit's key, routing flag and
 * handshake threshold. The snapshot stops early, leaving later fields at their defaults, when the
 * engine has no gate or no statistics.
 */
#include "internal/daemon/exit_ready.h"

#include "internal/daemon/daemon.h"
#include "internal/daemon/netmap_plan.h"
#include "internal/daemon/timing.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

bool handshakeIsFresh(const wgengine::PeerStat& stat, Time now, Time after) {
  return handshakeIsFresh(stat.LatestHandshake, now, after);
}

bool handshakeIsFresh(Time latest, Time now, Time after) {
  // A zero time means no handshake ever completed. With a threshold, a handshake counts only if it
  // ends after after less kHandshakeSlack, so one from just before the threshold still passes.
  if (latest == Time{}) return false;
  if (now - latest > kHandshakeFresh) return false;
  if (after == Time{}) return true;
  return latest + kHandshakeSlack > after;
}

bool Daemon::exitReadyForPeer(Time now, const types::Key& key) {
  return exitReadyFor(readExitReadiness(), now, key);
}

exitReadiness Daemon::readExitReadiness() {
  exitReadiness r;
  auto* gater = engine_->Capabilities().ExitHandshakeGate;
  r.gated = gater != nullptr && gater->RequiresExitHandshake();
  if (!r.gated) return r;
  auto* reporter = engine_->Capabilities().PeerStats;
  r.reporter = reporter != nullptr;
  if (!r.reporter) return r;
  // The statistics are read before mu_ is taken, so the engine call does not run under the
  // daemon's lock.
  auto stats = reporter->PeerStats();
  qv::MutexLock lock(mu_);
  // Without statistics the routing of the committed exit stays as it is.
  r.statsRead = stats.ok();
  if (r.statsRead) r.stats = std::move(*stats);
  r.committed = exit_.exitPeerKey;
  r.routed = exit_.exitRouted;
  r.handshakeAfter = exit_.exitHandshakeAfter;
  return r;
}

}  // namespace qv::daemon
