/*
 * Tests the disco responder and the probing built on it. The Serving fixture binds a responder
 * with ListenDisco and runs its blocking Serve loop on a thread; its destructor cancels the
 * context and joins, so every test ends with the loop stopped. The responder tests send datagrams
 * over loopback and check which ones get a pong and how Serve ends. The Probe and ProbeAll tests
 * aim at fake peers or real responders and check that only the pong for a probe's own ping counts,
 * that deadlines and cancellation are kept, and which candidate a PeerPath adopts.
 */
#include "internal/magicsock/responder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/magicsock/disco.h"
#include "internal/magicsock/fake_udp_peer.h"
#include "internal/magicsock/peer_path.h"
#include "internal/magicsock/probe.h"

namespace qv::magicsock {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A responder serving on its own thread until the fixture goes away.
struct Serving {
  std::unique_ptr<DiscoResponder> r;
  // Cancelling this context ends Serve, because the responder closes its socket when the context
  // ends.
  CancelContext cc = WithCancel(Background());
  std::thread t;
  Error result;
  explicit Serving(const char* addr = "127.0.0.1:0") : r(std::move(ListenDisco(addr).value())) {
    // The thread starts in the constructor body, after every member (result included) exists, so
    // the lambda's writes to result and its use of cc never touch an unconstructed member.
    t = std::thread([this] { result = r->Serve(cc.ctx); });
  }
  // Cancel first so that Serve returns and the join cannot hang. The joinable check covers tests
  // that already called Join.
  ~Serving() {
    cc.cancel();
    if (t.joinable()) t.join();
  }
  // Blocks until Serve returns and hands back its error. Call it at most once; afterwards the
  // destructor skips the join.
  Error Join() {
    t.join();
    return result;
  }
};

// Each wrong message goes out first: a pong, another message type, a ping one byte short, and
// plain text. Only the 200-byte ping that follows may be answered.
TEST(DiscoResponderTest, AnswersOnlyPingsWithSeventeenBytes) {
  Serving s;
  auto c = net::DialUDPAddr(s.r->LocalAddr());
  ASSERT_TRUE(c.ok());
  const DiscoTxID id = {8, 7, 6, 5, 4, 3, 2, 1};
  const DiscoTxID other = {1, 1, 1, 1, 1, 1, 1, 1};
  auto pong = EncodeDiscoPong(other);
  auto type3 = encodeDisco(3, other);
  auto ping = EncodeDiscoPing(other);
  // Non-pings first, the long ping last: on loopback replies come back in order, so the first
  // reply is the answer to the last ping only if nothing else was answered.
  for (ByteView m : {ByteView(pong), ByteView(type3), ByteView(ping).first(16),
                     ByteView(AsBytes("hello, not disco at all"))}) {
    // Background() is passed because a Write on loopback is expected to complete without waiting.
    ASSERT_TRUE((*c)->Write(Background(), m).ok());
  }
  const auto ping_id = EncodeDiscoPing(id);
  Bytes long_ping(ping_id.begin(), ping_id.end());
  // Padding makes the ping 200 bytes. The reply must still be exactly kDiscoSize, so the trailing
  // bytes are ignored rather than echoed.
  long_ping.resize(200, 0x55);
  ASSERT_TRUE((*c)->Write(Background(), long_ping).ok());

  uint8_t buf[256];
  auto rc = WithTimeout(Background(), milliseconds(2000));
  // Two seconds is only a ceiling for the wait; on loopback the pong normally arrives at once.
  auto n = (*c)->Read(rc.ctx, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, kDiscoSize);
  DecodedDisco d = DecodeDisco(ByteView(buf, *n));
  EXPECT_TRUE(d.is_pong);
  // The pong carries the id of the long ping, not the other id used in the ignored messages.
  EXPECT_EQ(d.tx, id);
  // A second read that still gets data within 150 ms would mean one of the non-pings was answered.
  auto quiet = WithTimeout(Background(), milliseconds(150));
  EXPECT_FALSE((*c)->Read(quiet.ctx, buf).ok()) << "answered something that was not a ping";
}

// Covers three ways Serve can end: Close from another thread, cancellation while it runs, and a
// context already cancelled before it starts. Each must report a closed-socket error.
TEST(DiscoResponderTest, ServeEndsAfterCloseAndAfterCancellation) {
  {
    Serving s;
    // The short sleep gives the serving thread time to block in its read, so the cases test
    // interrupting a pending read.
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(s.r->Close().ok());
    Error e = s.Join();
    EXPECT_TRUE(e.IsClosed()) << e.message();
  }
  {
    Serving s;
    std::this_thread::sleep_for(milliseconds(20));
    auto t0 = steady_clock::now();
    s.cc.cancel();
    Error e = s.Join();
    EXPECT_TRUE(e.IsClosed()) << e.message();
    // Cancellation must unblock the read promptly, well within the one-second bound, instead of
    // waiting for traffic.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
  }
  {
    // A context that ended before Serve began.
    auto r = ListenDisco("127.0.0.1:0");
    ASSERT_TRUE(r.ok());
    auto cc = WithCancel(Background());
    cc.cancel();
    // No thread is needed here: Serve must see the ended context and return on the caller's
    // thread.
    EXPECT_TRUE((*r)->Serve(cc.ctx).IsClosed());
  }
}

// ":0" binds one ephemeral port on every address, so the same port must answer probes on both IPv4
// and IPv6 loopback.
TEST(DiscoResponderTest, ListenDiscoAddresses) {
  auto any = ListenDisco(":0");
  ASSERT_TRUE(any.ok()) << any.error().message();
  const uint16_t port = (*any)->LocalAddr().Port();
  EXPECT_NE(port, 0);
  auto cc = WithCancel(Background());
  // The result of Serve is discarded because this thread only keeps the responder answering while
  // the probes run.
  std::thread t([&] { (void)(*any)->Serve(cc.ctx); });
  // ":port" listens on both families.
  EXPECT_TRUE(
      Probe(Background(), net::AddrPort::MustParse(StrCat("127.0.0.1:", port)), milliseconds(2000))
          .ok());
  // The IPv6 probe runs only when this host can bind ::1 at all.
  if (net::ListenUDP("[::1]:0").ok()) {
    EXPECT_TRUE(
        Probe(Background(), net::AddrPort::MustParse(StrCat("[::1]:", port)), milliseconds(2000))
            .ok());
  }
  cc.cancel();
  t.join();

  // An address with no port must fail. The error must not mention magicsock, which shows that
  // resolve and bind errors are passed up unwrapped.
  auto bad = ListenDisco("127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("magicsock"), std::string::npos) << bad.error().message();
  // A host name is resolved before binding; "localhost" must end up on a loopback address.
  auto named = ListenDisco("localhost:0");
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_TRUE((*named)->LocalAddr().Addr().IsLoopback());
}

// The fake answers each ping with a pong for an id differing in its first byte, then a ping
// carrying the right id, and, for the honest peer only, the right pong. A probe must skip the
// first two.
TEST(ProbeTest, WaitsForThePongOfItsOwnPing) {
  // Answers each ping first with a pong for another id, then, when asked to, with the right one.
  auto fake = [](bool answer) {
    return [answer](net::UDPConn& c, ByteView msg, const net::AddrPort& from) {
      DecodedDisco d = DecodeDisco(msg);
      if (!d.is_ping) return;
      DiscoTxID wrong = d.tx;
      // Flipping one bit gives an id that is close to the real one but different.
      wrong[0] ^= 1;
      (void)c.WriteTo(Background(), EncodeDiscoPong(wrong), from);
      (void)c.WriteTo(Background(), EncodeDiscoPing(d.tx), from);  // not a pong
      if (answer) (void)c.WriteTo(Background(), EncodeDiscoPong(d.tx), from);
    };
  };
  FakeUDPPeer honest(fake(true));
  FakeUDPPeer liar(fake(false));
  EXPECT_TRUE(Probe(Background(), honest.Addr(), milliseconds(2000)).ok());
  auto t0 = steady_clock::now();
  Error e = Probe(Background(), liar.Addr(), milliseconds(150));
  // Against the liar the probe must run out its own 150 ms deadline, not accept a near-miss.
  EXPECT_TRUE(e.IsDeadline()) << "accepted a pong for another ping: " << e.message();
  // The lower bound of 140 ms allows 10 ms of timer slack under the 150 ms deadline.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(140));
}

TEST(ProbeTest, CancelledProbeReturnsAtOnce) {
  // The silent peer never replies, so only cancellation can end the probe.
  FakeUDPPeer silent([](net::UDPConn&, ByteView, const net::AddrPort&) {});
  auto cc = WithCancel(Background());
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cc.cancel();
  });
  auto t0 = steady_clock::now();
  // The 10-second timeout is far longer than the 100 ms until cancellation, so an early return can
  // only come from the cancel.
  Error e = Probe(cc.ctx, silent.Addr(), std::chrono::seconds(10));
  auto took = steady_clock::now() - t0;
  later.join();
  EXPECT_TRUE(e.IsCanceled()) << e.message();
  EXPECT_LT(took, milliseconds(1500));
  // Already cancelled: nothing waits.
  EXPECT_TRUE(Probe(cc.ctx, silent.Addr(), std::chrono::seconds(10)).IsCanceled());
}

// Checks that ProbeAll fails with a fixed message when nothing answers, and that otherwise it
// returns and adopts the first candidate that answers.
TEST(ProbeTest, ProbeAllConfirmsTheFirstAnsweringCandidate) {
  Serving a, b;
  PeerPath empty(types::Key{});
  // A path with no candidates fails at once with the same message as one whose candidates all
  // fail.
  auto none = ProbeAll(Background(), empty, milliseconds(100));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "magicsock: no direct path confirmed");

  // A closed port (refused at once), then two responders; sorted order decides between those.
  auto gone = net::ListenUDP("127.0.0.1:0");
  // The port is taken from a socket that is then closed, so probes to it are refused.
  const net::AddrPort closed = (*gone)->LocalAddr();
  (void)(*gone)->Close();
  PeerPath p(types::Key{});
  p.SetCandidates({b.r->LocalAddr(), closed, a.r->LocalAddr()});
  // Candidates() may reorder what SetCandidates received, so the expectation is computed from the
  // order it reports.
  auto order = p.Candidates();
  auto got = ProbeAll(Background(), p, milliseconds(500));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // At most one of the first two entries can be the closed port, so the first entry that is not
  // closed is the earliest live responder.
  net::AddrPort first_alive = order[0] == closed ? order[1] : order[0];
  EXPECT_EQ(*got, first_alive);
  // A confirmed candidate switches the path to direct with that endpoint.
  EXPECT_EQ(p.Current().kind, "direct");
  EXPECT_EQ(p.Current().endpoint, first_alive);

  PeerPath dead(types::Key{});
  dead.SetCandidates({closed});
  EXPECT_EQ(ProbeAll(Background(), dead, milliseconds(100)).error().message(),
            "magicsock: no direct path confirmed");
  // When every probe fails the path remains on the relay.
  EXPECT_EQ(dead.Current().kind, "relay");
}

}  // namespace
}  // namespace qv::magicsock
