// Stand-ins for the pieces the daemon is handed (engine, kill switch) that record what the
// daemon asked of them, in order, and fail or stall on demand; and the daemon's test-only door
// to its guarded fields.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/exitstack/nat.h"
#include "internal/netguard/enforcer.h"
#include "internal/wgengine/engine.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::testsupport {

// One ordered record shared by every fake of a test, so the order of calls across components
// (enforcer before engine, say) can be checked. Entries read "engine.Up", "enforcer.Apply".
class CallLog {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  // Only the entries that begin with prefix ("engine.").
  std::vector<std::string> EntriesWith(std::string_view prefix) const;
  void Clear();

 private:
  mutable qv::Mutex mu_;
  std::vector<std::string> entries_;
};

// The optional engine capabilities; a fake made with a set lists exactly those interfaces in
// Capabilities(), as a real engine of that kind would.
enum EngineCapability : uint32_t {
  kCapPublicEndpoint = 1u << 0,     // PublicEndpointDiscoverer
  kCapProber = 1u << 1,             // EndpointProber
  kCapPreparer = 1u << 2,           // EndpointDiscoveryPreparer
  kCapPeerStats = 1u << 3,          // PeerStatsReporter
  kCapNetworkRecovery = 1u << 4,    // NetworkPathRecoverer
  kCapExitHandshakeGate = 1u << 5,  // ExitHandshakeGater
  kCapInterfaceName = 1u << 6,      // InterfaceNamer
  kCapDataPlaneRecovery = 1u << 7,  // DataPlaneRecoverer
  kCapNone = 0,
  kCapAll = (1u << 8) - 1,
};

// How the fake answers a probe of one endpoint.
struct ProbeReply {
  enum class Kind { kSuccess, kAddrNotAvail, kSilence };
  Kind kind = Kind::kSilence;
  Duration delay{};  // kSuccess: answered after this long on the context's clock
};

// An engine that keeps everything in memory. The core operations always exist; the daemon
// reaches the capabilities only when the fake was made with them (NewFakeEngine), a test
// through the methods directly.
class FakeEngine final : public wgengine::Engine,
                         public wgengine::PublicEndpointDiscoverer,
                         public wgengine::EndpointProber,
                         public wgengine::EndpointDiscoveryPreparer,
                         public wgengine::PeerStatsReporter,
                         public wgengine::NetworkPathRecoverer,
                         public wgengine::ExitHandshakeGater,
                         public wgengine::InterfaceNamer,
                         public wgengine::DataPlaneRecoverer {
 public:
  FakeEngine(uint32_t caps, std::shared_ptr<CallLog> log);

  // Operation names for FailNext and the call log: "Close", "Down", "Reconfigure", "Up",
  // "DiscoverPublicEndpoint", "PrepareEndpointDiscovery", "RecoverNetworkPath",
  // "RecoverDataPlane".
  Error Close() override;
  Error Down() override;
  std::vector<wgengine::Key> Peers() override;
  Error Reconfigure(const wgengine::Config& cfg) override;
  Error Up() override;
  // The interfaces of the set the fake was made with.
  wgengine::EngineCapabilities Capabilities() override;

  Result<net::AddrPort> DiscoverPublicEndpoint(const Context& ctx,
                                               std::string_view stun_server) override;
  Error ProbeEndpoint(const Context& ctx, const net::AddrPort& endpoint) override;
  Error PrepareEndpointDiscovery(const wgengine::Config& cfg) override;
  Result<wgengine::PeerStatMap> PeerStats() override;
  Error RecoverNetworkPath() override;
  bool RequiresExitHandshake() override;
  std::string InterfaceName() override;
  bool DataPlaneRecoveryEnabled() override;
  Error RecoverDataPlane() override;

  uint32_t capabilityBits() const { return caps_; }

  // Scripting.
  // The next n calls of op fail with err (the calls are still recorded).
  void FailNext(std::string op, int n, Error err);
  // While held, Reconfigure records its call, then waits until released.
  void HoldReconfigure();
  void ReleaseReconfigure();
  // Waits (real time, at most limit) until n Reconfigure calls are waiting at the gate.
  bool WaitReconfigureHeld(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // PeerStats answers from this queue, front first; an empty queue answers an empty map.
  void QueuePeerStats(Result<wgengine::PeerStatMap> answer);
  // The answer while the queue is empty, to every caller alike (the daemon reads statistics
  // from several places); an empty map until set.
  void SetPeerStats(wgengine::PeerStatMap stats);
  // Unscripted endpoints stay silent until the probe's context ends.
  void SetProbeReply(const net::AddrPort& endpoint, ProbeReply reply);
  void SetInterfaceName(std::string name);
  void SetPublicEndpoint(Result<net::AddrPort> answer);
  void SetRequiresExitHandshake(bool on);
  void SetDataPlaneRecoveryEnabled(bool on);

  // Called on the engine's calling thread as each Reconfigure starts and as it returns; a
  // refused change leaves the engine's configuration as it was. Null: none.
  enum class Phase { kStart, kAccepted, kRefused };
  void SetReconfigureObserver(std::function<void(const wgengine::Config&, Phase)> fn);

  // What happened.
  bool up() const;
  int calls(std::string_view op) const;
  std::vector<wgengine::Config> reconfigures() const;
  std::vector<net::AddrPort> probes() const;
  int peerStatsCalls() const;

 private:
  // Records op, and returns the scripted failure when one is due.
  Error enter(const std::string& op);

  const uint32_t caps_;
  const std::shared_ptr<CallLog> log_;

  mutable qv::Mutex mu_;
  qv::CondVar cv_;
  bool up_ QV_GUARDED_BY(mu_) = false;
  std::map<std::string, int, std::less<>> calls_ QV_GUARDED_BY(mu_);
  std::map<std::string, std::deque<Error>, std::less<>> failures_ QV_GUARDED_BY(mu_);
  bool hold_ QV_GUARDED_BY(mu_) = false;
  size_t held_ QV_GUARDED_BY(mu_) = 0;
  std::vector<wgengine::Config> reconfigures_ QV_GUARDED_BY(mu_);
  std::deque<Result<wgengine::PeerStatMap>> stats_ QV_GUARDED_BY(mu_);
  wgengine::PeerStatMap standingStats_ QV_GUARDED_BY(mu_);
  int statsCalls_ QV_GUARDED_BY(mu_) = 0;
  std::map<net::AddrPort, ProbeReply> probeReplies_ QV_GUARDED_BY(mu_);
  std::vector<net::AddrPort> probes_ QV_GUARDED_BY(mu_);
  std::string ifname_ QV_GUARDED_BY(mu_);
  Result<net::AddrPort> publicEndpoint_ QV_GUARDED_BY(mu_) =
      Error::New("fake engine: no public endpoint");
  bool requiresExitHandshake_ QV_GUARDED_BY(mu_) = false;
  bool dataPlaneRecoveryEnabled_ QV_GUARDED_BY(mu_) = true;
  std::function<void(const wgengine::Config&, Phase)> reconfigureObserver_ QV_GUARDED_BY(mu_);
};

// A fake with exactly the capabilities in caps (EngineCapability bits); log may be null.
std::shared_ptr<FakeEngine> NewFakeEngine(uint32_t caps, std::shared_ptr<CallLog> log = nullptr);

// A kill switch that keeps each applied policy, fails on demand and otherwise behaves like the
// real one: a failed Apply leaves the current policy as it was, Clear gives the zero policy.
class RecordingEnforcer final : public netguard::Enforcer {
 public:
  explicit RecordingEnforcer(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}

  Error Apply(const netguard::Policy& p) override;
  Error Clear() override;
  netguard::Policy Current() override;

  // The next n Apply (or Clear) calls fail with err.
  void FailNextApply(int n, Error err);
  void FailNextClear(int n, Error err);

  // Called after each Apply (with its policy) and Clear (with null) with whether it succeeded.
  void SetObserver(std::function<void(const netguard::Policy*, bool ok)> fn);

  // Every policy handed to Apply, failed ones included, in order.
  std::vector<netguard::Policy> applied() const;
  int clears() const;
  int currents() const;

 private:
  const std::shared_ptr<CallLog> log_;
  mutable qv::Mutex mu_;
  netguard::Policy cur_ QV_GUARDED_BY(mu_);
  std::vector<netguard::Policy> applied_ QV_GUARDED_BY(mu_);
  std::deque<Error> applyFailures_ QV_GUARDED_BY(mu_);
  std::deque<Error> clearFailures_ QV_GUARDED_BY(mu_);
  int clears_ QV_GUARDED_BY(mu_) = 0;
  int currents_ QV_GUARDED_BY(mu_) = 0;
  std::function<void(const netguard::Policy*, bool ok)> observer_ QV_GUARDED_BY(mu_);
};

// An exit NAT that records Enable and Disable on the call log ("nat.Enable 100.64.0.0/10 utun7",
// "nat.Disable") and fails Enable on demand.
class RecordingNAT final : public exitstack::NAT {
 public:
  explicit RecordingNAT(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}

  Error Enable(std::string_view meshCIDR, std::string_view tunnelInterface) override;
  void Disable() override;

  void FailNextEnable(int n, Error err);
  int enables() const;
  int disables() const;
  // The interface of the last Enable call, failed ones included.
  std::string lastInterface() const;

 private:
  const std::shared_ptr<CallLog> log_;
  mutable qv::Mutex mu_;
  std::deque<Error> failures_ QV_GUARDED_BY(mu_);
  int enables_ QV_GUARDED_BY(mu_) = 0;
  int disables_ QV_GUARDED_BY(mu_) = 0;
  std::string lastInterface_ QV_GUARDED_BY(mu_);
};

// Watches an engine and a kill switch as the daemon drives them and records every moment at
// which traffic could leave outside the tunnel: an engine change that routes everything into
// the tunnel (its kill-switch flag, or a default route while internet fallback is off) while
// the kill switch is disarmed; a disarm while such a configuration is still in force; an armed
// policy that does not let the selected exit's endpoints through; anything after Clear. Each
// violation is also added to the call log, so its place among the calls shows.
class LeakChecker {
 public:
  LeakChecker(FakeEngine& engine, RecordingEnforcer& enforcer, std::shared_ptr<CallLog> log);
  ~LeakChecker();
  LeakChecker(const LeakChecker&) = delete;
  LeakChecker& operator=(const LeakChecker&) = delete;

  // What the test has told the daemon: the fallback choice, and the exit endpoints every armed
  // policy must allow (empty: no exit selected).
  void SetFallback(bool on);
  void SetExitEndpoints(std::vector<net::AddrPort> endpoints);

  std::vector<std::string> Violations() const;
  // Engine changes and policy applies seen, for tests that check the checker saw the events.
  int events() const;

 private:
  void onReconfigure(const wgengine::Config& cfg, bool ok);
  void onPolicy(const netguard::Policy* policy, bool ok);
  void violation(std::string what) QV_REQUIRES(mu_);
  bool routesAll(const wgengine::Config& cfg) const QV_REQUIRES(mu_);

  FakeEngine& engine_;
  RecordingEnforcer& enforcer_;
  const std::shared_ptr<CallLog> log_;

  mutable qv::Mutex mu_;
  wgengine::Config effective_ QV_GUARDED_BY(mu_);  // the last configuration the engine accepted
  netguard::Policy policy_ QV_GUARDED_BY(mu_);     // the policy in force
  bool cleared_ QV_GUARDED_BY(mu_) = false;
  bool fallback_ QV_GUARDED_BY(mu_) = false;
  std::vector<net::AddrPort> exitEndpoints_ QV_GUARDED_BY(mu_);
  std::vector<std::string> violations_ QV_GUARDED_BY(mu_);
  int events_ QV_GUARDED_BY(mu_) = 0;
};

// The legacy prober for unit tests: it sends nothing, records each probed path's candidates and
// answers from a script (by default that no candidate replied). Copies of Func share the record.
// A legacy prober that sends nothing and answers at once that no candidate answered, for runs
// that apply maps with documentation or made-up endpoints (benchmarks) and keep no record.
daemon::LegacyProber SilentLegacyProber();

class RecordingLegacyProber {
 public:
  RecordingLegacyProber() : state_(std::make_shared<state>()) {}
  daemon::LegacyProber Func() const;
  // Every later probe answers with the path's candidate ep, when it has it.
  void AnswerWith(net::AddrPort ep);
  std::vector<std::vector<net::AddrPort>> calls() const;

 private:
  struct state {
    qv::Mutex mu;
    std::vector<std::vector<net::AddrPort>> calls QV_GUARDED_BY(mu);
    net::AddrPort answer QV_GUARDED_BY(mu);
  };
  std::shared_ptr<state> state_;
};

}  // namespace qv::testsupport

namespace qv::daemon {

// Tests' access to a daemon's private fields and methods. Take the field's lock (LockMu,
// LockApply, ...) around any access to a guarded field while other threads may run.
struct DaemonTestAccess {
  static qv::UniqueLock LockMu(Daemon& d) { return qv::UniqueLock(d.mu_); }
  static qv::UniqueLock LockApply(Daemon& d) { return qv::UniqueLock(d.applyMu_); }
  static qv::UniqueLock LockRelayDNS(Daemon& d) { return qv::UniqueLock(d.relayDNSMu_); }
  static qv::UniqueLock LockNAT(Daemon& d) { return qv::UniqueLock(d.natMu_); }

  // The status record, to read or change; the readers' shared copy is dropped either way.
  static Status& status(Daemon& d) QV_NO_THREAD_SAFETY_ANALYSIS { return d.status_.edit(); }

#define QV_DAEMON_FIELD(name) \
  static auto& name(Daemon& d) QV_NO_THREAD_SAFETY_ANALYSIS { return d.name##_; }
  QV_DAEMON_FIELD(cfg)
  QV_DAEMON_FIELD(memo)
  QV_DAEMON_FIELD(log)
  QV_DAEMON_FIELD(client)
  QV_DAEMON_FIELD(engine)
  QV_DAEMON_FIELD(stopping)
  QV_DAEMON_FIELD(state)
  QV_DAEMON_FIELD(nodeID)
  QV_DAEMON_FIELD(priv)
  QV_DAEMON_FIELD(machineIdentity)
  QV_DAEMON_FIELD(pqKeys)
  QV_DAEMON_FIELD(pqSecrets)
  QV_DAEMON_FIELD(saveSecrets)
  QV_DAEMON_FIELD(exit)
  QV_DAEMON_FIELD(locationRegion)
  // A test may change the map or the links through these (relay(d).links): the switch loop's
  // view of them is rebuilt.
  static auto& lastNetmap(Daemon& d) QV_NO_THREAD_SAFETY_ANALYSIS {
    d.relay_.linksChanged();
    return d.lastNetmap_;
  }
  QV_DAEMON_FIELD(bootstrapNetmap)
  QV_DAEMON_FIELD(endpoints)
  QV_DAEMON_FIELD(pathBook)
  QV_DAEMON_FIELD(guard)
  QV_DAEMON_FIELD(zone)
  QV_DAEMON_FIELD(dns)
  QV_DAEMON_FIELD(runCtx)
  static relayLinks& relay(Daemon& d) QV_NO_THREAD_SAFETY_ANALYSIS {
    d.relay_.linksChanged();
    return d.relay_;
  }
  QV_DAEMON_FIELD(controlRecovered)
  QV_DAEMON_FIELD(relayDNSCache)
  QV_DAEMON_FIELD(exitNAT)
  QV_DAEMON_FIELD(natEnabled)
  QV_DAEMON_FIELD(probes)
  QV_DAEMON_FIELD(relayLifeline)
#undef QV_DAEMON_FIELD
};

}  // namespace qv::daemon
