/*
 * Tests the relay reconnect loop and the relay-loss callback against a fake clock, a daemon rig
 * (PathRig) and a local relay server (RelayRig). The loop tests check the wait before each dial
 * attempt by advancing the clock to just before and exactly at each expected tick, and counting
 * the "no relay reachable" log lines. The disconnect tests drop the server's clients and check
 * what the daemon forgets, when it re-applies the map and how it handles a stale bridge. The last
 * test holds the engine's reconfigure to show that destroying the daemon waits for a callback
 * still running.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/daemon/daemon.h"
#include "internal/daemon/paths_rig.h"
#include "internal/daemon/timing.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using pathtest::Access;
using pathtest::Eventually;
using pathtest::PathRig;
using pathtest::Peer;
using pathtest::RelayRig;
using pathtest::Task;
using namespace std::chrono_literals;

// ensureRelay logs this once per round in which every spec failed, so the number of lines counts
// failed reconnect attempts.
constexpr const char* kNoRelay = "no advertised relay reachable";

// A map whose self is node 1 and which carries the given peers and relay specs; MapWithRelays with
// empty relays keeps a peer map without advertising a relay.
types::Netmap MapWithRelays(std::vector<types::Node> peers, std::vector<std::string> relays) {
  types::Netmap m;
  m.Version = 4;
  m.Self = Peer(1, "self", {});
  m.Peers = std::move(peers);
  m.Relays = std::move(relays);
  return m;
}

// Reads the bridge under mu_, the same lock the daemon writes it under.
bool Connected(PathRig& r) {
  auto lock = Access::LockMu(*r.d);
  return Access::relay(*r.d).bridge != nullptr;
}

// The expected waits start at 2 s, double after each failure and stop growing at 32 s. The server
// is closed before the loop starts, so every dial fails.
TEST(RelayReconnectLoop, WaitsLongerAfterEachFailureUpTo32Seconds) {
  PathRig r(testsupport::kCapPeerStats);
  // A relay that is gone: every dial is refused at once.
  RelayRig relay;
  const std::string addr = relay.server->Addr();
  relay.server->Close();
  {
    auto lock = Access::LockMu(*r.d);
    Access::relay(*r.d).relaySpecs = {addr};
  }
  Task loop(r.clock, [&](const Context& ctx) { r.d->relayReconnectLoop(ctx); });
  int attempts = 0;
  for (Duration wait : {2s, 4s, 8s, 16s, 32s, 32s}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    // Advancing before the loop is asleep on its timer would let the tick pass unseen; waiting for
    // one pending timer avoids that.
    ASSERT_TRUE(r.clock.WaitForTimers(1));
    // One millisecond short of the wait no new attempt may have been made yet; the last
    // millisecond must trigger exactly one.
    r.clock.Advance(wait - 1ms);
    EXPECT_EQ(r.Lines(kNoRelay).size(), static_cast<size_t>(attempts));
    r.clock.Advance(1ms);
    ++attempts;
    ASSERT_TRUE(
        Eventually([&] { return r.Lines(kNoRelay).size() == static_cast<size_t>(attempts); }));
  }
  loop.Stop();
}

// A connected bridge resets the delay to its initial value and triggers no dial, so every tick is
// 2 s and no failure is ever logged.
TEST(RelayReconnectLoop, WhileConnectedOrWithoutRelaysChecksEveryTwoSeconds) {
  PathRig r(testsupport::kCapPeerStats);
  RelayRig relay;
  relay.Connect(*r.d);
  {
    auto lock = Access::LockMu(*r.d);
    Access::relay(*r.d).relaySpecs = {relay.server->Addr()};
  }
  Task loop(r.clock, [&](const Context& ctx) { r.d->relayReconnectLoop(ctx); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(r.clock.WaitForTimers(1));
    r.clock.Advance(2s);
  }
  ASSERT_TRUE(r.clock.WaitForTimers(1));
  EXPECT_TRUE(r.Lines(kNoRelay).empty());
  EXPECT_TRUE(Connected(r));
  loop.Stop();
}

TEST(OnRelayDisconnect, LostConnectionIsForgottenOnceAndTheExitMustHandshakeAgain) {
  PathRig r(testsupport::kCapPeerStats);
  RelayRig relay;
  const types::Node exit = Peer(2, "exit", {"203.0.113.2:41641"}, "exit");
  r.SetMap(MapWithRelays({exit}, {relay.server->Addr()}));
  relay.Connect(*r.d);
  {
    auto lock = Access::LockMu(*r.d);
    Access::exit(*r.d).exitPeerKey = exit.Key;
    Access::exit(*r.d).exitRouted = true;
    Access::relay(*r.d).links[exit.Key].relayed = true;
  }
  {
    auto lock = Access::LockMu(*r.d);
    Access::relay(*r.d).relaySpecs = {relay.server->Addr()};
  }
  Task loop(r.clock, [&](const Context& ctx) { r.d->relayReconnectLoop(ctx); });
  ASSERT_TRUE(r.clock.WaitForTimers(1));
  // One second into the loop's first 2 s sleep; lost_at is the time onRelayDisconnect must stamp
  // on the exit, since the clock does not move until the next advance.
  r.clock.Advance(1s);
  const Time lost_at = r.clock.Now();
  relay.server->CloseClients();
  // The first reconfigure is the one onRelayDisconnect's reapplyNetmap causes.
  ASSERT_TRUE(Eventually([&] { return r.engine->reconfigures().size() == 1; }));
  EXPECT_EQ(r.Lines("relay disconnected; reconnecting").size(), 1u);
  {
    auto lock = Access::LockMu(*r.d);
    EXPECT_EQ(Access::relay(*r.d).bridge, nullptr);
    EXPECT_EQ(Access::relay(*r.d).relayClient, nullptr);
    EXPECT_TRUE(Access::relay(*r.d).relaySpec.empty());
    EXPECT_FALSE(Access::relay(*r.d).relayAddr.IsValid());
    EXPECT_FALSE(Access::exit(*r.d).exitRouted);
    EXPECT_EQ(Access::exit(*r.d).exitHandshakeAfter, lost_at);
  }
  // The loop's next tick, 2 s after it started, dials again and re-applies the map.
  r.clock.Advance(1s);
  // The second reconfigure comes from the loop re-applying the map after ensureRelay succeeds.
  ASSERT_TRUE(Eventually([&] { return Connected(r) && r.engine->reconfigures().size() == 2; }));
  EXPECT_EQ(r.Lines("relay fallback connected").size(), 1u);
  EXPECT_EQ(r.Lines("relay disconnected").size(), 1u);
  loop.Stop();
}

// Connecting a second relay replaces the bridge, so the first bridge no longer equals
// relay_.bridge and its report must be ignored.
TEST(OnRelayDisconnect, StaleBridgeChangesNothing) {
  PathRig r(testsupport::kCapPeerStats);
  RelayRig first;
  first.Connect(*r.d);
  std::shared_ptr<magicsock::RelayBridge> old;
  {
    auto lock = Access::LockMu(*r.d);
    old = Access::relay(*r.d).bridge;
  }
  RelayRig second;
  second.Connect(*r.d);  // the relay was rotated to another server
  r.d->onRelayDisconnect(old);
  EXPECT_TRUE(Connected(r));
  EXPECT_TRUE(r.Lines("relay disconnected").empty());
}

// The callback runs on the bridge's thread and may still be re-applying the map when the daemon
// goes away: the destruction waits for it, and nothing it uses is gone before.
TEST(OnRelayDisconnect, DestructionWaitsForACallbackInProgress) {
  PathRig r(testsupport::kCapPeerStats | testsupport::kCapProber);
  RelayRig relay;
  r.SetMap(MapWithRelays({Peer(2, "b", {"203.0.113.2:41641"})}, {}));
  relay.Connect(*r.d);
  // Holding the reconfigure keeps the callback's reapplyNetmap blocked inside the engine while the
  // daemon is destroyed on another thread.
  r.engine->HoldReconfigure();
  relay.server->CloseClients();
  ASSERT_TRUE(r.engine->WaitReconfigureHeld(1));  // the callback's re-application, held
  std::atomic<bool> gone{false};
  std::thread destroy([&] {
    r.d.reset();
    gone = true;
  });
  // If destruction did not wait for the held callback, 50 ms would leave enough time for it to
  // finish and set gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(gone);
  r.engine->ReleaseReconfigure();
  destroy.join();
  EXPECT_TRUE(gone);
  // Only the callback's own re-application reached the engine.
  EXPECT_EQ(r.engine->reconfigures().size(), 1u);
}

}  // namespace
}  // namespace qv::daemon
