/*
 * Provides in-memory doubles for the daemon's engine, kill-switch enforcer and exit NAT, plus a
 * LeakChecker that watches the engine and enforcer through their observers. Each fake records its
 * calls under its own mutex and takes scripted failures from front-first queues. Fakes may share
 * one CallLog, which gives a single order of calls across components. Observers are copied out
 * under the fake's lock and called after it is released, so a callback such as LeakChecker's can
 * take its own lock without nesting inside the fake's. A LeakChecker holds references to the
 * engine and enforcer, so it must be destroyed before either of them.
 */
#include "test/support/daemon_fakes.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/base/bytes.h"

namespace qv::testsupport {

// Entries are kept in arrival order. Calls from several threads are ordered by whichever takes the
// mutex first.
void CallLog::Add(std::string entry) {
  qv::MutexLock lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> CallLog::Entries() const {
  qv::MutexLock lock(mu_);
  return entries_;
}

// This is a plain prefix test, so "engine." matches "engine.Up" but not "leak: engine changed
// after Clear".
std::vector<std::string> CallLog::EntriesWith(std::string_view prefix) const {
  qv::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const std::string& e : entries_) {
    if (std::string_view(e).starts_with(prefix)) out.push_back(e);
  }
  return out;
}

void CallLog::Clear() {
  qv::MutexLock lock(mu_);
  entries_.clear();
}

// FakeEngine.

FakeEngine::FakeEngine(uint32_t caps, std::shared_ptr<CallLog> log)
    : caps_(caps), log_(std::move(log)) {}

// Shared entry step for the scripted operations. The call is logged and counted before any failure
// is looked up, so failed calls still show in calls() and the log. A queue that has been scripted
// and then drained behaves the same as one never scripted: the call succeeds.
Error FakeEngine::enter(const std::string& op) {
  if (log_) log_->Add("engine." + op);
  qv::MutexLock lock(mu_);
  ++calls_[op];
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.empty()) return {};
  Error err = std::move(it->second.front());
  it->second.pop_front();
  return err;
}

// Close is logged and counted under "Down", because it goes through Down's entry step.
Error FakeEngine::Close() { return Down(); }

Error FakeEngine::Down() {
  // A scripted failure returns before up_ is touched, so a failed Down leaves the engine up.
  if (Error err = enter("Down"); !err.ok()) return err;
  qv::MutexLock lock(mu_);
  up_ = false;
  return {};
}

// Reads the last recorded configuration, which may be one the engine refused, because Reconfigure
// records every call.
std::vector<wgengine::Key> FakeEngine::Peers() {
  qv::MutexLock lock(mu_);
  std::vector<wgengine::Key> out;
  if (!reconfigures_.empty()) {
    for (const wgengine::Peer& p : reconfigures_.back().Peers) out.push_back(p.PublicKey);
  }
  return out;
}

Error FakeEngine::Reconfigure(const wgengine::Config& cfg) {
  // The observer is copied under the lock and called outside it, so an observer may call back into
  // the fake without deadlocking.
  std::function<void(const wgengine::Config&, Phase)> observer;
  {
    qv::MutexLock lock(mu_);
    observer = reconfigureObserver_;
  }
  if (observer) observer(cfg, Phase::kStart);
  // The scripted result is decided before the gate, but the configuration is recorded whether or
  // not it fails.
  Error err = enter("Reconfigure");
  {
    qv::UniqueLock lock(mu_);
    reconfigures_.push_back(cfg);
    // held_ counts callers parked at the gate, and notify_all wakes WaitReconfigureHeld. The same
    // condition variable also wakes other parked callers, which recheck hold_ and wait again.
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return !hold_; });
    --held_;
  }
  // The end phase follows the scripted result: kAccepted when err is ok, kRefused otherwise.
  if (observer) observer(cfg, err.ok() ? Phase::kAccepted : Phase::kRefused);
  return err;
}

void FakeEngine::SetReconfigureObserver(std::function<void(const wgengine::Config&, Phase)> fn) {
  qv::MutexLock lock(mu_);
  reconfigureObserver_ = std::move(fn);
}

Error FakeEngine::Up() {
  if (Error err = enter("Up"); !err.ok()) return err;
  qv::MutexLock lock(mu_);
  up_ = true;
  return {};
}

wgengine::EngineCapabilities FakeEngine::Capabilities() {
  // Each capability pointer is this object converted to that interface's base. Bits outside the
  // set leave the field at its default.
  auto has = [&](uint32_t bit) { return (caps_ & bit) != 0; };
  wgengine::EngineCapabilities c;
  if (has(kCapPublicEndpoint)) c.PublicEndpoint = this;
  if (has(kCapProber)) c.Prober = this;
  if (has(kCapPreparer)) c.Preparer = this;
  if (has(kCapPeerStats)) c.PeerStats = this;
  if (has(kCapNetworkRecovery)) c.NetworkRecovery = this;
  if (has(kCapExitHandshakeGate)) c.ExitHandshakeGate = this;
  if (has(kCapInterfaceName)) c.InterfaceName = this;
  if (has(kCapDataPlaneRecovery)) c.DataPlaneRecovery = this;
  return c;
}

Result<net::AddrPort> FakeEngine::DiscoverPublicEndpoint(const Context&, std::string_view) {
  if (Error err = enter("DiscoverPublicEndpoint"); !err.ok()) return err;
  qv::MutexLock lock(mu_);
  return publicEndpoint_;
}

// Probes bypass the entry step, so FailNext and calls() do not see them. The endpoint is recorded
// before the reply is chosen, so every probe counts in probes(). An unscripted endpoint gets the
// default ProbeReply, which is kSilence.
Error FakeEngine::ProbeEndpoint(const Context& ctx, const net::AddrPort& endpoint) {
  ProbeReply reply;
  {
    qv::MutexLock lock(mu_);
    probes_.push_back(endpoint);
    auto it = probeReplies_.find(endpoint);
    if (it != probeReplies_.end()) reply = it->second;
  }
  if (log_) log_->Add("engine.ProbeEndpoint " + endpoint.String());
  switch (reply.kind) {
    case ProbeReply::Kind::kSuccess:
      // Returns whatever the context clock's Sleep returns for the scripted delay. With a
      // FakeClock it completes only once the test advances the clock.
      return ctx.clock().Sleep(ctx, reply.delay);
    case ProbeReply::Kind::kAddrNotAvail:
      return Error::FromErrno(EADDRNOTAVAIL, "probe " + endpoint.String());
    case ProbeReply::Kind::kSilence:
      break;
  }
  // Silence blocks until the context is done and then reports why it ended, for example a deadline
  // error.
  ctx.Wait();
  return ctx.Err();
}

Error FakeEngine::PrepareEndpointDiscovery(const wgengine::Config&) {
  return enter("PrepareEndpointDiscovery");
}

// Logged but not counted through the entry step. statsCalls_ counts every call, whether it was
// answered from the queue or from the standing map.
Result<wgengine::PeerStatMap> FakeEngine::PeerStats() {
  if (log_) log_->Add("engine.PeerStats");
  qv::MutexLock lock(mu_);
  ++statsCalls_;
  // An empty queue falls back to the standing map, which is an empty map until SetPeerStats is
  // called.
  if (stats_.empty()) return standingStats_;
  Result<wgengine::PeerStatMap> out = std::move(stats_.front());
  stats_.pop_front();
  return out;
}

Error FakeEngine::RecoverNetworkPath() { return enter("RecoverNetworkPath"); }

bool FakeEngine::RequiresExitHandshake() {
  qv::MutexLock lock(mu_);
  return requiresExitHandshake_;
}

std::string FakeEngine::InterfaceName() {
  qv::MutexLock lock(mu_);
  return ifname_;
}

bool FakeEngine::DataPlaneRecoveryEnabled() {
  qv::MutexLock lock(mu_);
  return dataPlaneRecoveryEnabled_;
}

Error FakeEngine::RecoverDataPlane() { return enter("RecoverDataPlane"); }

// Copies err n times onto op's queue. If n is zero or negative, nothing is added.
void FakeEngine::FailNext(std::string op, int n, Error err) {
  qv::MutexLock lock(mu_);
  auto& q = failures_[std::move(op)];
  for (int i = 0; i < n; ++i) q.push_back(err);
}

void FakeEngine::HoldReconfigure() {
  qv::MutexLock lock(mu_);
  hold_ = true;
}

// Releases every caller currently parked in Reconfigure, and later calls no longer stop at the
// gate.
void FakeEngine::ReleaseReconfigure() {
  qv::MutexLock lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

bool FakeEngine::WaitReconfigureHeld(size_t n, std::chrono::milliseconds limit) {
  qv::UniqueLock lock(mu_);
  // Returns true at once if held_ is already at least n, so n = 0 succeeds immediately once all
  // callers have left. Returns false if limit passes first.
  return cv_.wait_for(lock, limit, [&]() QV_REQUIRES(mu_) { return held_ >= n; });
}

void FakeEngine::QueuePeerStats(Result<wgengine::PeerStatMap> answer) {
  qv::MutexLock lock(mu_);
  stats_.push_back(std::move(answer));
}

void FakeEngine::SetPeerStats(wgengine::PeerStatMap stats) {
  qv::MutexLock lock(mu_);
  standingStats_ = std::move(stats);
}

void FakeEngine::SetProbeReply(const net::AddrPort& endpoint, ProbeReply reply) {
  qv::MutexLock lock(mu_);
  probeReplies_[endpoint] = reply;
}

void FakeEngine::SetInterfaceName(std::string name) {
  qv::MutexLock lock(mu_);
  ifname_ = std::move(name);
}

void FakeEngine::SetPublicEndpoint(Result<net::AddrPort> answer) {
  qv::MutexLock lock(mu_);
  publicEndpoint_ = std::move(answer);
}

void FakeEngine::SetRequiresExitHandshake(bool on) {
  qv::MutexLock lock(mu_);
  requiresExitHandshake_ = on;
}

void FakeEngine::SetDataPlaneRecoveryEnabled(bool on) {
  qv::MutexLock lock(mu_);
  dataPlaneRecoveryEnabled_ = on;
}

bool FakeEngine::up() const {
  qv::MutexLock lock(mu_);
  return up_;
}

int FakeEngine::calls(std::string_view op) const {
  qv::MutexLock lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<wgengine::Config> FakeEngine::reconfigures() const {
  qv::MutexLock lock(mu_);
  return reconfigures_;
}

std::vector<net::AddrPort> FakeEngine::probes() const {
  qv::MutexLock lock(mu_);
  return probes_;
}

int FakeEngine::peerStatsCalls() const {
  qv::MutexLock lock(mu_);
  return statsCalls_;
}

std::shared_ptr<FakeEngine> NewFakeEngine(uint32_t caps, std::shared_ptr<CallLog> log) {
  // Bits above kCapAll are masked off, so unknown bits cannot enable anything.
  return std::make_shared<FakeEngine>(caps & kCapAll, std::move(log));
}

// RecordingEnforcer.

Error RecordingEnforcer::Apply(const netguard::Policy& p) {
  // The log text only reports Enabled, so a test reading the log cannot tell apart two armed
  // policies.
  if (log_) log_->Add(p.Enabled ? "enforcer.Apply enabled" : "enforcer.Apply disabled");
  Error err;
  std::function<void(const netguard::Policy*, bool)> observer;
  {
    qv::MutexLock lock(mu_);
    // Every policy is kept in applied_, failed ones included. cur_ changes only when no failure is
    // queued, so a failed Apply leaves Current() as it was.
    applied_.push_back(p);
    if (!applyFailures_.empty()) {
      err = std::move(applyFailures_.front());
      applyFailures_.pop_front();
    } else {
      cur_ = p;
    }
    observer = observer_;
  }
  // Receives the address of the caller's policy, which is valid only for the duration of the call.
  if (observer) observer(&p, err.ok());
  return err;
}

Error RecordingEnforcer::Clear() {
  if (log_) log_->Add("enforcer.Clear");
  Error err;
  std::function<void(const netguard::Policy*, bool)> observer;
  {
    qv::MutexLock lock(mu_);
    // clears_ counts failed Clears too. Only a successful Clear resets cur_ to the default policy.
    ++clears_;
    if (!clearFailures_.empty()) {
      err = std::move(clearFailures_.front());
      clearFailures_.pop_front();
    } else {
      cur_ = {};
    }
    observer = observer_;
  }
  if (observer) observer(nullptr, err.ok());
  return err;
}

void RecordingEnforcer::SetObserver(std::function<void(const netguard::Policy*, bool ok)> fn) {
  qv::MutexLock lock(mu_);
  observer_ = std::move(fn);
}

netguard::Policy RecordingEnforcer::Current() {
  qv::MutexLock lock(mu_);
  // Counts reads, including the one a LeakChecker makes when it is constructed.
  ++currents_;
  return cur_;
}

void RecordingEnforcer::FailNextApply(int n, Error err) {
  qv::MutexLock lock(mu_);
  for (int i = 0; i < n; ++i) applyFailures_.push_back(err);
}

void RecordingEnforcer::FailNextClear(int n, Error err) {
  qv::MutexLock lock(mu_);
  for (int i = 0; i < n; ++i) clearFailures_.push_back(err);
}

std::vector<netguard::Policy> RecordingEnforcer::applied() const {
  qv::MutexLock lock(mu_);
  return applied_;
}

int RecordingEnforcer::clears() const {
  qv::MutexLock lock(mu_);
  return clears_;
}

int RecordingEnforcer::currents() const {
  qv::MutexLock lock(mu_);
  return currents_;
}

// RecordingNAT.

Error RecordingNAT::Enable(std::string_view meshCIDR, std::string_view tunnelInterface) {
  if (log_) log_->Add(StrCat("nat.Enable ", meshCIDR, " ", tunnelInterface));
  qv::MutexLock lock(mu_);
  // The counter and the interface are updated before the failure queue is consulted, so a failed
  // Enable still counts and still sets lastInterface().
  ++enables_;
  lastInterface_ = std::string(tunnelInterface);
  if (failures_.empty()) return {};
  Error err = std::move(failures_.front());
  failures_.pop_front();
  return err;
}

void RecordingNAT::Disable() {
  if (log_) log_->Add("nat.Disable");
  qv::MutexLock lock(mu_);
  ++disables_;
}

void RecordingNAT::FailNextEnable(int n, Error err) {
  qv::MutexLock lock(mu_);
  for (int i = 0; i < n; ++i) failures_.push_back(err);
}

int RecordingNAT::enables() const {
  qv::MutexLock lock(mu_);
  return enables_;
}

int RecordingNAT::disables() const {
  qv::MutexLock lock(mu_);
  return disables_;
}

std::string RecordingNAT::lastInterface() const {
  qv::MutexLock lock(mu_);
  return lastInterface_;
}

// LeakChecker.

LeakChecker::LeakChecker(FakeEngine& engine, RecordingEnforcer& enforcer,
                         std::shared_ptr<CallLog> log)
    : engine_(engine), enforcer_(enforcer), log_(std::move(log)) {
  // Starts from the enforcer's current policy, so a checker attached to an already armed enforcer
  // does not report the first change.
  policy_ = enforcer_.Current();
  // kStart checks a change before it takes effect, and kAccepted records it as in force. kRefused
  // is dropped, so effective_ keeps the last accepted configuration.
  engine_.SetReconfigureObserver([this](const wgengine::Config& cfg, FakeEngine::Phase phase) {
    if (phase == FakeEngine::Phase::kStart) {
      onReconfigure(cfg, false);
    } else if (phase == FakeEngine::Phase::kAccepted) {
      onReconfigure(cfg, true);
    }
  });
  enforcer_.SetObserver([this](const netguard::Policy* p, bool ok) { onPolicy(p, ok); });
}

// Unregisters both observers so no callback reaches this object after it is gone.
LeakChecker::~LeakChecker() {
  engine_.SetReconfigureObserver(nullptr);
  enforcer_.SetObserver(nullptr);
}

void LeakChecker::SetFallback(bool on) {
  qv::MutexLock lock(mu_);
  fallback_ = on;
}

void LeakChecker::SetExitEndpoints(std::vector<net::AddrPort> endpoints) {
  qv::MutexLock lock(mu_);
  exitEndpoints_ = std::move(endpoints);
}

std::vector<std::string> LeakChecker::Violations() const {
  qv::MutexLock lock(mu_);
  return violations_;
}

int LeakChecker::events() const {
  qv::MutexLock lock(mu_);
  return events_;
}

bool LeakChecker::routesAll(const wgengine::Config& cfg) const {
  if (cfg.KillSwitch) return true;
  if (fallback_) return false;
  for (const wgengine::Peer& p : cfg.Peers) {
    for (const net::IPPrefix& a : p.AllowedIPs) {
      if (a.Bits() == 0) return true;
    }
  }
  return false;
}

// Each violation goes to the call log first, so its position among the fake calls shows where the
// leak happened.
void LeakChecker::violation(std::string what) {
  if (log_) log_->Add("leak: " + what);
  violations_.push_back(std::move(what));
}

// ok = false at the start of a change, true once the engine accepted it; a refused change
// leaves the engine as it was.
void LeakChecker::onReconfigure(const wgengine::Config& cfg, bool accepted) {
  qv::MutexLock lock(mu_);
  // Checks run at the start against the policy currently in force, because that policy is what the
  // new configuration would run under. Only starts count as events, and an accepted change only
  // updates effective_.
  if (!accepted) {
    ++events_;
    if (cleared_) violation("engine changed after Clear");
    if (routesAll(cfg) && !policy_.Enabled) {
      violation(cfg.KillSwitch ? "kill-switch configuration under a disarmed policy"
                               : "default route without fallback under a disarmed policy");
    }
    return;
  }
  effective_ = cfg;
}

void LeakChecker::onPolicy(const netguard::Policy* p, bool ok) {
  qv::MutexLock lock(mu_);
  // Every enforcer callback counts, including failed Applies and failed Clears.
  ++events_;
  if (p == nullptr) {
    // A failed Clear changes nothing, because the enforcer kept its policy.
    if (ok) {
      cleared_ = true;
      policy_ = {};
    }
    return;
  }
  // Any Apply after a successful Clear is flagged, even one that fails.
  if (cleared_) violation("policy applied after Clear");
  // A failed Apply leaves the enforcer unchanged, so there is nothing more to judge.
  if (!ok) return;
  // A disarm is judged against the configuration the engine last accepted, not against
  // configurations still starting.
  if (!p->Enabled && routesAll(effective_)) {
    violation(effective_.KillSwitch ? "disarmed while the kill-switch configuration runs"
                                    : "disarmed while a default route runs without fallback");
  }
  if (p->Enabled) {
    // Each configured exit endpoint must appear in the armed policy's tunnel endpoints. With no
    // exit endpoints set, any armed policy passes this check.
    for (const net::AddrPort& ep : exitEndpoints_) {
      if (std::find(p->TunnelEndpoints.begin(), p->TunnelEndpoints.end(), ep) ==
          p->TunnelEndpoints.end()) {
        violation("armed policy without the exit endpoint " + ep.String());
      }
    }
  }
  policy_ = *p;
}

daemon::LegacyProber SilentLegacyProber() {
  // Ignores all of its arguments and never touches the path.
  return [](const Context&, magicsock::PeerPath&, Duration) -> Result<net::AddrPort> {
    return Error::New("silent prober: nothing sent");
  };
}

daemon::LegacyProber RecordingLegacyProber::Func() const {
  // The lambda captures the shared state by value, so every copy of Func writes to the same
  // record, and that record outlives this object.
  return
      [s = state_](const Context&, magicsock::PeerPath& path, Duration) -> Result<net::AddrPort> {
        // Candidates are read before taking the state's lock. The list is recorded on every call,
        // whether or not it answers.
        std::vector<net::AddrPort> candidates = path.Candidates();
        qv::MutexLock lock(s->mu);
        s->calls.push_back(candidates);
        // Answers only when the scripted endpoint is valid and among this path's candidates. The
        // path is confirmed direct on that endpoint, and the result of the confirmation is
        // ignored.
        if (s->answer.IsValid() && magicsock::containsAddrPort(candidates, s->answer)) {
          (void)path.ConfirmDirect(s->answer);
          return s->answer;
        }
        return Error::New("recording prober: no candidate answered");
      };
}

void RecordingLegacyProber::AnswerWith(net::AddrPort ep) {
  qv::MutexLock lock(state_->mu);
  state_->answer = ep;
}

std::vector<std::vector<net::AddrPort>> RecordingLegacyProber::calls() const {
  qv::MutexLock lock(state_->mu);
  return state_->calls;
}

}  // namespace qv::testsupport
