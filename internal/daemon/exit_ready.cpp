#include "internal/daemon/exit_ready.h"

#include "internal/daemon/daemon.h"
#include "internal/daemon/timing.h"

namespace qv::daemon {

bool handshakeIsFresh(const wgengine::PeerStat& stat, Time now, Time after) {
  return handshakeIsFresh(stat.LatestHandshake, now, after);
}

bool handshakeIsFresh(Time latest, Time now, Time after) {
  if (latest == Time{}) return false;
  if (now - latest > kHandshakeFresh) return false;
  if (after == Time{}) return true;
  return latest + kHandshakeSlack > after;
}

bool Daemon::exitReadyForPeer(Time now, const types::Key& key) {
  auto* gater = engine_->Capabilities().ExitHandshakeGate;
  if (gater == nullptr || !gater->RequiresExitHandshake()) return true;
  auto* reporter = engine_->Capabilities().PeerStats;
  if (reporter == nullptr) return false;
  auto stats = reporter->PeerStats();
  std::lock_guard lock(mu_);
  // Without statistics the routing of the committed exit stays as it is.
  if (!stats.ok()) return key == exitPeerKey_ && exitRouted_;
  const Time after = key == exitPeerKey_ ? exitHandshakeAfter_ : Time{};
  auto it = stats->find(key);
  return it != stats->end() && handshakeIsFresh(it->second, now, after);
}

}  // namespace qv::daemon
