/*
 * Tests UDPConn over loopback: round trips with source addresses, dual-stack address mapping,
 * connected and locally bound sockets, dial errors, batched I/O, blocking reads ended by
 * cancellation, deadline or close, and option and address errors. The global operator new is
 * replaced to count the current thread's allocations, so the batch test can check the
 * no-allocation promise around single calls. Tests needing IPv6 skip it, or limit themselves to
 * IPv4, when [::1] cannot be bound.
 */
#include "platform/net/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Counts heap allocations made by the current thread while counting is on, to hold the batch
// calls to their promise of no allocation.
namespace {
// Thread-local so that allocations made by other threads, such as the async readers below, never
// count.
thread_local bool g_counting = false;
thread_local size_t g_allocs = 0;
}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (g_counting) ++g_allocs;
  // A zero-byte request is rounded up to one byte, so a null return from malloc always means
  // exhaustion and raises bad_alloc.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qv::net {
namespace {

using std::chrono::milliseconds;

// A failed listen records a non-fatal expectation and returns null; callers then ASSERT on the
// pointer before using it.
std::unique_ptr<UDPConn> Listen(const char* addr, const UDPOptions& opts = {}) {
  auto c = ListenUDP(addr, opts);
  EXPECT_TRUE(c.ok()) << addr << ": " << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

UDPMessage Msg(MutableByteView buf, size_t n = 0, AddrPort addr = {}) {
  UDPMessage m;
  m.buf = buf;
  m.n = n;
  m.addr = std::move(addr);
  return m;
}

// Probes by binding the IPv6 loopback; the probe socket is closed as soon as the result is
// dropped.
bool HaveIPv6() { return ListenUDP("[::1]:0").ok(); }

TEST(UDPTest, RoundTripWithSourceAddresses) {
  // Each pair is the bind string and the textual host LocalAddr is expected to report.
  std::vector<std::pair<const char*, const char*>> families = {{"127.0.0.1:0", "127.0.0.1"}};
  if (HaveIPv6()) families.push_back({"[::1]:0", "::1"});
  for (auto [bind, host] : families) {
    auto a = Listen(bind);
    auto b = Listen(bind);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->LocalAddr().Addr().String(), host);
    // The port is non-zero because LocalAddr is read back from the kernel after bind.
    EXPECT_NE(a->LocalAddr().Port(), 0);
    ASSERT_TRUE(a->WriteTo(Background(), AsBytes("hello"), b->LocalAddr()).ok());
    Bytes buf(64);
    auto r = b->ReadFrom(Background(), buf);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(AsText(ByteView(buf).first(r->n)), "hello");
    // Both sockets are bound to a specific loopback address, so the reported source equals the
    // sender's LocalAddr exactly.
    EXPECT_EQ(r->from, a->LocalAddr());
    // Answer to the address the datagram came from.
    ASSERT_TRUE(b->WriteTo(Background(), AsBytes("back"), r->from).ok());
    auto r2 = a->ReadFrom(Background(), buf);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(AsText(ByteView(buf).first(r2->n)), "back");
    EXPECT_EQ(r2->from, b->LocalAddr());
  }
}

TEST(UDPTest, DualStackSocketSeesMappedSenders) {
  if (!HaveIPv6()) GTEST_SKIP() << "no IPv6 loopback";
  auto any = Listen("[::]:0");
  auto v4 = Listen("127.0.0.1:0");
  ASSERT_TRUE(any && v4);
  EXPECT_TRUE(any->is_ipv6());
  AddrPort to(IPAddr::From4({127, 0, 0, 1}), any->LocalAddr().Port());
  ASSERT_TRUE(v4->WriteTo(Background(), AsBytes("x"), to).ok());
  Bytes buf(8);
  auto r = any->ReadFrom(Background(), buf);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->from.Addr().Is4In6()) << r->from.String();
  EXPECT_EQ(r->from.Addr().Unmap(), v4->LocalAddr().Addr());
  // Both forms of the IPv4 destination work from the dual-stack socket.
  ASSERT_TRUE(any->WriteTo(Background(), AsBytes("1"), r->from).ok());
  ASSERT_TRUE(any->WriteTo(Background(), AsBytes("2"), v4->LocalAddr()).ok());
  for (const char* want : {"1", "2"}) {
    auto got = v4->ReadFrom(Background(), buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(AsText(ByteView(buf).first(got->n)), want);
  }
  // An IPv4 socket cannot reach an IPv6 address, and says so before sending anything.
  Error e = v4->WriteTo(Background(), AsBytes("x"), AddrPort::MustParse("[::1]:9"));
  EXPECT_TRUE(e.IsErrno(EAFNOSUPPORT)) << e.message();
  // v6only keeps IPv4 senders out.
  UDPOptions only;
  only.v6only = true;
  auto strict = Listen("[::]:0", only);
  ASSERT_TRUE(strict);
  ASSERT_TRUE(v4->WriteTo(Background(), AsBytes("x"),
                          AddrPort(IPAddr::From4({127, 0, 0, 1}), strict->LocalAddr().Port()))
                  .ok());
  // With v6only set the IPv4 datagram is never delivered, so the read can only end at the 50 ms
  // deadline with Timeout.
  ASSERT_TRUE(strict->SetReadDeadline(RealClock().Now() + milliseconds(50)).ok());
  auto none = strict->ReadFrom(Background(), buf);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(Error::Timeout()));
}

TEST(UDPTest, ConnectedSocket) {
  auto server = Listen("127.0.0.1:0");
  ASSERT_TRUE(server);
  auto c = DialUDP(Background(), StrCat("localhost:", server->LocalAddr().Port()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), server->LocalAddr());
  ASSERT_TRUE((*c)->Write(Background(), AsBytes("ping")).ok());
  Bytes buf(16);
  auto r = server->ReadFrom(Background(), buf);
  ASSERT_TRUE(r.ok());
  // The sender address equals the dialed socket's LocalAddr, so that address is the concrete one
  // chosen at connect, not the wildcard.
  EXPECT_EQ(r->from, (*c)->LocalAddr());
  ASSERT_TRUE(server->WriteTo(Background(), AsBytes("pong"), r->from).ok());
  auto n = (*c)->Read(Background(), buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(AsText(ByteView(buf).first(*n)), "pong");
  // A datagram from anyone else does not reach the connected socket.
  auto other = Listen("127.0.0.1:0");
  // The kernel drops a datagram from a source other than the connected peer, so the read below can
  // only time out.
  ASSERT_TRUE(other->WriteTo(Background(), AsBytes("stranger"), (*c)->LocalAddr()).ok());
  ASSERT_TRUE((*c)->SetReadDeadline(RealClock().Now() + milliseconds(50)).ok());
  auto none = (*c)->Read(Background(), buf);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(Error::Timeout()));
}

TEST(UDPTest, DialFromChosenLocalAddress) {
  auto server = Listen("127.0.0.1:0");
  ASSERT_TRUE(server);
  // 127.0.0.2 is loopback on Linux but never what a wildcard bind would send from.
  for (const char* local : {"127.0.0.1:0", "127.0.0.2:0"}) {
    auto c = DialUDPFrom(AddrPort::MustParse(local), server->LocalAddr());
    ASSERT_TRUE(c.ok()) << local << ": " << c.error().message();
    EXPECT_EQ((*c)->LocalAddr().Addr(), AddrPort::MustParse(local).Addr());
    EXPECT_NE((*c)->LocalAddr().Port(), 0);
    EXPECT_EQ((*c)->RemoteAddr(), server->LocalAddr());
    ASSERT_TRUE((*c)->Write(Background(), AsBytes("ping")).ok());
    Bytes buf(16);
    auto r = server->ReadFrom(Background(), buf);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->from, (*c)->LocalAddr());
    // Only the remote gets through: a stranger first, then the remote.
    auto stranger = Listen("127.0.0.1:0");
    ASSERT_TRUE(stranger->WriteTo(Background(), AsBytes("stranger"), (*c)->LocalAddr()).ok());
    ASSERT_TRUE(server->WriteTo(Background(), AsBytes("pong"), r->from).ok());
    auto n = (*c)->Read(Background(), buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(AsText(ByteView(buf).first(*n)), "pong");
  }

  // A fixed port is bound as given.
  uint16_t port = 0;
  {
    // The probe socket closes at the end of the block, freeing a port that was just in use so it
    // can be bound explicitly below.
    auto probe = Listen("127.0.0.1:0");
    port = probe->LocalAddr().Port();
  }
  auto fixed = DialUDPFrom(AddrPort(IPAddr::From4({127, 0, 0, 1}), port), server->LocalAddr());
  ASSERT_TRUE(fixed.ok()) << fixed.error().message();
  EXPECT_EQ((*fixed)->LocalAddr().Port(), port);
}

TEST(UDPTest, DialFromReportsRefusedPortOnNextRead) {
  auto gone = Listen("127.0.0.1:0");
  ASSERT_TRUE(gone);
  const AddrPort remote = gone->LocalAddr();
  ASSERT_TRUE(gone->Close().ok());
  auto c = DialUDPFrom(AddrPort::MustParse("127.0.0.1:0"), remote);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->Write(Background(), AsBytes("x")).ok());
  // The port-unreachable answer is kept by the connected socket for its next operation.
  ASSERT_TRUE((*c)->SetReadDeadline(RealClock().Now() + 2s).ok());
  Bytes buf(8);
  auto r = (*c)->Read(Background(), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsErrno(ECONNREFUSED)) << r.error().message();
}

// Both failures must keep their errno and carry the remote in the message through DialUDPFrom's
// Wrap.
TEST(UDPTest, DialFromErrors) {
  auto server = Listen("127.0.0.1:0");
  auto taken = Listen("127.0.0.1:0");
  ASSERT_TRUE(server && taken);
  struct Case {
    const char* name;
    AddrPort local;
    AddrPort remote;
    int errnum;
  };
  const Case cases[] = {
      {"local port in use", taken->LocalAddr(), server->LocalAddr(), EADDRINUSE},
      {"IPv4 local, IPv6 remote", AddrPort::MustParse("127.0.0.1:0"),
       AddrPort::MustParse("[::1]:9"), EAFNOSUPPORT},
  };
  for (const Case& c : cases) {
    auto r = DialUDPFrom(c.local, c.remote);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().IsErrno(c.errnum)) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.remote.String()), std::string::npos)
        << r.error().message();
  }
}

TEST(UDPTest, BatchRoundTripInOrderWithoutAllocation) {
  auto a = Listen("127.0.0.1:0");
  UDPOptions big_buffer;
  big_buffer.recv_buffer = 1 << 20;
  // The 1 MiB receive buffer lets all 150 datagrams queue before the first read.
  auto b = Listen("127.0.0.1:0", big_buffer);
  ASSERT_TRUE(a && b);
  // 150 messages go as sendmmsg chunks of 64, 64 and 22. Sizes are 20 + 7i bytes, at most 1063,
  // which fits the 2048-byte receive buffers.
  constexpr size_t kCount = 150;  // more than one sendmmsg batch
  std::vector<Bytes> out(kCount);
  std::vector<UDPMessage> send(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    out[i].resize(20 + i * 7);
    // The pattern depends on i, so a reordered or mixed-up datagram fails the comparison.
    for (size_t j = 0; j < out[i].size(); ++j) out[i][j] = static_cast<uint8_t>(i * 31 + j);
    send[i].buf = out[i];
    send[i].n = out[i].size();
    send[i].addr = b->LocalAddr();
  }
  const Context ctx = Background();  // made outside the counted calls
  // Counting is switched on around the single call only, so the test's own vectors and messages
  // are not counted.
  g_counting = true;
  g_allocs = 0;
  Error we = a->WriteBatch(ctx, send);
  size_t write_allocs = g_allocs;
  g_counting = false;
  ASSERT_TRUE(we.ok()) << we.message();
  EXPECT_EQ(write_allocs, 0u);

  std::vector<Bytes> in(kMaxUDPBatch, Bytes(2048));
  std::vector<UDPMessage> recv(kMaxUDPBatch);
  size_t got = 0;
  size_t calls = 0;
  size_t read_allocs = 0;
  while (got < kCount) {
    // Entries are rebuilt before each call because ReadBatch overwrote n, addr and truncated in
    // the previous round.
    for (size_t i = 0; i < recv.size(); ++i) recv[i] = Msg(in[i]);
    g_counting = true;
    g_allocs = 0;
    auto n = b->ReadBatch(ctx, recv);
    read_allocs += g_allocs;
    g_counting = false;
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_GE(*n, 1u);
    ++calls;
    for (size_t i = 0; i < *n; ++i, ++got) {
      ASSERT_EQ(recv[i].n, out[got].size()) << "datagram " << got;
      EXPECT_TRUE(std::equal(out[got].begin(), out[got].end(), recv[i].buf.begin()))
          << "datagram " << got;
      EXPECT_EQ(recv[i].addr, a->LocalAddr());
      EXPECT_FALSE(recv[i].truncated);
    }
  }
  EXPECT_EQ(got, kCount);
  // Everything was queued before the first read, so the reads are full batches and take the
  // fast path (no wait, hence no context registration and no allocation).
  EXPECT_EQ(calls, (kCount + kMaxUDPBatch - 1) / kMaxUDPBatch);
  EXPECT_EQ(read_allocs, 0u);

  // A datagram longer than its buffer is cut and marked.
  UDPMessage big = Msg(out[100], out[100].size(), b->LocalAddr());
  ASSERT_TRUE(a->WriteBatch(Background(), std::span<const UDPMessage>(&big, 1)).ok());
  Bytes small(10);
  UDPMessage one = Msg(small);
  auto n = b->ReadBatch(Background(), std::span<UDPMessage>(&one, 1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(one.n, 10u);
  EXPECT_TRUE(one.truncated);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), out[100].begin()));
}

TEST(UDPTest, BatchToUnreachableFamilyNamesTheMessage) {
  auto a = Listen("127.0.0.1:0");
  auto b = Listen("127.0.0.1:0");
  Bytes d(4, 1);
  std::vector<UDPMessage> msgs(3, Msg(d, d.size(), b->LocalAddr()));
  // The second message's IPv6 destination cannot be reached from an IPv4 socket, so WriteBatch
  // stops on it and names "message 1".
  msgs[1].addr = AddrPort::MustParse("[2001:db8::1]:9");
  Error e = a->WriteBatch(Background(), msgs);
  EXPECT_TRUE(e.IsErrno(EAFNOSUPPORT)) << e.message();
  EXPECT_NE(e.message().find("message 1"), std::string::npos) << e.message();
}

TEST(UDPTest, BlockedReadsEndOnCloseContextAndDeadline) {
  auto a = Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  Bytes buf(16);

  auto cc = WithCancel(Background());
  auto batch = std::async(std::launch::async, [&] {
    UDPMessage m = Msg(buf);
    auto n = a->ReadBatch(cc.ctx, std::span<UDPMessage>(&m, 1));
    return n.ok() ? Error::New("read data") : n.error();
  });
  // A 30 ms timeout on the future shows the batch read is still blocked, since nothing was sent to
  // the socket.
  EXPECT_EQ(batch.wait_for(milliseconds(30)), std::future_status::timeout);
  cc.cancel();
  EXPECT_TRUE(batch.get().IsCanceled());

  // A deadline already in the past makes the next read fail with Timeout at once; kNoDeadline then
  // clears it for the blocking read below.
  ASSERT_TRUE(a->SetReadDeadline(RealClock().Now() - 1s).ok());
  auto past = a->ReadFrom(Background(), buf);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Is(Error::Timeout()));
  ASSERT_TRUE(a->SetReadDeadline(kNoDeadline).ok());

  auto reader = std::async(std::launch::async, [&] {
    auto r = a->ReadFrom(Background(), buf);
    return r.ok() ? Error::New("read data") : r.error();
  });
  EXPECT_EQ(reader.wait_for(milliseconds(30)), std::future_status::timeout);
  // Close must wake the blocked ReadFrom with Closed; a second Close still succeeds, and a write
  // after close reports Closed.
  ASSERT_TRUE(a->Close().ok());
  EXPECT_TRUE(reader.get().Is(Error::Closed()));
  EXPECT_TRUE(a->Close().ok());
  EXPECT_TRUE(
      a->WriteTo(Background(), AsBytes("x"), AddrPort::MustParse("127.0.0.1:9")).IsClosed());
}

TEST(UDPTest, OptionsAndBadAddresses) {
  UDPOptions opts;
  opts.reuse_addr = true;
  opts.send_buffer = 1 << 18;
  auto a = Listen("127.0.0.1:0", opts);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->SetReadBuffer(1 << 18).ok());
  // reuse_addr on the first socket does not let a second socket without it share the port, so this
  // bind fails with EADDRINUSE.
  auto clash = ListenUDP(StrCat("127.0.0.1:", a->LocalAddr().Port()));
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(clash.error().IsErrno(EADDRINUSE)) << clash.error().message();
  for (const char* bad : {"127.0.0.1", "1.2.3.04:1", "[::1:1", "example.com:1"}) {
    auto r = ListenUDP(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find(bad), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace qv::net
