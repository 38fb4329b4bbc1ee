/*
 * Tests how Daemon::checkRelayTransitions moves peers between direct paths and the relay. The
 * tests call it tick by tick with made-up per-peer stats and a fake clock, then record the peers
 * it retries on another direct candidate or moves to the relay. Each test builds a PathRig with
 * stats capability, adding the prober where probes matter, and may connect a RelayRig bridge. It
 * sets a map with one peer "b" and seeds private daemon state through Access while holding the
 * daemon's lock. Timeline tests compare the second of each move with a list; the others read
 * peerLink fields after each call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/daemon/daemon.h"
#include "internal/daemon/paths_rig.h"
#include "internal/daemon/timing.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using pathtest::Access;
using pathtest::PathRig;
using pathtest::Peer;
using pathtest::PeerKey;
using pathtest::RelayRig;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr uint32_t kStatsCaps = testsupport::kCapPeerStats;

// Version-3 map whose self node is peer 1 "self", with no endpoints and the given role; the
// timeline cases pass "exit" to check that an exit node keeps its peers on the relay.
types::Netmap MapWithRole(std::vector<types::Node> peers, std::string_view self_role = "plain") {
  types::Netmap m;
  m.Version = 3;
  m.Self = Peer(1, "self", {}, self_role);
  m.Peers = std::move(peers);
  return m;
}

std::vector<std::string> Candidates(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("198.51.100." + std::to_string(10 + i) + ":41641");
  return out;
}

// Direct candidates never answer here, since there is no handshake unless startRelayed. Expected
// seconds are tick seconds, multiples of 3, so a deadline that falls between ticks shows up at the
// next tick.
TEST(CheckRelayTransitions, PeerTimelines) {
  enum Move { kRetry, kRelay };
  const struct {
    const char* name;
    int candidates;
    bool bridge;
    bool startRelayed = false;  // on the relay since the start, healthy there by handshakes
    bool peerIsExit = false;
    std::string_view selfRole = "plain";
    std::vector<std::pair<int, Move>> want;  // second of each move
    // The relayed cases run to 305 so that the tick at 303 s, the first after the 5 minutes, is
    // inside the run.
    int until = 40;
  } cases[] = {
      {"two candidates: one rotation, then the relay 15 s after it",
       2,
       true,
       false,
       false,
       "plain",
       {{9, kRetry}, {27, kRelay}}},
      {"three candidates: two rotations first",
       3,
       true,
       false,
       false,
       "plain",
       {{9, kRetry}, {18, kRetry}, {36, kRelay}}},
      {"one candidate: straight to the relay", 1, true, false, false, "plain", {{18, kRelay}}},
      {"no bridge: rotation every 6 s, never the relay",
       2,
       false,
       false,
       false,
       "plain",
       {{9, kRetry}, {18, kRetry}, {27, kRetry}, {36, kRetry}}},
      {"no bridge, one candidate: stays", 1, false, false, false, "plain", {}},
      {"healthy on the relay: direct again after 5 minutes",
       2,
       true,
       true,
       false,
       "plain",
       {{303, kRetry}},
       305},
      {"the selected exit stays on the relay", 2, true, true, true, "plain", {}, 305},
      {"an exit node keeps its peers on the relay", 2, true, true, false, "exit", {}, 305},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathRig r(kStatsCaps);
    RelayRig relay;
    // Without a connected bridge the daemon has no relay to move to, so the no-bridge cases can
    // only rotate or stay.
    if (c.bridge) relay.Connect(*r.d);
    const types::Node b = Peer(2, "b", Candidates(c.candidates));
    r.SetMap(MapWithRole({b}, c.selfRole));
    const Time t0 = r.clock.Now();
    // Seeds the link as relayed since t0, as if it had moved earlier; the lock is taken because
    // these fields are guarded by the daemon's mutex.
    if (c.startRelayed) {
      auto lock = Access::LockMu(*r.d);
      Access::relay(*r.d).links[b.Key].relayed = true;
      Access::relay(*r.d).links[b.Key].relaySince = t0;
    }
    // Marks b as the selected exit, which the table expects to pin it on the relay past the 5
    // minutes.
    if (c.peerIsExit) {
      auto lock = Access::LockMu(*r.d);
      Access::exit(*r.d).exitPeerKey = b.Key;
    }
    std::vector<std::pair<int, Move>> got;
    // Ticks at 0, 3, ..., until inclusive; the rig's clock is not advanced, and each call gets its
    // time explicitly.
    for (int s = 0; s <= c.until; s += 3) {
      const Time now = t0 + std::chrono::seconds(s);
      wgengine::PeerStatMap stats;
      // Relayed peers handshake on every tick; direct ones never answer.
      if (c.startRelayed) stats[b.Key].LatestHandshake = now;
      // The result lists peer names per kind; each loop asserts only b appears and records the
      // move with this tick's second.
      const relayTransitions moved = r.d->checkRelayTransitions(stats, now);
      for (const std::string& n : moved.retriedDirect) {
        EXPECT_EQ(n, "b");
        got.emplace_back(s, kRetry);
      }
      for (const std::string& n : moved.toRelay) {
        EXPECT_EQ(n, "b");
        got.emplace_back(s, kRelay);
      }
    }
    // Order matters: within one tick a retry is recorded before a relay move, and across ticks by
    // second.
    EXPECT_EQ(got, c.want);
  }
}

// b has two candidates, the first already confirmed direct, and is the selected exit. A rotation
// must move the index to the second candidate, count one attempt, leave the path on the relay and
// reset the exit's handshake baseline.
TEST(CheckRelayTransitions, RotationAdvancesTheCandidateAndForgetsTheDirectEndpoint) {
  PathRig r(kStatsCaps);
  const types::Node b = Peer(2, "b", Candidates(2));
  r.SetMap(MapWithRole({b}));
  // Shared with the daemon's path book so the test can still read the path's current kind after
  // the rotation.
  auto path = std::shared_ptr<magicsock::PeerPath>(magicsock::NewPeerPath(b.Key));
  path->SetCandidates({net::AddrPort::MustParse("198.51.100.10:41641"),
                       net::AddrPort::MustParse("198.51.100.11:41641")});
  // ConfirmDirect must succeed for a listed candidate, or the rotation below would start from no
  // direct endpoint.
  ASSERT_TRUE(path->ConfirmDirect(net::AddrPort::MustParse("198.51.100.10:41641")));
  {
    auto lock = Access::LockMu(*r.d);
    Access::pathBook(*r.d).paths[b.Key] = path;
    Access::exit(*r.d).exitPeerKey = b.Key;
  }
  const Time t0 = r.clock.Now();
  (void)r.d->checkRelayTransitions({}, t0);
  EXPECT_TRUE(r.d->checkRelayTransitions({}, t0 + 7s).retriedDirect ==
              std::vector<std::string>{"b"});
  auto lock = Access::LockMu(*r.d);
  EXPECT_EQ(Access::relay(*r.d).links[b.Key].candidateIndex, 1);
  EXPECT_EQ(Access::relay(*r.d).links[b.Key].candidateAttempts, 1);
  EXPECT_EQ(path->Current().kind, "relay");
  // The exit's earlier handshakes no longer count for the new candidate.
  EXPECT_EQ(Access::exit(*r.d).exitHandshakeAfter, t0 + 7s);
}

// Only RxBytes grows, with no handshake at all, yet over 60 s of 3 s ticks no retry or relay move
// may happen.
TEST(CheckRelayTransitions, ReceiveProgressKeepsADirectPeer) {
  PathRig r(kStatsCaps);
  const types::Node b = Peer(2, "b", Candidates(2));
  r.SetMap(MapWithRole({b}));
  const Time t0 = r.clock.Now();
  for (int s = 0; s <= 60; s += 3) {
    wgengine::PeerStatMap stats;
    stats[b.Key].RxBytes = 100 * (s + 1);  // growing: the path carries replies
    const relayTransitions moved = r.d->checkRelayTransitions(stats, t0 + std::chrono::seconds(s));
    EXPECT_TRUE(moved.retriedDirect.empty() && moved.toRelay.empty()) << s;
  }
}

// Two peers with the same persistent keepalive: the one whose timer fires first sends every
// keepalive, and each one it sends resets the other's timer, so the sender receives nothing
// while the link is idle. Its handshake predates the direct attempt, so only probe answers can
// show the path works.
TEST(CheckRelayTransitions, ProbeAnswersKeepADirectPeerThatSendsNothingBack) {
  // Runs once with the fake engine answering probes to b's only endpoint with success and once
  // with address-not-available, on a path already confirmed direct.
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "probes answered" : "probes unanswered");
    PathRig r(kStatsCaps | testsupport::kCapProber);
    RelayRig relay;
    relay.Connect(*r.d);
    const types::Node b = Peer(2, "b", Candidates(1));
    r.SetMap(MapWithRole({b}));
    const auto ep = net::AddrPort::MustParse(b.Endpoints[0]);
    r.engine->SetProbeReply(ep, {answered ? testsupport::ProbeReply::Kind::kSuccess
                                          : testsupport::ProbeReply::Kind::kAddrNotAvail});
    // Confirmed by an earlier round, so an answer now only refreshes the record.
    auto path = std::shared_ptr<magicsock::PeerPath>(magicsock::NewPeerPath(b.Key));
    path->SetCandidates({ep});
    ASSERT_TRUE(path->ConfirmDirect(ep));
    {
      auto lock = Access::LockMu(*r.d);
      Access::pathBook(*r.d).paths[b.Key] = path;
    }
    const Time t0 = r.clock.Now();
    std::vector<int> relayed_at;
    // The clock is advanced 3 s after each tick, so now is t0 + s and refreshPaths runs on the
    // same time as the check.
    for (int s = 0; s <= 60; s += 3, r.clock.Advance(3s)) {
      const Time now = r.clock.Now();
      // Probe rounds at 3, 12, 21, ... seconds.
      if (s % 9 == 3) {
        const size_t before = r.engine->probes().size();
        // refreshPaths probes asynchronously. Eventually waits until exactly one more probe is
        // recorded and b's probing flag is cleared, so the check sees the round's result.
        r.d->refreshPaths({b});
        ASSERT_TRUE(pathtest::Eventually([&] {
          auto lock = Access::LockMu(*r.d);
          return r.engine->probes().size() == before + 1 && !Access::pathBook(*r.d).probing[b.Key];
        }));
      }
      wgengine::PeerStatMap stats;
      // The handshake lies 2 s before t0, before the direct attempt began, so it cannot vouch for
      // the path.
      stats[b.Key].LatestHandshake = t0 - 2s;
      stats[b.Key].TxBytes = 32 * (s + 1);  // our keepalives, never answered by the peer's own
      for (const std::string& n : r.d->checkRelayTransitions(stats, now).toRelay) {
        EXPECT_EQ(n, "b");
        relayed_at.push_back(s);
      }
    }
    // Answered probes never move b; unanswered ones move it exactly once, at 18 s.
    EXPECT_EQ(relayed_at, answered ? std::vector<int>{} : std::vector<int>{18});
  }
}

// A handshake stays fresh for 180 s whatever happens to the path under it. A direct path that
// stops carrying UDP right after a handshake must still go to the relay once its replies and
// probe answers are old, also when the peer is the selected exit; only where no probe has gone
// unanswered does the handshake keep it direct.
TEST(CheckRelayTransitions, AnUnansweredProbeEndsTheHandshakesHoldOnTheDirectPath) {
  // -1 as blockedFrom means the path is never blocked.
  constexpr int kNever = -1;
  const struct {
    const char* name;
    bool probes;      // probe rounds at 3, 12, 21, ... seconds
    int blockedFrom;  // from this second on, probes go unanswered and nothing is received
    bool peerIsExit;
    std::vector<int> relayAt;  // second of each move to the relay
    // The no-probe case runs to 186. The handshake at t0 + 1 s stays fresh until 181 s, so the
    // first tick after that is 183.
    int until = 60;
  } cases[] = {
      {"answered probes keep an idle path direct", true, kNever, false, {}},
      {"blocked at 12: the relay once replies and answers are 20 s old", true, 12, false, {30}},
      {"the selected exit moves the same way", true, 12, true, {30}},
      {"without probes the handshake holds for its 180 s", false, 12, false, {183}, 186},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathRig r(kStatsCaps | testsupport::kCapProber);
    RelayRig relay;
    relay.Connect(*r.d);
    const types::Node b = Peer(2, "b", Candidates(1));
    r.SetMap(MapWithRole({b}));
    const auto ep = net::AddrPort::MustParse(b.Endpoints[0]);
    // Switches the fake engine's answer for b's endpoint; answered at first, unanswered from
    // blockedFrom on.
    auto reply = [&](bool answered) {
      r.engine->SetProbeReply(ep, {answered ? testsupport::ProbeReply::Kind::kSuccess
                                            : testsupport::ProbeReply::Kind::kAddrNotAvail});
    };
    reply(true);
    auto path = std::shared_ptr<magicsock::PeerPath>(magicsock::NewPeerPath(b.Key));
    path->SetCandidates({ep});
    ASSERT_TRUE(path->ConfirmDirect(ep));
    {
      auto lock = Access::LockMu(*r.d);
      Access::pathBook(*r.d).paths[b.Key] = path;
      if (c.peerIsExit) Access::exit(*r.d).exitPeerKey = b.Key;
    }
    const Time t0 = r.clock.Now();
    std::vector<int> got;
    int64_t rx = 0;
    for (int s = 0; s <= c.until; s += 3, r.clock.Advance(3s)) {
      const Time now = r.clock.Now();
      const bool blocked = c.blockedFrom != kNever && s >= c.blockedFrom;
      // True only on the first blocked tick (s - 3 < blockedFrom <= s); with blockedFrom 12 that
      // is s = 12, and the probe round at 12 already goes unanswered.
      if (blocked && s - 3 < c.blockedFrom) reply(false);
      if (c.probes && s % 9 == 3) {
        const size_t before = r.engine->probes().size();
        r.d->refreshPaths({b});
        ASSERT_TRUE(pathtest::Eventually([&] {
          auto lock = Access::LockMu(*r.d);
          return r.engine->probes().size() == before + 1 && !Access::pathBook(*r.d).probing[b.Key];
        }));
      }
      // RxBytes grows by 100 per unblocked tick and then stalls while TxBytes keeps growing. With
      // blocking at 12, the last reply is seen at 9 and the last answer at 3, so replies are 20 s
      // old at 29 and the move lands on the tick at 30.
      if (!blocked) rx += 100;
      wgengine::PeerStatMap stats;
      stats[b.Key].LatestHandshake = t0 + 1s;  // just after the direct attempt began
      stats[b.Key].RxBytes = rx;
      stats[b.Key].TxBytes = 200 * (s + 1);
      for (const std::string& n : r.d->checkRelayTransitions(stats, now).toRelay) {
        EXPECT_EQ(n, "b");
        got.push_back(s);
        // Moving the selected exit also resets its handshake baseline to the moment of the move.
        if (c.peerIsExit) {
          auto lock = Access::LockMu(*r.d);
          EXPECT_EQ(Access::exit(*r.d).exitHandshakeAfter, now);
        }
      }
    }
    EXPECT_EQ(got, c.relayAt);
  }
}

// With ForceRelay and two candidates, or without endpoints, no move may happen in 40 s. The link
// gets no directSince, but sent bytes are still tracked.
TEST(CheckRelayTransitions, ForcedRelayAndPeersWithoutEndpointsOnlyAccount) {
  for (bool force : {true, false}) {
    SCOPED_TRACE(force ? "forced relay" : "no endpoints");
    // The callback edits the config before the daemon is built.
    PathRig r(kStatsCaps, [&](Config& c) { c.ForceRelay = force; });
    RelayRig relay;
    relay.Connect(*r.d);
    const types::Node b = Peer(2, "b", force ? Candidates(2) : std::vector<std::string>{});
    r.SetMap(MapWithRole({b}));
    const Time t0 = r.clock.Now();
    for (int s = 0; s <= 40; s += 3) {
      wgengine::PeerStatMap stats;
      stats[b.Key].TxBytes = 10 * s;
      const relayTransitions moved =
          r.d->checkRelayTransitions(stats, t0 + std::chrono::seconds(s));
      EXPECT_TRUE(moved.retriedDirect.empty() && moved.toRelay.empty());
    }
    auto lock = Access::LockMu(*r.d);
    EXPECT_EQ(Access::relay(*r.d).links[b.Key].directSince, Time{});
    // The last tick is s = 39, with TxBytes 10 * 39 = 390.
    EXPECT_EQ(Access::relay(*r.d).links[b.Key].lastTx, 390);
  }
}

// Each step feeds absolute RxBytes and TxBytes and then checks the link's unanswered bytes, when
// the send window began and the last receive progress.
TEST(CheckRelayTransitions, TrafficAccounting) {
  struct Step {
    int at;  // seconds
    int64_t rx, tx;
    std::optional<int64_t> unanswered;  // nullopt: none recorded
    std::optional<int> demandSince;     // second the window began
    std::optional<int> progress;        // second of the last receive progress
  };
  // Traces: sends of 100, 300 and 400 by 15 s add up to 400 in the window that began at 0. At 16 s
  // a new window counts only 150 - 100 = 50. An RxBytes rise clears the window and records
  // progress; a fall clears it without progress.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"sends without replies add up within the window",
       {{0, 0, 100, 100, 0, {}}, {3, 0, 300, 300, 0, {}}, {15, 0, 400, 400, 0, {}}}},
      {"a send 16 s after the window began starts a new one",
       {{0, 0, 100, 100, 0, {}}, {16, 0, 150, 50, 16, {}}}},
      {"a reply clears the window and records progress",
       {{0, 0, 100, 100, 0, {}}, {3, 10, 200, {}, {}, 3}, {6, 10, 260, 60, 6, 3}}},
      {"received bytes going back clear the window without progress",
       {{0, 500, 0, {}, {}, 0}, {3, 500, 100, 100, 3, 0}, {6, 200, 200, {}, {}, 0}}},
      {"sent bytes going back clear the window",
       {{0, 0, 1000, 1000, 0, {}}, {3, 0, 10, {}, {}, {}}}},
      {"sends alongside replies are no demand", {{0, 10, 100, {}, {}, 0}, {3, 20, 200, {}, {}, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathRig r(kStatsCaps);
    const types::Node b = Peer(2, "b", Candidates(1));
    r.SetMap(MapWithRole({b}));
    const Time t0 = r.clock.Now();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      wgengine::PeerStatMap stats;
      stats[b.Key].RxBytes = s.rx;
      stats[b.Key].TxBytes = s.tx;
      (void)r.d->checkRelayTransitions(stats, t0 + std::chrono::seconds(s.at));
      auto lock = Access::LockMu(*r.d);
      // Read under the lock, right after this step's call.
      const peerLink& link = Access::relay(*r.d).links[b.Key];
      // Maps an expected second to an absolute time, and nullopt to the zero Time that marks
      // nothing recorded.
      auto at = [&](std::optional<int> sec) {
        return sec ? t0 + std::chrono::seconds(*sec) : Time{};
      };
      // nullopt for unanswered bytes is compared as 0.
      EXPECT_EQ(link.unansweredTx, s.unanswered.value_or(0));
      EXPECT_EQ(link.txDemandSince, at(s.demandSince));
      EXPECT_EQ(link.rxProgress, at(s.progress));
    }
  }
}

}  // namespace
}  // namespace qv::daemon
