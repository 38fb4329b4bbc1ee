/*
 * Tests the daemon's direct-path probing, its bounded probe pool, the timing of the probe loop and
 * the network-path watcher. They run against a fake engine and a manual clock held by PathRig.
 * Each test drives the daemon through refreshPaths or a loop Task and moves the clock past timers
 * it has first waited for. It then checks the path book under the daemon's mutex through Access,
 * the captured log lines, and the engine's recorded probes, reconfigures and calls. Waiting for
 * timers before Advance matters: moving the clock before a timer is armed would skip it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon.h"
#include "internal/daemon/network_path.h"
#include "internal/daemon/paths_rig.h"
#include "internal/daemon/probe_pool.h"
#include "internal/daemon/timing.h"
#include "platform/base/mutex.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {
namespace {

using pathtest::Access;
using pathtest::Eventually;
using pathtest::PathRig;
using pathtest::Peer;
using pathtest::PeerKey;
using pathtest::Task;
using testsupport::ProbeReply;
using namespace std::chrono_literals;

// Both capabilities are set; the legacy test below passes only kCapNetworkRecovery so that the
// daemon falls back to probing from its own socket.
constexpr uint32_t kProbeCaps = testsupport::kCapProber | testsupport::kCapNetworkRecovery;

net::AddrPort ProbeEP(std::string_view s) { return net::AddrPort::MustParse(s); }

// True when the peer has no entry in the probing map or its flag is cleared. The book is read
// under the daemon's lock because probe work changes it from other threads.
bool NotProbing(PathRig& r, const types::Key& key) {
  auto lock = Access::LockMu(*r.d);
  auto& probing = Access::pathBook(*r.d).probing;
  auto it = probing.find(key);
  return it == probing.end() || !it->second;
}

// SetMap with this map makes the rig hold an applied map. Recovery depends on that: the
// address-error test expects one RecoverNetworkPath call, while the relayed test, which has no
// map, expects none.
types::Netmap MapOf(std::vector<types::Node> peers) {
  types::Netmap m;
  m.Version = 7;
  m.Self = Peer(1, "self", {});
  m.Peers = std::move(peers);
  return m;
}

TEST(ExactSocketProbe, FirstAnswerConfirmsAndCancelsTheOthers) {
  PathRig r(kProbeCaps);
  const types::Node b = Peer(2, "b", {"198.51.100.2:41641", "203.0.113.2:41641"});
  r.SetMap(MapOf({b}));
  r.engine->SetProbeReply(ProbeEP("203.0.113.2:41641"), {ProbeReply::Kind::kSuccess, 1s});
  // 198.51.100.2 stays silent: with the clock 2 s short of the pass's end, only the
  // cancellation by the answer can end its probe.
  r.d->refreshPaths({b});
  // One probe per candidate, both started before any answer arrives.
  ASSERT_TRUE(Eventually([&] { return r.engine->probes().size() == 2; }));
  ASSERT_TRUE(r.clock.WaitForTimers(2));  // the pass's time-out and the answer's delay
  // One second fires the answer's delay but not the pass's time-out, which is still about 2 s
  // away.
  r.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return NotProbing(r, b.Key); }));

  EXPECT_EQ(r.PathType(b.Key), "direct");
  EXPECT_THAT(r.Lines("direct candidate confirmed"),
              ::testing::ElementsAre(::testing::HasSubstr("endpoint=203.0.113.2:41641")));
  {
    auto lock = Access::LockMu(*r.d);
    const magicsock::PathChoice c = Access::pathBook(*r.d).paths.at(b.Key)->Current();
    EXPECT_EQ(c.kind, "direct");
    EXPECT_EQ(c.endpoint, ProbeEP("203.0.113.2:41641"));
  }
  // One re-application, so the confirmed endpoint goes first in the configuration.
  ASSERT_EQ(r.engine->reconfigures().size(), 1u);
  ASSERT_EQ(r.engine->reconfigures()[0].Peers.size(), 1u);
  EXPECT_EQ(r.engine->reconfigures()[0].Peers[0].Endpoints[0], "203.0.113.2:41641");

  // The same endpoint again: recorded, but neither logged nor re-applied.
  r.d->refreshPaths({b});
  // The engine's probe record accumulates across passes, so a second pass over two candidates
  // brings it to 4.
  ASSERT_TRUE(Eventually([&] { return r.engine->probes().size() == 4; }));
  ASSERT_TRUE(r.clock.WaitForTimers(2));
  r.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return NotProbing(r, b.Key); }));
  EXPECT_EQ(r.Lines("direct candidate confirmed").size(), 1u);
  EXPECT_EQ(r.engine->reconfigures().size(), 1u);
  EXPECT_EQ(r.PathType(b.Key), "direct");
}

// Repeated refreshes while a pass is running add no probes; the peer keeps its mark until the pass
// ends.
TEST(ExactSocketProbe, OneProbePerPeerAtATime) {
  PathRig r(kProbeCaps);
  const types::Node b = Peer(2, "b", {"198.51.100.2:41641", "203.0.113.2:41641"});
  r.d->refreshPaths({b});
  ASSERT_TRUE(Eventually([&] { return r.engine->probes().size() == 2; }));
  r.d->refreshPaths({b});
  r.d->refreshPaths({b});
  EXPECT_FALSE(NotProbing(r, b.Key));
  EXPECT_EQ(r.engine->probes().size(), 2u);

  // Both silent: after the pass's 3 s the peer is unconfirmed and may be probed again.
  r.clock.Advance(kExactProbeTimeout - 1ms);
  EXPECT_FALSE(NotProbing(r, b.Key));
  r.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return NotProbing(r, b.Key); }));
  // "-" is recorded for a peer that was probed but never confirmed.
  EXPECT_EQ(r.PathType(b.Key), "-");
  EXPECT_TRUE(r.Lines("direct candidate confirmed").empty());
  r.d->refreshPaths({b});
  EXPECT_TRUE(Eventually([&] { return r.engine->probes().size() == 4; }));
}

// Both candidates fail with an address error in the same pass, yet recovery is expected only once.
TEST(ExactSocketProbe, AddressGoneFromTheHostRecoversTheNetworkPathOnce) {
  PathRig r(kProbeCaps);
  const types::Node b = Peer(2, "b", {"198.51.100.2:41641", "203.0.113.2:41641"});
  r.SetMap(MapOf({b}));
  r.engine->SetProbeReply(ProbeEP("198.51.100.2:41641"), {ProbeReply::Kind::kAddrNotAvail});
  r.engine->SetProbeReply(ProbeEP("203.0.113.2:41641"), {ProbeReply::Kind::kAddrNotAvail});
  r.d->refreshPaths({b});
  ASSERT_TRUE(Eventually([&] { return NotProbing(r, b.Key); }));
  EXPECT_EQ(r.PathType(b.Key), "-");
  EXPECT_EQ(r.engine->calls("RecoverNetworkPath"), 1);
  EXPECT_EQ(r.Lines("network-path data plane recovery completed").size(), 1u);
}

TEST(ExactSocketProbe, AnswerForReplacedCandidatesChangesNothing) {
  PathRig r(kProbeCaps);
  const types::Node b = Peer(2, "b", {"203.0.113.2:41641"});
  r.engine->SetProbeReply(ProbeEP("203.0.113.2:41641"), {ProbeReply::Kind::kSuccess, 1s});
  r.d->refreshPaths({b});
  ASSERT_TRUE(Eventually([&] { return r.engine->probes().size() == 1; }));
  ASSERT_TRUE(r.clock.WaitForTimers(2));  // the answer's delay and the pass's time-out
  {
    auto lock = Access::LockMu(*r.d);
    // The candidates are replaced under the lock before the delayed answer fires. The answer then
    // arrives for an endpoint the path no longer lists, and nothing is confirmed.
    Access::pathBook(*r.d).paths.at(b.Key)->SetCandidates({ProbeEP("203.0.113.9:41641")});
  }
  r.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return NotProbing(r, b.Key); }));
  // Unlike an unanswered pass, which records "-", this pass is expected to leave an empty path
  // type.
  EXPECT_EQ(r.PathType(b.Key), "");
  EXPECT_TRUE(r.Lines("direct candidate confirmed").empty());
}

TEST(ExactSocketProbe, UnprobeablePeersAreLeftAlone) {
  PathRig r(kProbeCaps);
  // The list covers loopback, link-local, multicast, the mesh range, port 0 and text that does not
  // parse; none of these may be probed.
  const types::Node b = Peer(2, "b",
                             {"127.0.0.1:41641", "[fe80::1]:41641", "224.0.0.1:41641",
                              "100.64.0.9:41641", "198.51.100.2:0", "not an endpoint"});
  r.d->refreshPaths({b});
  EXPECT_TRUE(r.engine->probes().empty());
  auto lock = Access::LockMu(*r.d);
  // Besides sending no probes, the daemon creates no book entries for such a peer.
  EXPECT_FALSE(Access::pathBook(*r.d).paths.contains(b.Key));
  EXPECT_FALSE(Access::pathBook(*r.d).pathType.contains(b.Key));
}

TEST(ExactSocketProbe, UnconfirmedRelayedPeerShowsTheRelay) {
  PathRig r(kProbeCaps);
  const types::Node b = Peer(2, "b", {"203.0.113.2:41641"});
  r.engine->SetProbeReply(ProbeEP("203.0.113.2:41641"), {ProbeReply::Kind::kAddrNotAvail});
  {
    auto lock = Access::LockMu(*r.d);
    // The link is marked relayed, but no relay connection is set up, so the peer has no relay to
    // show.
    Access::relay(*r.d).links[b.Key].relayed = true;
  }
  // Relayed without a connected relay shows nothing.
  r.d->refreshPaths({b});
  ASSERT_TRUE(Eventually([&] { return NotProbing(r, b.Key) && r.PathType(b.Key) == "-"; }));
  // No map applied: the address error recovers nothing.
  EXPECT_EQ(r.engine->calls("RecoverNetworkPath"), 0);
}

// Without kCapProber the candidates go to legacyProbes, one call per peer, and no exact-socket
// probe is sent.
TEST(LegacyDiscoProbe, EnginesWithoutAProberProbeFromASocketOfTheirOwn) {
  PathRig r(testsupport::kCapNetworkRecovery);
  const types::Node b = Peer(2, "b", {"203.0.113.2:41641", "198.51.100.2:41641"});
  const types::Node c = Peer(3, "c", {"203.0.113.3:41641"});
  r.SetMap(MapOf({b, c}));
  r.legacyProbes.AnswerWith(ProbeEP("198.51.100.2:41641"));
  r.d->refreshPaths({b, c});
  ASSERT_TRUE(Eventually([&] { return r.legacyProbes.calls().size() == 2; }));
  ASSERT_TRUE(
      Eventually([&] { return r.PathType(b.Key) == "direct" && r.PathType(c.Key) == "-"; }));
  EXPECT_THAT(r.legacyProbes.calls(), ::testing::UnorderedElementsAre(
                                          ::testing::ElementsAre(ProbeEP("198.51.100.2:41641"),
                                                                 ProbeEP("203.0.113.2:41641")),
                                          ::testing::ElementsAre(ProbeEP("203.0.113.3:41641"))));
  // It neither logs a confirmation nor re-applies the map, and leaves no one-at-a-time mark.
  EXPECT_TRUE(r.Lines("direct candidate confirmed").empty());
  EXPECT_TRUE(r.engine->reconfigures().empty());
  EXPECT_TRUE(NotProbing(r, b.Key));
}

TEST(ProbePool, ThreadsStayWithinThePoolWhateverThePeerCount) {
  PathRig r(kProbeCaps);
  std::vector<types::Node> peers;
  // 200 peers is far more than kProbeWorkers, so most of their probes must queue.
  for (int i = 0; i < 200; ++i) {
    peers.push_back(Peer(static_cast<uint8_t>(i + 2), "p" + std::to_string(i),
                         {"198.51.100." + std::to_string(i % 250) + ":" + std::to_string(1000 + i),
                          "203.0.113." + std::to_string(i % 250) + ":41641"}));
    // Keys must differ beyond the first byte's 256 values.
    peers.back().Key.mutable_bytes()[1] = static_cast<uint8_t>(i >> 8);
  }
  r.d->refreshPaths(peers);
  // Every worker blocks on a silent endpoint; the rest wait their turn in the queue.
  ASSERT_TRUE(Eventually([&] { return r.engine->probes().size() == kProbeWorkers; }));
  // The pool grows to its limit and no further.
  EXPECT_EQ(Access::probes(*r.d)->threads(), kProbeWorkers);
  // This ends the first batch of silent probes at their time-out, which frees every worker for the
  // queued jobs.
  r.clock.Advance(kExactProbeTimeout);
  // Each pass's 3 s count from its start: the next ones start now and wait their own 3 s.
  ASSERT_TRUE(Eventually([&] { return r.engine->probes().size() == 2 * kProbeWorkers; }));
  EXPECT_LE(Access::probes(*r.d)->threads(), kProbeWorkers);
}

TEST(ProbePool, ABatchStartsInOrderOnNoMoreWorkersThanThePoolHas) {
  qv::Mutex mu;
  qv::CondVar cv;
  bool released = false;
  std::vector<int> started;
  {
    // A pool of two workers running five jobs that block until released.
    probePool pool(2);
    EXPECT_TRUE(pool.Idle());
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 5; ++i) {
      // Each job records its index and then waits on the shared flag, so at most two are running
      // at any moment.
      jobs.push_back([&, i] {
        qv::UniqueLock lock(mu);
        started.push_back(i);
        cv.notify_all();
        cv.wait(lock, [&]() QV_REQUIRES(mu) { return released; });
      });
    }
    pool.Submit(std::move(jobs));
    qv::UniqueLock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&]() QV_REQUIRES(mu) { return started.size() == 2; }));
    EXPECT_EQ(pool.threads(), 2u);
    // The first two to start are jobs 0 and 1, which shows a batch is taken from the front in
    // order.
    EXPECT_THAT(started, ::testing::UnorderedElementsAre(0, 1));
    EXPECT_FALSE(pool.Idle());
    released = true;  // also on failure, so the pool's workers can be joined
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&]() QV_REQUIRES(mu) { return started.size() == 5; }));
    lock.unlock();
    // Idle turns true only after all five jobs have returned. The scope then closes, destroying
    // the pool before started is read.
    EXPECT_TRUE(Eventually([&] { return pool.Idle(); }));
  }
  ASSERT_EQ(started.size(), 5u);
  EXPECT_THAT(std::vector(started.begin() + 2, started.end()),
              ::testing::UnorderedElementsAre(2, 3, 4));
}

TEST(DirectProbeLoop, FirstRoundOnTheNextMultipleOfTenSeconds) {
  PathRig r(kProbeCaps);
  // The clock now stands at 3.25 s, between multiples of ten.
  r.clock.Advance(3s + 250ms);  // 00:00:03.25
  const types::Node b = Peer(2, "b", {"203.0.113.2:41641"});
  r.engine->SetProbeReply(ProbeEP("203.0.113.2:41641"), {ProbeReply::Kind::kAddrNotAvail});
  r.SetMap(MapOf({b}));
  Task loop(r.clock, [&](const Context& ctx) { r.d->directProbeLoop(ctx); });
  // The loop has armed its first wait.
  ASSERT_TRUE(r.clock.WaitForTimers(1));
  // This brings the clock to 9.999 s, still short of the first round.
  r.clock.Advance(6s + 749ms);
  EXPECT_TRUE(r.engine->probes().empty());
  r.clock.Advance(1ms);  // 00:00:10
  ASSERT_TRUE(Eventually([&] { return r.engine->probes().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return NotProbing(r, b.Key); }));
  // The next round falls exactly one interval later, at 20 s.
  r.clock.Advance(10s);
  EXPECT_TRUE(Eventually([&] { return r.engine->probes().size() == 2; }));
  loop.Stop();
}

// The watcher.

net::Interface Iface(std::string name, std::vector<std::string> addrs,
                     uint32_t flags = net::kFlagUp | net::kFlagRunning) {
  // The interface is up and running by default; pass flags 0 to make it down.
  net::Interface i;
  i.name = std::move(name);
  i.flags = flags;
  for (const std::string& a : addrs) i.addrs.push_back(net::IPPrefix::MustParse(a));
  return i;
}

// Each case feeds a fixed interface list to the signature function and compares the sorted
// name=address string. Tunnel names, loopback, down links and non-physical address ranges are
// expected to drop out.
TEST(PhysicalNetworkSignature, CountsOnlyPhysicalAddressesOfPhysicalInterfaces) {
  const struct {
    const char* name;
    std::vector<net::Interface> ifaces;
    std::string want;
  } cases[] = {
      {"two addresses sorted whatever the listing order",
       {Iface("en0", {"192.168.1.20/24", "2001:db8::20/64", "10.0.0.7/8"})},
       "en0=10.0.0.7,en0=192.168.1.20,en0=2001:db8::20"},
      {"interfaces sorted too",
       {Iface("en1", {"192.168.2.5/24"}), Iface("en0", {"192.168.1.20/24"})},
       "en0=192.168.1.20,en1=192.168.2.5"},
      {"tunnels, bridges and peer-to-peer links ignored, in any case",
       {Iface("en0", {"192.168.1.20/24"}), Iface("utun4", {"10.9.0.1/32"}),
        Iface("tun0", {"10.9.0.2/32"}), Iface("tap1", {"10.9.0.3/32"}),
        Iface("WG0", {"10.9.0.4/32"}), Iface("awdl0", {"10.9.0.5/32"}),
        Iface("llw0", {"10.9.0.6/32"}), Iface("bridge100", {"10.9.0.7/32"})},
       "en0=192.168.1.20"},
      {"loopback and down interfaces ignored",
       {Iface("lo0", {"192.0.2.1/32"}, net::kFlagUp | net::kFlagLoopback),
        Iface("en0", {"192.168.1.20/24"}, 0), Iface("en1", {"192.168.2.5/24"})},
       "en1=192.168.2.5"},
      {"loopback, link-local, multicast, unspecified and mesh addresses ignored",
       {Iface("en0", {"127.0.0.2/8", "fe80::1/64", "169.254.3.4/16", "ff02::1/128", "0.0.0.0/0",
                      "::/0", "100.64.0.5/10", "100.127.255.254/32", "192.168.1.20/24"})},
       "en0=192.168.1.20"},
      {"a temporary IPv6 address is one more entry",
       {Iface("en0", {"2001:db8::20/64", "2001:db8::a1b2:c3d4/64"})},
       "en0=2001:db8::20,en0=2001:db8::a1b2:c3d4"},
      {"no physical address", {Iface("utun0", {"10.9.0.1/32"})}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<net::Interface> ifaces = c.ifaces;
    // The lister returns a copy of the case's interfaces as a successful Result.
    EXPECT_EQ(physicalNetworkSignature([&] { return Result<std::vector<net::Interface>>(ifaces); }),
              c.want);
  }
  // A lister error gives the same empty signature as a host with no physical address.
  EXPECT_EQ(physicalNetworkSignature([] {
              return Result<std::vector<net::Interface>>(Error::New("getifaddrs: denied"));
            }),
            "");
}

TEST(NetworkPathLoop, RecoversOnceForEachMoveAndIgnoresEmptyTicks) {
  PathRig r(kProbeCaps);
  r.SetInterfaces(std::vector{Iface("en0", {"192.168.1.20/24"})});
  Task loop(r.clock, [&](const Context& ctx) { r.d->networkPathLoop(ctx); });
  // A tick waits until the loop sleeps and swaps the interface list. It advances one interval,
  // then waits for the next sleep, so checks run only after the tick's work is done.
  auto tick = [&](Result<std::vector<net::Interface>> now) {
    ASSERT_TRUE(r.clock.WaitForTimers(1));
    r.SetInterfaces(std::move(now));
    r.clock.Advance(kNetworkPathInterval);
    ASSERT_TRUE(r.clock.WaitForTimers(1));  // the tick is over once the loop sleeps again
  };
  const char* kMoved = "physical network address changed; resetting control and data paths";

  // Without an applied map the move resets the control connections but recovers nothing.
  tick(std::vector{Iface("en0", {"192.168.7.3/24"})});
  EXPECT_EQ(r.Lines(kMoved).size(), 1u);
  EXPECT_EQ(r.engine->calls("RecoverNetworkPath"), 0);

  r.SetMap(MapOf({Peer(2, "b", {"203.0.113.2:41641"})}));
  // The extra tunnel interface does not change the signature, so it is not counted as a move.
  tick(std::vector{Iface("en0", {"192.168.7.3/24"}), Iface("utun3", {"10.9.0.1/32"})});
  // The error and the mesh-only tick both give an empty signature. These are ignored rather than
  // treated as the host leaving the network.
  tick(Error::New("getifaddrs: busy"));
  tick(std::vector{Iface("en0", {"100.64.0.1/32"})});  // only a mesh address: no signature
  EXPECT_EQ(r.Lines(kMoved).size(), 1u);
  // Compared with the signature from before the empty ticks: still no change.
  tick(std::vector{Iface("en0", {"192.168.7.3/24"})});
  EXPECT_EQ(r.Lines(kMoved).size(), 1u);

  // A new physical interface changes the signature. With a map now applied, this first counted
  // move also calls RecoverNetworkPath.
  tick(std::vector{Iface("en0", {"192.168.7.3/24"}), Iface("en5", {"10.1.2.3/24"})});
  EXPECT_EQ(r.Lines(kMoved).size(), 2u);
  EXPECT_EQ(r.engine->calls("RecoverNetworkPath"), 1);
  EXPECT_THAT(
      r.Lines("physical network changed; rebuilding WireGuard socket"),
      ::testing::ElementsAre(::testing::HasSubstr("err=\"physical network address changed\"")));
  // The interface going down is a move too.
  tick(std::vector{Iface("en0", {"192.168.7.3/24"}), Iface("en5", {"10.1.2.3/24"}, 0)});
  // Each distinct signature change recovers once, so this second change brings the count to 2.
  EXPECT_EQ(r.engine->calls("RecoverNetworkPath"), 2);
  loop.Stop();
}

}  // namespace
}  // namespace qv::daemon
