// The order of kill-switch and engine changes across an exit's whole life, on one call log, with
// a leak checker watching every change: arming before the engine routes through the exit,
// disarming only after it no longer does, and rollback when either side refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/daemon/apply_test_rig.h"
#include "test/fixtures/relay_server.h"

namespace qv::daemon {
namespace {

using applytest::Rig;
using ::testing::HasSubstr;
using testsupport::CallLog;
using testsupport::LeakChecker;
using testsupport::MakeMeshNode;
using testsupport::MeshNode;

// The engine changes and kill-switch calls since the last look.
std::vector<std::string> TakeOrder(CallLog& log) {
  // Only engine reconfigurations and enforcer calls are kept, and the log is cleared, so each step
  // sees just its own calls.
  std::vector<std::string> out;
  for (std::string& e : log.Entries()) {
    if (e == "engine.Reconfigure" || e.starts_with("enforcer.")) out.push_back(std::move(e));
  }
  log.Clear();
  return out;
}

bool HasDefaultRoute(const wgengine::Config& cfg) {
  for (const auto& p : cfg.Peers) {
    for (const auto& a : p.AllowedIPs) {
      if (a.Bits() == 0) return true;
    }
  }
  return false;
}

TEST(LeakChecker, ReportsEachKindOfLeak) {
  auto log = std::make_shared<CallLog>();
  auto engine = testsupport::NewFakeEngine(testsupport::kCapNone, log);
  testsupport::RecordingEnforcer guard(log);
  LeakChecker checker(*engine, guard, log);
  const net::AddrPort exit_ep = net::AddrPort::MustParse("198.51.100.7:41641");
  wgengine::Config full;
  full.Peers.emplace_back();
  full.Peers.back().AllowedIPs = {net::IPPrefix::MustParse("0.0.0.0/0")};
  netguard::Policy armed;
  armed.Enabled = true;
  armed.TunnelEndpoints = {exit_ep};
  netguard::Policy armed_elsewhere;
  armed_elsewhere.Enabled = true;

  // Trace of the count: a default route while disarmed is 1; the same under fallback adds none;
  // armed with the exit's endpoint adds none. Armed without it is 2, disarmed under the default
  // route is 3, and an engine change after Clear is 4.
  ASSERT_TRUE(engine->Reconfigure(full).ok());  // default route, disarmed
  ASSERT_EQ(checker.Violations().size(), 1u);
  checker.SetFallback(true);
  ASSERT_TRUE(engine->Reconfigure(full).ok());  // the same with fallback is allowed
  EXPECT_EQ(checker.Violations().size(), 1u);
  checker.SetFallback(false);
  checker.SetExitEndpoints({exit_ep});
  ASSERT_TRUE(guard.Apply(armed).ok());
  EXPECT_EQ(checker.Violations().size(), 1u);
  ASSERT_TRUE(guard.Apply(armed_elsewhere).ok());  // without the exit's endpoint
  EXPECT_EQ(checker.Violations().size(), 2u);
  ASSERT_TRUE(guard.Apply(netguard::Policy{}).ok());  // disarmed under the default route
  EXPECT_EQ(checker.Violations().size(), 3u);
  ASSERT_TRUE(guard.Clear().ok());
  ASSERT_TRUE(engine->Reconfigure({}).ok());
  EXPECT_EQ(checker.Violations().size(), 4u);
  EXPECT_THAT(checker.Violations().back(), HasSubstr("after Clear"));
}

struct Step {
  const char* name;
  std::function<Error()> act;
  // Matched as a prefix of the error message.
  std::string want_error;  // its beginning; empty: success
  std::vector<std::string> want_order;
  std::function<void()> check = {};
};

TEST(KillSwitchOrder, ExitLifecycle) {
  // v4 swaps relay_a for relay_b; the end checks that the node reached relay_b.
  auto relay_a = fixtures::RelayServer::Start("127.0.0.1:0", {});
  auto relay_b = fixtures::RelayServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(relay_a.ok() && relay_b.ok());
  Rig rig;
  LeakChecker checker(*rig.engine, *rig.guard, rig.log);
  auto run = WithCancel(Background());
  {
    auto lock = DaemonTestAccess::LockMu(*rig.d);
    // The run context is installed under mu_ and cancelled at the end.
    DaemonTestAccess::runCtx(*rig.d) = run.ctx;
  }
  // With this set, the exit's routes stay withheld until a handshake is reported.
  rig.engine->SetRequiresExitHandshake(true);

  MeshNode gw = MakeMeshNode("n-g", "gw", 3);
  gw.node.Role = "exit";
  gw.node.Endpoints = {"198.51.100.7:41641"};
  gw.node.AllowedIPs = {"0.0.0.0/0", "::/0", "100.64.0.4/32"};
  const MeshNode a = MakeMeshNode("n-a", "alpha", 1);
  types::Netmap v1 = rig.Map(1, {&a, &gw});
  v1.Relays = {(*relay_a)->Addr()};
  types::Netmap v2 = v1;
  v2.Version = 2;
  // v2 moves the exit's endpoint to .8, v3 differs from v2 only in version, and v4 changes the
  // relays.
  v2.Peers[1].Endpoints = {"198.51.100.8:41641"};
  types::Netmap v3 = v2;
  v3.Version = 3;
  types::Netmap v4 = v2;
  v4.Version = 4;
  v4.Relays = {(*relay_b)->Addr()};

  const auto ep7 = net::AddrPort::MustParse("198.51.100.7:41641");
  const auto ep8 = net::AddrPort::MustParse("198.51.100.8:41641");
  const std::string armed = "enforcer.Apply enabled";
  const std::string disarmed = "enforcer.Apply disabled";
  const std::string engine = "engine.Reconfigure";
  // One statistics read per application decides readiness; the kill switch's read of live
  // endpoints takes the next answer, an empty one unless more were queued.
  auto ready = [&] { rig.HandshakeNow(gw.node.Key); };
  netguard::Policy before_refusal;
  auto last_routes_all = [&](bool want) {
    EXPECT_EQ(HasDefaultRoute(rig.LastConfig()), want);
    // The config's kill-switch flag is expected only with full routes and fallback off.
    EXPECT_EQ(rig.LastConfig().KillSwitch, want && !rig.d->Status().InternetFallback);
  };

  const Step steps[] = {
      {"a map without an exit choice touches no policy",
       [&] { return rig.d->applyNetmap(v1); },
       "",
       {engine}},
      {"selecting arms before the engine, routes withheld until ready",
       [&] {
         // The checker learns the exit's endpoint first, so the armed policy is judged against it.
         checker.SetExitEndpoints({ep7});
         return rig.d->SetExit("gw");
       },
       "",
       {armed, engine},
       [&] { last_routes_all(false); }},
      {"ready: armed again, then the full tunnel",
       [&] {
         ready();
         return rig.d->applyNetmap(v1);
       },
       "",
       {armed, engine},
       [&] { last_routes_all(true); }},
      {"fallback on: the engine drops the kill-switch flag first, then the disarm",
       [&] {
         checker.SetFallback(true);
         ready();
         return rig.d->SetInternetFallback(true);
       },
       "",
       {engine, disarmed},
       [&] {
         EXPECT_TRUE(HasDefaultRoute(rig.LastConfig()));
         EXPECT_FALSE(rig.LastConfig().KillSwitch);
         EXPECT_FALSE(rig.d->Status().KillSwitch);
       }},
      {"fallback off: armed before the engine",
       [&] {
         checker.SetFallback(false);
         ready();
         return rig.d->SetInternetFallback(false);
       },
       "",
       {armed, engine},
       [&] { last_routes_all(true); }},
      {"a new map mid-exit: the moved endpoint is allowed before the engine uses it",
       [&] {
         checker.SetExitEndpoints({ep8});
         ready();
         return rig.d->applyNetmap(v2);
       },
       "",
       {armed, engine}},
      {"the engine refuses: the old policy goes back",
       [&] {
         // Kept so the rollback can be compared with it.
         before_refusal = rig.guard->Current();
         ready();
         rig.engine->FailNext("Reconfigure", 1, Error::New("utun: busy"));
         // The engine fails after the arm, so the old policy is applied again and version 2 stays
         // committed.
         return rig.d->applyNetmap(v3);
       },
       "utun: busy",
       {armed, engine, armed},
       [&] {
         EXPECT_EQ(rig.Committed().Version, 2u);
         EXPECT_EQ(rig.guard->applied().back(), before_refusal);
       }},
      {"the kill switch refuses before the engine: nothing else happens",
       [&] {
         ready();
         rig.guard->FailNextApply(1, Error::New("pfctl: no"));
         // The enforcer fails first, so the engine is never called.
         return rig.d->applyNetmap(v3);
       },
       "apply kill switch policy: pfctl: no",
       {armed},
       [&] {
         EXPECT_EQ(rig.Committed().Version, 2u);
         EXPECT_EQ(rig.host.Lines("kill switch apply failed").size(), 1u);
       }},
      {"rotation: both applications armed before the engine",
       [&] {
         // Rotation makes two applications, each with a readiness read and a live-endpoint read,
         // hence four answers.
         for (int i = 0; i < 4; ++i) ready();
         return rig.d->applyNetmap(v4);
       },
       "",
       {armed, engine, armed, engine},
       [&] { last_routes_all(true); }},
      {"clear: the engine leaves the exit, then the disarm",
       [&] {
         Error err = rig.d->ClearExit();
         checker.SetExitEndpoints({});
         return err;
       },
       "",
       {engine, disarmed},
       [&] { last_routes_all(false); }},
      {"selected again",
       [&] {
         checker.SetExitEndpoints({ep8});
         ready();
         return rig.d->SetExit("gw");
       },
       "",
       {armed, engine},
       [&] { last_routes_all(true); }},
      {"a refused disarm is returned without rollback; nothing is committed",
       [&] {
         // The engine has already left the exit, but the guard stays armed and the selection is
         // kept.
         rig.guard->FailNextApply(1, Error::New("pfctl: no"));
         return rig.d->ClearExit();
       },
       "apply kill switch policy: pfctl: no",
       {engine, disarmed},
       [&] {
         EXPECT_FALSE(HasDefaultRoute(rig.LastConfig())) << "the engine keeps the new state";
         EXPECT_TRUE(rig.guard->Current().Enabled);
         EXPECT_EQ(rig.d->Status().SelectedExit, "gw");
         auto lock = DaemonTestAccess::LockMu(*rig.d);
         EXPECT_EQ(DaemonTestAccess::exit(*rig.d).preferredExit, "gw");
       }},
      {"shutdown: nothing after the kill switch is cleared",
       [&] {
         {
           // Set under the apply lock before the switch is cleared. After this, neither the
           // reapply nor the application may add a call.
           auto lock = DaemonTestAccess::LockApply(*rig.d);
           DaemonTestAccess::stopping(*rig.d) = true;
         }
         EXPECT_TRUE(rig.guard->Clear().ok());
         rig.d->reapplyNetmap();
         return rig.d->applyNetmap(v4);
       },
       "daemon stopping",
       {"enforcer.Clear"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Error err = s.act();
    if (s.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_THAT(err.message(), ::testing::StartsWith(s.want_error));
    }
    EXPECT_EQ(TakeOrder(*rig.log), s.want_order);
    if (s.check) s.check();
    // The leak checker is consulted after every step, not only at the end.
    EXPECT_TRUE(checker.Violations().empty()) << ::testing::PrintToString(checker.Violations());
  }
  // The rotation to v4 ended with this node admitted at the new relay.
  EXPECT_TRUE((*relay_b)->IsAdmitted(rig.self.Key));
  run.cancel();
}

}  // namespace
}  // namespace qv::daemon
