/*
 * Tests the STUN discovery calls against fake UDP peers on loopback. A noisy server shows which
 * datagrams STUNConn skips and DiscoverReflexive does not, and a silent one drives the deadline
 * and cancellation paths. The GatherEndpoints case checks where a STUN answer joins the interface
 * list. Context deadlines are kept well under the 3 s default, so the timing bounds tell which
 * limit ended a wait.
 */
#include "internal/magicsock/reflexive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/magicsock/disco.h"
#include "internal/magicsock/endpoints.h"
#include "internal/magicsock/fake_udp_peer.h"
#include "internal/magicsock/responder.h"

namespace qv::magicsock {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Per the STUN header layout, this is the 12-byte transaction ID that follows the 2-byte type,
// 2-byte length and 4-byte magic cookie.
ByteView TxOf(ByteView req) { return req.subspan(8, 12); }

// Answers each Binding request with what the server would see, after the noise a busy
// WireGuard port carries: a disco ping, a WireGuard-sized datagram and a stale transaction.
FakeUDPPeer::Handler NoisyServer() {
  return [](net::UDPConn& c, ByteView req, const net::AddrPort& from) {
    if (!IsBindingRequest(req)) return;
    // Any disco nonce works here; the ping is noise only.
    DiscoTxID id = {9, 9, 9, 9, 9, 9, 9, 9};
    (void)c.WriteTo(Background(), EncodeDiscoPing(id), from);
    Bytes wg(1420, 0xab);
    // 1420 bytes starting with type 4 looks like WireGuard transport data.
    wg[0] = 4;
    (void)c.WriteTo(Background(), wg, from);
    Bytes stale_tx(TxOf(req).begin(), TxOf(req).end());
    stale_tx[0] ^= 0xff;
    (void)c.WriteTo(Background(), BindingSuccess(stale_tx, net::AddrPort::MustParse("1.1.1.1:1")),
                    from);
    (void)c.WriteTo(Background(), BindingSuccess(TxOf(req), from), from);
  };
}

FakeUDPPeer::Handler Silent() {
  return [](net::UDPConn&, ByteView, const net::AddrPort&) {};
}

// A context the test cancels after d, from another thread.
struct LaterCancel {
  CancelContext cc = WithCancel(Background());
  std::thread t;
  explicit LaterCancel(milliseconds d) {
    // The lambda captures this, so the cancel thread uses the live struct, and the destructor's
    // join keeps the struct alive until cancel has run.
    t = std::thread([this, d] {
      std::this_thread::sleep_for(d);
      cc.cancel();
    });
  }
  ~LaterCancel() { t.join(); }
};

TEST(STUNConnTest, SkipsOtherTrafficThenServeUsesTheSameSocket) {
  FakeUDPPeer server(NoisyServer());
  auto conn = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(conn.ok());
  const net::AddrPort local = (*conn)->LocalAddr();
  // A short context deadline becomes the read deadline; it must be gone afterwards.
  auto tc = WithTimeout(Background(), milliseconds(300));
  auto ep = STUNConn(tc.ctx, **conn, server.AddrText());
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  // The server answers with the sender's address as it saw it, so on loopback the reflexive
  // endpoint equals the bound address.
  EXPECT_EQ(*ep, local);

  auto responder = NewDiscoResponder(std::move(*conn));
  auto serve_cc = WithCancel(Background());
  std::thread serving([&] { (void)responder->Serve(serve_cc.ctx); });
  // Waiting past the 300 ms discovery deadline means a read deadline left on the socket would
  // already have failed Serve's reads.
  std::this_thread::sleep_for(milliseconds(400));  // past the discovery's deadline
  auto probe = net::DialUDPAddr(local);
  ASSERT_TRUE(probe.ok());
  DiscoTxID id = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE((*probe)->Write(Background(), EncodeDiscoPing(id)).ok());
  uint8_t buf[64];
  auto rc = WithTimeout(Background(), milliseconds(2000));
  auto n = (*probe)->Read(rc.ctx, buf);
  // A timeout here means the responder never answered the ping on the reused socket.
  ASSERT_TRUE(n.ok()) << "the responder stopped with the discovery deadline: "
                      << n.error().message();
  DecodedDisco d = DecodeDisco(ByteView(buf, *n));
  EXPECT_TRUE(d.is_pong);
  EXPECT_EQ(d.tx, id);
  serve_cc.cancel();
  serving.join();
}

TEST(STUNConnTest, ReadErrorsAreWrappedAndClearTheDeadline) {
  FakeUDPPeer server(Silent());
  auto conn = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(conn.ok());
  auto tc = WithTimeout(Background(), milliseconds(100));
  auto t0 = steady_clock::now();
  auto ep = STUNConn(tc.ctx, **conn, server.AddrText());
  ASSERT_FALSE(ep.ok());
  EXPECT_TRUE(ep.error().IsDeadline()) << ep.error().message();
  // rfind at position 0 checks for a prefix.
  EXPECT_EQ(ep.error().message().rfind("magicsock: STUN read: ", 0), 0u) << ep.error().message();
  // Well below 3 s, so the 100 ms context deadline, not kSTUNTimeout, ended the wait.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));

  // The socket reads again with no deadline left over.
  auto sender = net::DialUDPAddr((*conn)->LocalAddr());
  ASSERT_TRUE((*sender)->Write(Background(), AsBytes("x")).ok());
  uint8_t buf[8];
  auto rc = WithTimeout(Background(), milliseconds(2000));
  // A deadline left from the failed call would make this read fail at once rather than receive the
  // "x".
  EXPECT_TRUE((*conn)->ReadFrom(rc.ctx, buf).ok());
}

TEST(STUNConnTest, CancellationEndsEachDiscoveryAtOnce) {
  FakeUDPPeer server(Silent());
  struct Case {
    const char* name;
    std::function<Error(const Context&)> run;
    std::string want;
  };
  auto conn = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(conn.ok());
  const std::vector<Case> cases = {
      {"STUNConn",
       [&](const Context& ctx) { return STUNConn(ctx, **conn, server.AddrText()).error(); },
       "magicsock: STUN read: context canceled"},
      {"DiscoverReflexive",
       [&](const Context& ctx) { return DiscoverReflexive(ctx, server.AddrText()).error(); },
       "magicsock: STUN read: context canceled"},
  };
  // Each case gets its own LaterCancel, and its thread is joined at the end of that iteration,
  // before the next case starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaterCancel later(milliseconds(100));
    auto t0 = steady_clock::now();
    Error e = c.run(later.cc.ctx);
    auto took = steady_clock::now() - t0;
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(e.IsCanceled());
    // Cancellation after 100 ms must end the read well before the 3 s bound.
    EXPECT_LT(took, milliseconds(1500)) << "waited for the 3 s bound instead";
  }
}

TEST(DiscoverReflexiveTest, OneDatagramDecides) {
  FakeUDPPeer good([](net::UDPConn& c, ByteView req, const net::AddrPort& from) {
    if (IsBindingRequest(req)) (void)c.WriteTo(Background(), BindingSuccess(TxOf(req), from), from);
  });
  // DiscoverReflexive's single read gets this server's disco ping first, so the call fails.
  FakeUDPPeer noisy(NoisyServer());  // its first datagram is a disco ping
  auto ep = DiscoverReflexive(Background(), good.AddrText());
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  EXPECT_EQ(ep->Addr().String(), "127.0.0.1");
  EXPECT_NE(ep->Port(), 0);
  // The answer carries the client's ephemeral port, not the server's.
  EXPECT_NE(ep->Port(), good.Addr().Port());
  auto bad = DiscoverReflexive(Background(), noisy.AddrText());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "magicsock: not a STUN success response");
}

TEST(DiscoverReflexiveTest, UsesTheContextDeadlineWhateverItsDistance) {
  FakeUDPPeer server(Silent());
  auto tc = WithTimeout(Background(), milliseconds(150));
  auto t0 = steady_clock::now();
  auto ep = DiscoverReflexive(tc.ctx, server.AddrText());
  auto took = steady_clock::now() - t0;
  ASSERT_FALSE(ep.ok());
  EXPECT_TRUE(ep.error().IsDeadline()) << ep.error().message();
  // 150 ms minus 10 ms slack shows the call waited for the context deadline. The upper bound shows
  // the 3 s default was not used.
  EXPECT_GE(took, milliseconds(140));
  EXPECT_LT(took, milliseconds(1500));
}

TEST(DiscoverReflexiveTest, ResolveFailuresPassUnchanged) {
  auto ep = DiscoverReflexive(Background(), "no-port-here");
  ASSERT_FALSE(ep.ok());
  // The lookup error for a host without a port comes back unwrapped, with no magicsock prefix.
  EXPECT_EQ(ep.error().message().find("magicsock"), std::string::npos) << ep.error().message();
}

TEST(DiscoverReflexiveFromPortTest, PortRules) {
  auto zero = DiscoverReflexiveFromPort(Background(), 0, "127.0.0.1:1");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "magicsock: stable listen port is required");

  // A port that is taken on every IPv4 address.
  auto taken = net::ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(taken.ok());
  uint16_t port = (*taken)->LocalAddr().Port();
  auto busy = DiscoverReflexiveFromPort(Background(), port, "127.0.0.1:1");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message().rfind(StrCat("magicsock: bind discovery port ", port, ": "), 0),
            0u)
      << busy.error().message();
  EXPECT_TRUE(busy.error().IsErrno(EADDRINUSE)) << busy.error().message();
}

TEST(GatherEndpointsTest, STUNEntryComesLastAndOnce) {
  // The list without a STUN server is the baseline the other calls are compared against.
  const auto plain = GatherEndpoints(Background(), 41641, "");
  FakeUDPPeer server([](net::UDPConn& c, ByteView req, const net::AddrPort& from) {
    if (IsBindingRequest(req)) {
      (void)c.WriteTo(Background(),
                      BindingSuccess(TxOf(req), net::AddrPort::MustParse("203.0.113.9:1234")),
                      from);
    }
  });
  auto with = GatherEndpoints(Background(), 41641, server.AddrText());
  ASSERT_EQ(with.size(), plain.size() + 1);
  EXPECT_EQ(with.back(), "203.0.113.9:1234");
  // The interface entries come first, in the same order, with the STUN entry appended.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), with.begin()));

  // A STUN answer equal to an interface entry is not listed twice.
  if (!plain.empty()) {
    auto first = net::AddrPort::MustParse(plain.front());
    FakeUDPPeer echo([first](net::UDPConn& c, ByteView req, const net::AddrPort& from) {
      if (IsBindingRequest(req))
        (void)c.WriteTo(Background(), BindingSuccess(TxOf(req), first), from);
    });
    // The echo server reports the first interface entry as the reflexive address, and the list
    // must come back unchanged.
    EXPECT_EQ(GatherEndpoints(Background(), 41641, echo.AddrText()), plain);
  }
  // A failing server is ignored.
  FakeUDPPeer silent(Silent());
  auto tc = WithTimeout(Background(), milliseconds(100));
  // The 100 ms deadline makes the silent server's failure quick, and the failure leaves the
  // baseline list unchanged.
  EXPECT_EQ(GatherEndpoints(tc.ctx, 41641, silent.AddrText()), plain);
}

}  // namespace
}  // namespace qv::magicsock
