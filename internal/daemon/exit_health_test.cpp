// Data-plane health, the exit's demotion under internet fallback, and the exit checks against
// maps that name two exits alike or lose the chosen one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/daemon/apply_test_rig.h"
#include "internal/daemon/paths_rig.h"
#include "internal/daemon/timing.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kCaps = applytest::kDefaultCaps | testsupport::kCapProber |
                           testsupport::kCapNetworkRecovery | testsupport::kCapDataPlaneRecovery;

testsupport::MeshNode ExitNode(std::string id, std::string name, uint32_t seed) {
  testsupport::MeshNode n = testsupport::MakeMeshNode(std::move(id), std::move(name), seed);
  n.node.Role = std::string(types::kRoleExit);
  n.node.Capabilities.Exit = true;
  n.node.Endpoints = {"203.0.113." + std::to_string(seed) + ":41641"};
  n.node.AllowedIPs = {n.node.MeshIPs[0] + "/32", "0.0.0.0/0", "::/0"};
  return n;
}

bool RoutesAll(const wgengine::Config& cfg, const types::Key& exit) {
  const wgengine::Peer* p = applytest::Rig::PeerIn(cfg, exit);
  return p != nullptr && std::any_of(p->AllowedIPs.begin(), p->AllowedIPs.end(),
                                     [](const net::IPPrefix& x) { return x.Bits() == 0; });
}

// A daemon routed through a ready exit, and the loop's pass run by hand.
struct Routed {
  applytest::Rig rig;
  testsupport::MeshNode exit = ExitNode("n-a", "exit-a", 7);

  explicit Routed(bool fallback) : rig([&](Config&) {}, kCaps) {
    for (const auto& ep : {"203.0.113.7:41641", "203.0.113.8:41641"}) {
      rig.engine->SetProbeReply(net::AddrPort::MustParse(ep),
                                {testsupport::ProbeReply::Kind::kSuccess});
    }
    rig.engine->SetRequiresExitHandshake(true);
    Handshake();
    EXPECT_TRUE(rig.d->applyNetmap(rig.Map(1, {&exit})).ok());
    EXPECT_TRUE(rig.d->SetInternetFallback(fallback).ok());
    EXPECT_TRUE(rig.d->SetExit("exit-a").ok());
    Settle();
    EXPECT_TRUE(IsRouted());
  }

  // The exit's handshake is fresh now, from here on.
  wgengine::PeerStatMap Handshake() {
    wgengine::PeerStat s;
    s.LatestHandshake = rig.host.clock.Now();
    wgengine::PeerStatMap stats{{exit.node.Key, s}};
    rig.engine->SetPeerStats(stats);
    return stats;
  }
  void Settle() {
    ASSERT_TRUE(pathtest::Eventually([&] {
      auto lock = DaemonTestAccess::LockMu(*rig.d);
      return DaemonTestAccess::pathBook(*rig.d).probing.empty();
    }));
  }
  bool IsRouted() {
    auto lock = DaemonTestAccess::LockMu(*rig.d);
    return DaemonTestAccess::exit(*rig.d).exitRouted;
  }
  void Pass() {
    rig.host.clock.Advance(kRelaySwitchInterval);
    rig.d->relaySwitchPass(*rig.engine);
    Settle();
  }
};

TEST(DataPlaneHealth, EveryThirdFailureInARowRecovers) {
  Routed r(false);
  const Error broken = Error::New("uapi get: broken pipe");
  for (int i = 0; i < 2; ++i) r.rig.engine->QueuePeerStats(broken);
  r.rig.engine->QueuePeerStats(r.Handshake());
  for (int i = 0; i < 3; ++i) r.rig.engine->QueuePeerStats(broken);
  for (int i = 0; i < 5; ++i) {
    r.Pass();
    EXPECT_EQ(r.rig.engine->calls("RecoverDataPlane"), 0) << i;
  }
  r.Pass();
  EXPECT_EQ(r.rig.engine->calls("RecoverDataPlane"), 1);
  EXPECT_THAT(r.rig.host.Lines("data plane health checks failed; attempting automatic recovery"),
              ::testing::ElementsAre(::testing::HasSubstr("failures=3")));
  EXPECT_EQ(r.rig.host.Lines("automatic data plane recovery completed").size(), 1u);
  EXPECT_TRUE(r.rig.d->Status().KillSwitch);
  // Without internet fallback the routes stay on the exit: the kill switch stops any leak.
  EXPECT_TRUE(r.IsRouted());
  EXPECT_TRUE(RoutesAll(r.rig.LastConfig(), r.exit.node.Key));
}

TEST(DataPlaneHealth, WithInternetFallbackTheExitIsDemotedUntilItHandshakesAgain) {
  Routed r(true);
  for (int i = 0; i < 3; ++i) r.rig.engine->QueuePeerStats(Error::New("uapi get: timeout"));
  for (int i = 0; i < 3; ++i) r.Pass();
  EXPECT_EQ(r.rig.host.Lines("internet fallback: restoring direct egress after data-plane failure")
                .size(),
            1u);
  EXPECT_FALSE(r.IsRouted());
  EXPECT_FALSE(RoutesAll(r.rig.LastConfig(), r.exit.node.Key));
  EXPECT_EQ(r.rig.engine->calls("RecoverDataPlane"), 1);
  // The handshake from before the demotion does not bring the routes back; a newer one does.
  r.Pass();
  EXPECT_FALSE(r.IsRouted());
  r.Handshake();
  r.Pass();
  EXPECT_TRUE(r.IsRouted());
}

TEST(DataPlaneHealth, FailedRecoveryIsLoggedAndRetriedAtTheNextThirdFailure) {
  Routed r(false);
  r.rig.engine->FailNext("RecoverDataPlane", 1, Error::New("rebuild: device busy"));
  for (int i = 0; i < 6; ++i) r.rig.engine->QueuePeerStats(Error::New("uapi get: timeout"));
  for (int i = 0; i < 6; ++i) r.Pass();
  EXPECT_EQ(r.rig.engine->calls("RecoverDataPlane"), 2);
  EXPECT_THAT(r.rig.host.Lines("automatic data plane recovery failed"),
              ::testing::ElementsAre(::testing::HasSubstr("device busy")));
  EXPECT_EQ(r.rig.host.Lines("automatic data plane recovery completed").size(), 1u);
}

TEST(NetworkPathRecovery, OneAtATimeAndOnlyOnceAMapWasApplied) {
  applytest::Rig fresh({}, kCaps);
  fresh.d->recoverNetworkPath(Error::New("physical network address changed"));
  EXPECT_EQ(fresh.engine->calls("RecoverNetworkPath"), 0);

  Routed r(false);
  {
    auto lock = DaemonTestAccess::LockMu(*r.rig.d);
    DaemonTestAccess::exit(*r.rig.d).networkRecoveryInProgress = true;
  }
  r.rig.d->recoverNetworkPath(Error::New("physical network address changed"));
  EXPECT_EQ(r.rig.engine->calls("RecoverNetworkPath"), 0);
  {
    auto lock = DaemonTestAccess::LockMu(*r.rig.d);
    DaemonTestAccess::exit(*r.rig.d).networkRecoveryInProgress = false;
  }
  r.rig.engine->FailNext("RecoverNetworkPath", 1, Error::New("rebind: no such address"));
  r.rig.d->recoverNetworkPath(Error::New("physical network address changed"));
  EXPECT_EQ(r.rig.host.Lines("network-path data plane recovery failed").size(), 1u);
  r.rig.d->recoverNetworkPath(Error::New("physical network address changed"));
  EXPECT_EQ(r.rig.engine->calls("RecoverNetworkPath"), 2);
  EXPECT_EQ(r.rig.host.Lines("network-path data plane recovery completed").size(), 1u);
  auto lock = DaemonTestAccess::LockMu(*r.rig.d);
  EXPECT_FALSE(DaemonTestAccess::exit(*r.rig.d).networkRecoveryInProgress);
}

// Exits that answer to one name, or a chosen exit that leaves the map, must not make every pass
// report a route change and re-apply the map.
TEST(ExitRouteCheck, AmbiguousOrLostChoiceReappliesAtMostOnceIn30Seconds) {
  const struct {
    const char* name;
    bool second_alike;  // a second exit with the same name
    bool drop;          // the next map lists no exit of that name
  } cases[] = {
      {"two exits named alike", true, false},
      {"chosen exit dropped from the map", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routed r(false);
    testsupport::MeshNode twin = ExitNode("n-b", "exit-a", 8);
    if (c.second_alike) {
      ASSERT_TRUE(r.rig.d->applyNetmap(r.rig.Map(2, {&r.exit, &twin})).ok());
    }
    if (c.drop) {
      ASSERT_TRUE(r.rig.d->applyNetmap(r.rig.Map(2, {})).ok());
    }
    r.Settle();
    const size_t before = r.rig.engine->reconfigures().size();
    for (int i = 0; i < 10; ++i) r.Pass();  // 30 s of ticks, handshakes fresh throughout
    EXPECT_LE(r.rig.engine->reconfigures().size(), before + 1);
    EXPECT_LE(r.rig.host.Lines("exit handshake").size(), 1u);
  }
}

// A recovery's kill-switch re-apply racing the user's fallback switch: the policy in force at
// the end is the one the last application chose, never an older one.
TEST(RecoveryKillSwitch, RacingFallbackEndsWithTheLastApplicationsPolicy) {
  Routed r(false);
  ASSERT_TRUE(r.rig.guard->Current().Enabled);
  std::thread recoveries([&] {
    for (int i = 0; i < 100; ++i) r.rig.d->recoverNetworkPath(Error::New("moved"));
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.rig.d->SetInternetFallback(i % 2 == 1).ok());
  recoveries.join();
  // The last choice was fallback on: no kill switch, in the enforcer and in the status.
  EXPECT_FALSE(r.rig.guard->Current().Enabled);
  EXPECT_FALSE(r.rig.d->Status().KillSwitch);
  EXPECT_GT(r.rig.engine->calls("RecoverNetworkPath"), 0);
}

}  // namespace
}  // namespace qv::daemon
