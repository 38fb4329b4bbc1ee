// The user's exit and internet-fallback commands. Each runs whole under the apply lock, so the
// choice in memory, the map applied with it and the file in the state directory always agree.
#include "internal/daemon/daemon.h"
#include "internal/daemon/peer_status.h"
#include "internal/daemon/state_dir.h"
#include "platform/base/mutex.h"
#include "platform/base/quote.h"

namespace qv::daemon {
namespace {

// How long a command waited for the apply lock and how long it took, at DEBUG: a command that
// waits behind another application shows it here.
class commandTiming {
 public:
  commandTiming(log::Logger& log, std::string_view command) : log_(log), command_(command) {}
  void Locked() { locked_ = Steady::now(); }
  ~commandTiming() {
    const Steady::time_point end = Steady::now();
    log_.Debug("exit command done",
               {{"command", command_}, {"lockWait", locked_ - start_}, {"total", end - start_}});
  }

 private:
  using Steady = std::chrono::steady_clock;
  log::Logger& log_;
  std::string_view command_;
  Steady::time_point start_ = Steady::now();
  Steady::time_point locked_ = start_;
};

}  // namespace

Error Daemon::SetExit(std::string_view name) {
  commandTiming timing(*log_, "SetExit");
  qv::UniqueLock apply(applyMu_);
  timing.Locked();
  const types::Netmap& netmap = appliedNetmapLocked();
  const bool found = std::any_of(netmap.Peers.begin(), netmap.Peers.end(),
                                 [&](const types::Node& p) { return peerMatches(p, name); });
  if (!found) {
    return Error::New("no exit node matching " + Quote(name) + " (use `quorvalen exit list`)");
  }
  std::string old;
  {
    qv::MutexLock lock(mu_);
    old = std::exchange(exit_.preferredExit, std::string(name));
  }
  auto rotated = reapplyCommittedLocked();
  if (!rotated.ok()) {
    qv::MutexLock lock(mu_);
    exit_.preferredExit = std::move(old);
    return rotated.error();
  }
  if (Error err = savePreferredExit(cfg_.StateDir, name); !err.ok()) {
    log_->Warn("persist preferred exit failed", {log::Err(err)});
  }
  apply.unlock();
  if (*rotated) reapplyNetmap();
  return {};
}

Error Daemon::ClearExit() {
  commandTiming timing(*log_, "ClearExit");
  qv::UniqueLock apply(applyMu_);
  timing.Locked();
  if (Error err = savePreferredExit(cfg_.StateDir, ""); !err.ok()) {
    return Wrap(err, "persist direct egress preference");
  }
  std::string old;
  {
    qv::MutexLock lock(mu_);
    old = std::exchange(exit_.preferredExit, std::string());
  }
  if (appliedNetmapLocked().Version == 0) {
    // No map yet, but the switch may be armed from the stored choice: going direct disarms it.
    if (cfg_.KillSwitch && guard_->Current().Enabled) (void)updateKillSwitchLocked(false, {});
    return {};
  }
  auto rotated = reapplyCommittedLocked();
  if (!rotated.ok()) {
    {
      qv::MutexLock lock(mu_);
      exit_.preferredExit = old;
    }
    if (Error err = savePreferredExit(cfg_.StateDir, old); !err.ok()) {
      log_->Error("restore preferred exit after failed clear", {log::Err(err)});
    }
    return rotated.error();
  }
  apply.unlock();
  if (*rotated) reapplyNetmap();
  return {};
}

Error Daemon::SetInternetFallback(bool enabled) {
  commandTiming timing(*log_, "SetInternetFallback");
  qv::UniqueLock apply(applyMu_);
  timing.Locked();
  bool old = false;
  bool chosen = false;
  const bool mapless = appliedNetmapLocked().Version == 0;
  {
    qv::MutexLock lock(mu_);
    old = std::exchange(exit_.internetFallback, enabled);
    chosen = !exit_.preferredExit.empty();
    // Before the first map the record shows the stored choice; keep it current.
    if (mapless) status_.edit().InternetFallback = enabled;
  }
  bool rotated = false;
  if (mapless) {
    // No map yet: the switch armed from the stored choice follows the fallback at once.
    if (cfg_.KillSwitch && guard_->Current().Enabled != (chosen && !enabled)) {
      (void)updateKillSwitchLocked(chosen, {});
    }
  } else {
    auto r = reapplyCommittedLocked();
    if (!r.ok()) {
      qv::MutexLock lock(mu_);
      exit_.internetFallback = old;
      return r.error();
    }
    rotated = *r;
  }
  if (Error err = saveInternetFallback(cfg_.StateDir, enabled); !err.ok()) {
    log_->Warn("persist internet fallback failed", {log::Err(err)});
  }
  apply.unlock();
  if (rotated) reapplyNetmap();
  return {};
}

}  // namespace qv::daemon
