/*
 * Implements the log-only engine: each call takes mu_ before touching the up flag, the stored
 * configuration or the statistics map. Up, Down and Reconfigure log what they were told and return
 * an empty Error. Reconfigure keeps a full copy of the config so Peers can list its keys later,
 * and PeerStats hands back a copy of a map that nothing fills. Calls need no order: Up and Down
 * may repeat, and Reconfigure works before Up.
 */
#include "internal/wgengine/stub_engine.h"

#include <utility>

namespace qv::wgengine {

// A null logger is replaced with the discard logger, so log_ is never null and every method can
// dereference it unconditionally.
StubEngine::StubEngine(std::shared_ptr<log::Logger> logger)
    : log_(logger ? std::move(logger) : log::Logger::Discard()) {}

std::unique_ptr<StubEngine> NewStub(std::shared_ptr<log::Logger> logger) {
  return std::make_unique<StubEngine>(std::move(logger));
}

Error StubEngine::Up() {
  qv::MutexLock lock(mu_);
  up_ = true;
  log_->Info(
      "wg stub: interface up without a tunnel device; build the engine with the real data plane "
      "in for one");
  return Error();
}

Error StubEngine::Down() {
  qv::MutexLock lock(mu_);
  up_ = false;
  log_->Info("wg stub: interface down");
  return Error();
}

// Close is just Down, so closing after Up leaves up() false and logs the same "interface down"
// line.
Error StubEngine::Close() { return Down(); }

Error StubEngine::Reconfigure(const Config& cfg) {
  qv::MutexLock lock(mu_);
  cfg_ = cfg;
  log_->Info("wg stub: reconfigured", {{"addresses", GoList(cfg_.Addresses)},
                                       {"listenPort", cfg_.ListenPort},
                                       {"peers", cfg_.Peers.size()},
                                       {"directRoutes", cfg_.DirectRoutes.size()},
                                       {"blockRoutes", cfg_.BlockRoutes.size()}});
  // The check skips the per-peer loop and its GoList formatting entirely when debug output would
  // be dropped anyway.
  if (log_->Enabled(log::Level::kDebug)) {
    for (const auto& p : cfg_.Peers) {
      log_->Debug("wg stub: peer", {{"key", p.PublicKey.ShortString()},
                                    {"allowedIPs", GoList(p.AllowedIPs)},
                                    {"endpoints", GoList(p.Endpoints)}});
    }
  }
  return Error();
}

std::vector<Key> StubEngine::Peers() {
  qv::MutexLock lock(mu_);
  std::vector<Key> keys;
  keys.reserve(cfg_.Peers.size());
  for (const auto& p : cfg_.Peers) keys.push_back(p.PublicKey);
  return keys;
}

Result<PeerStatMap> StubEngine::PeerStats() {
  qv::MutexLock lock(mu_);
  // Returns a copy taken under the lock, so callers never share the guarded map.
  return PeerStatMap(stats_);
}

bool StubEngine::up() const {
  qv::MutexLock lock(mu_);
  return up_;
}

}  // namespace qv::wgengine
