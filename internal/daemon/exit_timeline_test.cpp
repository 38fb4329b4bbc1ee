// The selected exit from its selection to a silent path and back, through the relay switch
// loop's passes on a fake clock, with a leak check on every engine change and policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/daemon/apply_test_rig.h"
#include "internal/daemon/paths_rig.h"
#include "internal/daemon/timing.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr uint32_t kTimelineCaps = applytest::kDefaultCaps | testsupport::kCapProber |
                                   testsupport::kCapNetworkRecovery |
                                   testsupport::kCapDataPlaneRecovery;

bool RoutesAllThroughExit(const wgengine::Config& cfg, const types::Key& exit) {
  const wgengine::Peer* p = applytest::Rig::PeerIn(cfg, exit);
  return p != nullptr && std::any_of(p->AllowedIPs.begin(), p->AllowedIPs.end(),
                                     [](const net::IPPrefix& x) { return x.Bits() == 0; });
}

// A daemon with one exit peer chosen, the loop's pass run by hand after each 3 s.
struct Timeline {
  applytest::Rig rig{{}, kTimelineCaps};
  testsupport::MeshNode exit = testsupport::MakeMeshNode("n-a", "exit-a", 1);
  testsupport::LeakChecker leaks{*rig.engine, *rig.guard, rig.log};
  wgengine::PeerStat stat;  // the exit's, as the engine reports it

  Timeline() {
    exit.node.Role = std::string(types::kRoleExit);
    exit.node.Capabilities.Exit = true;
    exit.node.Endpoints = {"203.0.113.7:41641"};
    exit.node.AllowedIPs = {exit.node.MeshIPs[0] + "/32", "0.0.0.0/0", "::/0"};
    // Probes of the exit answer at once, so no probe is left running between steps.
    rig.engine->SetProbeReply(net::AddrPort::MustParse("203.0.113.7:41641"),
                              {testsupport::ProbeReply::Kind::kSuccess});
    rig.engine->SetRequiresExitHandshake(true);
    leaks.SetExitEndpoints({net::AddrPort::MustParse("203.0.113.7:41641")});
  }

  Time Now() { return rig.host.clock.Now(); }

  // 3 s later, with the exit's statistics changed by f, one pass of the switch loop.
  void Pass(const std::function<void(wgengine::PeerStat&)>& f = {}) {
    rig.host.clock.Advance(kRelaySwitchInterval);
    if (f) f(stat);
    rig.engine->SetPeerStats({{exit.node.Key, stat}});
    rig.d->relaySwitchPass(*rig.engine);
    Settle();
  }

  // Waits until no probe runs (a confirmation's re-application included).
  void Settle() {
    ASSERT_TRUE(pathtest::Eventually([&] {
      auto lock = DaemonTestAccess::LockMu(*rig.d);
      return DaemonTestAccess::pathBook(*rig.d).probing.empty();
    }));
  }

  bool Routed() {
    auto lock = DaemonTestAccess::LockMu(*rig.d);
    return DaemonTestAccess::exit(*rig.d).exitRouted;
  }
};

TEST(ExitTimeline, SelectRouteVerifySilenceRecoverRouteAgain) {
  Timeline t;
  ASSERT_TRUE(t.rig.d->applyNetmap(t.rig.Map(1, {&t.exit})).ok());
  t.Settle();
  ASSERT_TRUE(t.rig.d->SetExit("exit-a").ok());
  t.Settle();
  EXPECT_FALSE(t.Routed());
  EXPECT_FALSE(RoutesAllThroughExit(t.rig.LastConfig(), t.exit.node.Key)) << "no handshake yet";

  // A handshake: the next pass moves the default routes to the exit.
  t.Pass([&](wgengine::PeerStat& s) { s.LatestHandshake = t.Now(); });
  EXPECT_EQ(t.rig.host.Lines("exit handshake ready; enabling full-tunnel routes").size(), 1u);
  EXPECT_TRUE(t.Routed());
  const wgengine::Config routed = t.rig.LastConfig();
  EXPECT_TRUE(RoutesAllThroughExit(routed, t.exit.node.Key));
  EXPECT_THAT(routed.PhysicalEndpoints, ::testing::Contains(net::IPAddr::MustParse("203.0.113.7")));
  EXPECT_FALSE(t.rig.d->Status().ExitTrafficVerified);

  // Replies come back through it: verified, once.
  t.Pass([](wgengine::PeerStat& s) {
    s.RxBytes += 1200;
    s.TxBytes += 900;
  });
  EXPECT_EQ(t.rig.host.Lines("exit traffic verified from encrypted receive progress").size(), 1u);
  EXPECT_TRUE(t.rig.d->Status().ExitTrafficVerified);
  t.Pass([](wgengine::PeerStat& s) { s.RxBytes += 1200; });
  EXPECT_EQ(t.rig.host.Lines("exit traffic verified").size(), 1u);

  // Then only sends: 4096 bytes over 9 s make the exit silent.
  const size_t configs_before = t.rig.engine->reconfigures().size();
  t.rig.log->Clear();
  for (int i = 0; i < 3; ++i) {
    t.Pass([](wgengine::PeerStat& s) { s.TxBytes += 1024; });
    EXPECT_TRUE(t.rig.host.Lines("selected exit path stopped receiving").empty()) << i;
  }
  t.Pass([](wgengine::PeerStat& s) { s.TxBytes += 1024; });
  const Time recovered_at = t.Now();
  EXPECT_THAT(t.rig.host.Lines("selected exit path stopped receiving; rebuilding WireGuard socket"),
              ElementsAre(HasSubstr("exit=exit-a")));
  EXPECT_EQ(t.rig.engine->calls("RecoverNetworkPath"), 1);
  EXPECT_EQ(t.rig.host.Lines("network-path data plane recovery completed").size(), 1u);
  EXPECT_FALSE(t.Routed());
  EXPECT_FALSE(t.rig.d->Status().ExitTrafficVerified);
  // The routes come off the exit before the socket is rebuilt, and the kill switch is armed
  // again after it.
  const auto configs = t.rig.engine->reconfigures();
  ASSERT_GT(configs.size(), configs_before);
  EXPECT_FALSE(RoutesAllThroughExit(configs.back(), t.exit.node.Key));
  const auto calls = t.rig.log->Entries();
  auto at = [&](std::string_view what) {
    return std::find(calls.begin(), calls.end(), what) - calls.begin();
  };
  EXPECT_LT(at("engine.Reconfigure"), at("engine.RecoverNetworkPath"));
  auto rearm = std::find(calls.begin() + at("engine.RecoverNetworkPath"), calls.end(),
                         "enforcer.Apply enabled");
  EXPECT_NE(rearm, calls.end()) << "kill switch armed again after the rebuild";

  // A handshake from the recovery moment proves nothing about the new socket.
  t.Pass([&](wgengine::PeerStat& s) { s.LatestHandshake = recovered_at; });
  EXPECT_FALSE(t.Routed());
  EXPECT_FALSE(RoutesAllThroughExit(t.rig.LastConfig(), t.exit.node.Key));
  // One half a second after it does.
  t.Pass([&](wgengine::PeerStat& s) { s.LatestHandshake = recovered_at + 500ms; });
  EXPECT_TRUE(t.Routed());
  EXPECT_TRUE(RoutesAllThroughExit(t.rig.LastConfig(), t.exit.node.Key));
  EXPECT_EQ(t.rig.host.Lines("exit handshake ready; enabling full-tunnel routes").size(), 2u);

  EXPECT_GT(t.leaks.events(), 0);
  EXPECT_THAT(t.leaks.Violations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qv::daemon
