/*
 * Tests for stream connections, listeners, name lookup and the TCP and unix specifics. The Pair
 * helpers build a listener with one client connected and accepted, and StreamTest runs the same
 * checks over both transports, chosen by the suite parameter. Blocking behaviour is tested by
 * running calls on std::async threads, checking with a short wait_for that they really block, and
 * then timing how fast Close, a context or a deadline wakes them. ResolverTest installs a lookup
 * function through SetBlockingLookupForTesting and restores the default in TearDown, so no names
 * reach a real resolver.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/net/resolve.h"
#include "platform/net/socket_conn.h"
#include "platform/net/tcp.h"
#include "platform/net/unix_socket.h"

namespace qv::net {
namespace {

using std::chrono::milliseconds;

// Counts entries in /proc/self/fd, or -1 if it cannot be opened. The count includes the descriptor
// opendir itself holds and the dot entries, which cancel out when two counts are compared.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

std::string TempSocketPath(const char* tag) {
  // The process id keeps concurrent test processes off each other's socket files, and the tag
  // separates tests within one process.
  return StrCat("/tmp/qv-net-", tag, "-", ::getpid(), ".sock");
}

// A connected pair over some stream transport.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

Pair TCPPair() {
  Pair p;
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = std::move(*l);
  // Accept runs on its own thread while the dial proceeds. The lambda captures p by reference,
  // which is safe because fut.get below joins it before p is returned.
  auto fut = std::async(std::launch::async, [&] { return p.listener->Accept(Background()); });
  auto c = DialTCP(Background(), p.listener->Addr());
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = std::move(*c);
  auto s = fut.get();
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = std::move(*s);
  return p;
}

Pair UnixPair(const std::string& path) {
  Pair p;
  ::unlink(path.c_str());
  auto l = ListenUnix(path);
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = std::move(*l);
  auto c = DialUnix(Background(), path);
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = std::move(*c);
  // Accepting after the dial works because the kernel keeps the finished connection queued on the
  // listening socket until it is accepted.
  auto s = p.listener->Accept(Background());
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = std::move(*s);
  return p;
}

// Runs the blocked-reader checks on TCP and unix sockets alike.
class StreamTest : public ::testing::TestWithParam<const char*> {
 protected:
  Pair Make() {
    // GetParam is one of the names given to INSTANTIATE_TEST_SUITE_P below, and anything other
    // than "tcp" gets a unix pair.
    if (std::string(GetParam()) == "tcp") return TCPPair();
    return UnixPair(TempSocketPath("stream"));
  }
};

// Returns the error of a single read. Data arriving counts as an error too, so callers can assert
// on the failure kind alone.
Error ReadError(Conn& c, const Context& ctx) {
  Bytes buf(16);
  auto n = c.Read(ctx, buf);
  return n.ok() ? Error::New("read returned data") : n.error();
}

TEST_P(StreamTest, RoundTripHalfCloseAndEof) {
  Pair p = Make();
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.client->Write(Background(), AsBytes("hello")).ok());
  Bytes buf(5);
  ASSERT_TRUE(ReadFull(*p.server, Background(), buf).ok());
  EXPECT_EQ(AsText(buf), "hello");
  // Half close: the server sees the end but can still answer.
  ASSERT_TRUE(p.client->CloseWrite().ok());
  // After the client's CloseWrite, the server's recv returns zero, which Read turns into Eof.
  EXPECT_TRUE(ReadError(*p.server, Background()).Is(Error::Eof()));
  ASSERT_TRUE(p.server->Write(Background(), AsBytes("bye")).ok());
  Bytes got(3);
  ASSERT_TRUE(ReadFull(*p.client, Background(), got).ok());
  EXPECT_EQ(AsText(got), "bye");
  ASSERT_TRUE(p.server->Close().ok());
  EXPECT_TRUE(ReadError(*p.client, Background()).IsEof());
}

TEST_P(StreamTest, CloseFromAnotherThreadWakesReaderAndAccept) {
  Pair p = Make();
  ASSERT_TRUE(p.server);
  auto reader = std::async(std::launch::async, [&] { return ReadError(*p.server, Background()); });
  auto acceptor = std::async(std::launch::async, [&] {
    auto c = p.listener->Accept(Background());
    return c.ok() ? Error::New("accepted") : c.error();
  });
  // The timeout shows the reader is really blocked before Close, so the test checks a wakeup
  // rather than a read that never started. The acceptor has no pending connection and blocks as
  // well.
  EXPECT_EQ(reader.wait_for(milliseconds(30)), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.server->Close().ok());
  ASSERT_TRUE(p.listener->Close().ok());
  Error re = reader.get();
  Error ae = acceptor.get();
  // The 500 ms bound requires Close on another thread to wake both blocked calls promptly, not
  // merely eventually.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(500));
  EXPECT_TRUE(re.Is(Error::Closed())) << re.message();
  EXPECT_TRUE(ae.Is(Error::Closed())) << ae.message();
  // Closing twice succeeds, and later calls report Closed rather than acting on the descriptor.
  EXPECT_TRUE(p.server->Close().ok()) << "second Close is harmless";
  EXPECT_TRUE(p.server->Write(Background(), AsBytes("x")).IsClosed());
  EXPECT_TRUE(p.server->SetReadDeadline(kNoDeadline).IsClosed());
}

TEST_P(StreamTest, ContextEndWakesReaderAndAccept) {
  Pair p = Make();
  ASSERT_TRUE(p.server);
  auto cc = WithCancel(Background());
  auto reader = std::async(std::launch::async, [&] { return ReadError(*p.server, cc.ctx); });
  auto acceptor = std::async(std::launch::async, [&] {
    auto c = p.listener->Accept(cc.ctx);
    return c.ok() ? Error::New("accepted") : c.error();
  });
  EXPECT_EQ(reader.wait_for(milliseconds(30)), std::future_status::timeout);
  cc.cancel();
  // Both calls report Canceled, not Closed: ending the context stops the calls but leaves the
  // connection open, as the write below confirms.
  EXPECT_TRUE(reader.get().IsCanceled());
  EXPECT_TRUE(acceptor.get().IsCanceled());
  // A context deadline reports as such, not as an i/o timeout.
  auto tc = WithTimeout(Background(), milliseconds(20));
  Error e = ReadError(*p.server, tc.ctx);
  EXPECT_TRUE(e.Is(Error::DeadlineExceeded())) << e.message();
  // The connection survives a cancelled read.
  ASSERT_TRUE(p.client->Write(Background(), AsBytes("still here")).ok());
  Bytes buf(10);
  ASSERT_TRUE(ReadFull(*p.server, Background(), buf).ok());
  EXPECT_EQ(AsText(buf), "still here");
}

TEST_P(StreamTest, Deadlines) {
  Pair p = Make();
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.client->Write(Background(), AsBytes("ready")).ok());
  // The pause gives "ready" time to arrive, so the past-deadline read below fails even with data
  // waiting.
  std::this_thread::sleep_for(milliseconds(10));
  // Past deadline: fails at once even though data is waiting.
  ASSERT_TRUE(p.server->SetReadDeadline(RealClock().Now() - 1s).ok());
  Error e = ReadError(*p.server, Background());
  EXPECT_TRUE(e.Is(Error::Timeout())) << e.message();
  // A Timeout error also counts as a deadline error.
  EXPECT_TRUE(e.IsDeadline());
  ASSERT_TRUE(p.server->SetReadDeadline(kNoDeadline).ok());
  Bytes buf(5);
  // With the deadline cleared, the waiting "ready" can be read again.
  ASSERT_TRUE(ReadFull(*p.server, Background(), buf).ok());

  // A future deadline ends a blocked read when it passes.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.server->SetReadDeadline(RealClock().Now() + milliseconds(50)).ok());
  EXPECT_TRUE(ReadError(*p.server, Background()).Is(Error::Timeout()));
  auto took = std::chrono::steady_clock::now() - t0;
  // 45 rather than 50 ms leaves slack for the difference between RealClock and steady_clock.
  EXPECT_GE(took, milliseconds(45));
  EXPECT_LT(took, milliseconds(1000));

  // Moving the deadline while blocked applies to the blocked read.
  ASSERT_TRUE(p.server->SetReadDeadline(kNoDeadline).ok());
  auto reader = std::async(std::launch::async, [&] { return ReadError(*p.server, Background()); });
  EXPECT_EQ(reader.wait_for(milliseconds(30)), std::future_status::timeout);
  // A deadline of now, set from this thread, ends the read blocked on the other.
  ASSERT_TRUE(p.server->SetReadDeadline(RealClock().Now()).ok());
  EXPECT_TRUE(reader.get().Is(Error::Timeout()));

  // Write deadline with a peer that never reads: the buffers fill, then the write times out.
  ASSERT_TRUE(p.client->SetWriteDeadline(RealClock().Now() + milliseconds(100)).ok());
  // 64 MiB is far more than the send and receive buffers hold, and the server never reads, so send
  // blocks until the 100 ms write deadline passes.
  Bytes big(64 << 20, 'x');
  Error we = p.client->Write(Background(), big);
  EXPECT_TRUE(we.Is(Error::Timeout())) << we.message();
}

TEST_P(StreamTest, LargeWritesArriveWholeAndInOrder) {
  Pair p = Make();
  ASSERT_TRUE(p.server);
  // Much larger than the socket buffers, so Write must resume after partial sends.
  Bytes data(8 << 20);
  // A linear congruential generator with a fixed seed gives repeatable bytes that vary, so a chunk
  // lost, repeated or reordered changes the received content.
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    // Bits 16 to 23 are taken because the low bits of this generator repeat with short periods.
    b = static_cast<uint8_t>(x >> 16);
  }
  auto writer = std::async(std::launch::async, [&] {
    Error e = p.client->Write(Background(), data);
    (void)p.client->CloseWrite();
    return e;
  });
  Bytes got;
  Bytes buf(3001);  // odd size so reads and writes never line up
  for (;;) {
    auto n = p.server->Read(Background(), buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().IsEof()) << n.error().message();
      break;
    }
    // Only the first *n bytes of buf are new, and with a 3001-byte buffer reads rarely fill it.
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_TRUE(writer.get().ok());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_P(StreamTest, NoDescriptorLeaks) {
  // The baseline is taken before any pair exists.
  int before = OpenFds();
  for (int i = 0; i < 5; ++i) {
    Pair p = Make();
    ASSERT_TRUE(p.server);
    // Leave one blocked reader to be woken by the destructor path's Close.
    auto r = std::async(std::launch::async, [&] { return ReadError(*p.client, Background()); });
    std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(p.client->Close().ok());
    // Closing the client wakes the reader blocked on it with Closed.
    EXPECT_TRUE(r.get().IsClosed());
  }
  // Each Pair is destroyed at the end of its iteration, so the count returns to the baseline only
  // if destroying the listener and both connections releases every descriptor.
  EXPECT_EQ(OpenFds(), before);
}

TEST_P(StreamTest, UseAfterCloseNeverTouchesReusedDescriptors) {
  Pair p = Make();
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.server->Close().ok());
  // The freed numbers go to new descriptors; the closed Conn must leave them alone.
  int fds[6];
  // pipe takes the lowest free numbers, which include the one the closed server connection gave
  // up.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::pipe(fds + 2 * i), 0);
  for (int round = 0; round < 3; ++round) {
    Bytes buf(4);
    // Three rounds show that repeated calls on the closed connection keep reporting Closed and
    // never act on whichever descriptor now has its old number.
    EXPECT_TRUE(p.server->Read(Background(), buf).error().IsClosed());
    EXPECT_TRUE(p.server->Write(Background(), AsBytes("x")).IsClosed());
    EXPECT_TRUE(p.server->CloseWrite().IsClosed());
    EXPECT_TRUE(p.server->Close().ok());
  }
  for (int fd : fds) {
    // F_GETFD fails on a closed descriptor, so a -1 means a call on the closed Conn closed one of
    // the new pipes.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed behind our back";
    ::close(fd);
  }
}

// Close, deadlines and I/O racing from several threads: every call must end with a proper
// result (never hang, never touch freed state; the sanitizer build watches the latter).
TEST_P(StreamTest, CloseRacesWithReadersWritersAndDeadlines) {
  // The fixed seed makes the sequence of Close delays the same on every run.
  std::mt19937 rng(1);
  for (int round = 0; round < 40; ++round) {
    Pair p = Make();
    ASSERT_TRUE(p.server);
    std::atomic<bool> stop{false};
    auto reader = std::async(std::launch::async, [&] {
      Bytes buf(512);
      for (;;) {
        auto n = p.server->Read(Background(), buf);
        // The client never writes, so this loop ends only on an error: Close, or a lapsed
        // deadline.
        if (!n.ok()) return n.error();
      }
    });
    auto writer = std::async(std::launch::async, [&] {
      Bytes chunk(4096, 7);
      for (;;) {
        // The client never reads, so the writes fill the buffers and then block.
        Error e = p.server->Write(Background(), chunk);
        if (!e.ok()) return e;
      }
    });
    auto fiddler = std::async(std::launch::async, [&] {
      while (!stop) {
        (void)p.server->SetDeadline(RealClock().Now() + milliseconds(50));
        std::this_thread::yield();
      }
    });
    // A random delay of 0 to 2999 microseconds lands Close at different points in the reads,
    // writes and deadline updates.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_TRUE(p.server->Close().ok());
    Error re = reader.get();
    Error we = writer.get();
    // stop is set only after both calls have returned, so deadline updates keep running through
    // Close.
    stop = true;
    fiddler.get();
    // A deadline error is accepted because the fiddler thread may not run for 50 ms, letting a
    // deadline lapse before Close.
    EXPECT_TRUE(re.IsClosed() || re.IsDeadline()) << re.message();
    EXPECT_TRUE(we.IsClosed() || we.IsDeadline()) << we.message();
  }
}

// The names "tcp" and "unix" are what Make compares GetParam against.
INSTANTIATE_TEST_SUITE_P(Transports, StreamTest, ::testing::Values("tcp", "unix"));

TEST(TCPTest, AddressesAndRefusedDial) {
  Pair p = TCPPair();
  ASSERT_TRUE(p.server);
  // The listener was asked for port 0, so a nonzero port shows TCPListenerAddr returns the port
  // the kernel actually bound.
  AddrPort la = TCPListenerAddr(*p.listener);
  ASSERT_TRUE(la.IsValid());
  EXPECT_NE(la.Port(), 0);
  EXPECT_EQ(p.listener->Addr(), la.String());
  EXPECT_EQ(p.client->RemoteAddr(), la.String());
  EXPECT_EQ(p.server->LocalAddr(), la.String());
  // The server's view of its peer must match the client's own local address.
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_TRUE(p.client->LocalAddr().starts_with("127.0.0.1:"));

  std::string addr = p.listener->Addr();
  ASSERT_TRUE(p.listener->Close().ok());
  auto r = DialTCP(Background(), addr);
  ASSERT_FALSE(r.ok());
  // With the listener closed nothing listens on the port, so the connect is refused. The message
  // is the "dial tcp" prefix, then "connect: ", then the system's text.
  EXPECT_TRUE(r.error().IsErrno(ECONNREFUSED)) << r.error().message();
  EXPECT_EQ(r.error().message(), "dial tcp " + addr + ": connect: Connection refused");
}

TEST(TCPTest, DialledConnectionsProbeAQuietPeer) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  AddrPort addr = TCPListenerAddr(**l);
  auto by_text = DialTCP(Background(), addr.String());
  auto by_addr = DialTCPAddr(Background(), addr);
  ASSERT_TRUE(by_text.ok()) << by_text.error().message();
  ASSERT_TRUE(by_addr.ok()) << by_addr.error().message();
  // Connections dialled by text and by AddrPort must both carry the keepalive settings.
  for (Conn* c : {by_text->get(), by_addr->get()}) {
    // The cast is needed to reach netfd(); a Conn of any other type fails the check.
    auto* sc = dynamic_cast<SocketConn*>(c);
    ASSERT_NE(sc, nullptr);
    struct Option {
      // The wanted values are the keepalive constants in tcp.cpp.
      int level, name, want;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, 15},
        {IPPROTO_TCP, TCP_KEEPINTVL, 15},
    };
    for (const auto& o : options) {
      int got = -1;
      socklen_t len = sizeof got;
      ASSERT_TRUE(sc->netfd()
                      .With([&](int fd) {
                        return ::getsockopt(fd, o.level, o.name, &got, &len) == 0
                                   ? Error()
                                   : Error::FromErrno(errno, "getsockopt");
                      })
                      .ok());
      EXPECT_EQ(got, o.want) << "option " << o.name;
    }
  }
}

TEST(TCPTest, DialByNameAndIPv6) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  uint16_t port = TCPListenerAddr(**l).Port();
  auto c = DialTCP(Background(), StrCat("localhost:", port));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto s = (*l)->Accept(Background());
  ASSERT_TRUE(s.ok());

  auto l6 = ListenTCP("[::1]:0");
  // Hosts without IPv6 loopback skip the rest of the test.
  if (!l6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << l6.error().message();
  EXPECT_TRUE((*l6)->Addr().starts_with("[::1]:"));
  auto c6 = DialTCP(Background(), (*l6)->Addr());
  ASSERT_TRUE(c6.ok()) << c6.error().message();
  EXPECT_TRUE((*c6)->LocalAddr().starts_with("[::1]:"));

  // A dual-stack wildcard listener shows IPv4 peers in plain IPv4 form.
  auto any = ListenTCP(":0");
  ASSERT_TRUE(any.ok()) << any.error().message();
  auto c4 = DialTCP(Background(), StrCat("127.0.0.1:", TCPListenerAddr(**any).Port()));
  ASSERT_TRUE(c4.ok());
  auto s4 = (*any)->Accept(Background());
  ASSERT_TRUE(s4.ok());
  // The wildcard listener's view of the peer must equal the client's plain IPv4 local address, not
  // a mapped IPv6 form.
  EXPECT_EQ((*s4)->RemoteAddr(), (*c4)->LocalAddr());
}

TEST(TCPTest, BadAddressesFailWithTheText) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "missing port"},   {"127.0.0.1:99999", "invalid port"},
      {"::1:80", "too many colons"},   {"[::1:80", "missing ']'"},
      {"1.2.3.04:80", "leading zero"},
  };
  // Each address must fail both Dial and Listen, and the dial error must name the problem and
  // quote the address given.
  for (const auto& c : cases) {
    auto r = DialTCP(Background(), c.addr);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(c.addr), std::string::npos) << r.error().message();
    auto l = ListenTCP(c.addr);
    EXPECT_FALSE(l.ok()) << c.addr;
  }
}

TEST(TCPTest, CancelledContextStopsDialAndLookup) {
  auto cc = WithCancel(Background());
  cc.cancel();
  // The literal address needs no lookup, so the Canceled error comes from the dial itself.
  auto r = DialTCP(cc.ctx, "127.0.0.1:1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCanceled()) << r.error().message();
  // A real name would need the resolver; the ended context stops it before it starts.
  auto h = LookupHost(cc.ctx, "example.invalid");
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().IsCanceled());
  // Literals and localhost never reach the resolver.
  auto lit = LookupHost(cc.ctx, "fe80::1%lo");
  ASSERT_TRUE(lit.ok());
  // The zone after % is kept in the parsed address.
  EXPECT_EQ((*lit)[0].String(), "fe80::1%lo");
  // Upper case and a trailing dot are ignored, and the two addresses come back IPv4 first.
  auto lh = LookupHost(cc.ctx, "LocalHost.");
  ASSERT_TRUE(lh.ok());
  ASSERT_EQ(lh->size(), 2u);
  EXPECT_EQ((*lh)[0].String(), "127.0.0.1");
  EXPECT_EQ((*lh)[1].String(), "::1");
}

// Names go to a stand-in for the system resolver: tests send no queries anywhere.
class ResolverTest : public ::testing::Test {
 protected:
  // nullptr becomes an empty std::function, which restores getaddrinfo for later tests.
  void TearDown() override { SetBlockingLookupForTesting(nullptr); }
};

TEST_F(ResolverTest, NamesResolveThroughTheLookup) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The state is held by shared_ptr and captured by value because resolver threads are detached
  // and may run after the test's locals are gone.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<qv::Mutex>();
  SetBlockingLookupForTesting([seen, mu](const std::string& host) -> Result<std::vector<IPAddr>> {
    {
      qv::MutexLock lock(*mu);
      seen->push_back(host);
    }
    if (host == "svc.test") {
      // Unreachable first, then the listener, with a duplicate the caller drops.
      return std::vector<IPAddr>{IPAddr::MustParse("127.0.0.1"), IPAddr::MustParse("127.0.0.1")};
    }
    return Error::New("Name or service not known", ErrorKind::kNotFound);
  });
  auto addrs = LookupHost(Background(), "svc.test");
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  EXPECT_EQ(addrs->size(), 1u);
  // DialTCP looks the name up again, which is why "svc.test" appears twice in seen.
  auto c = DialTCP(Background(), StrCat("svc.test:", TCPListenerAddr(**l).Port()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());

  auto bad = DialTCP(Background(), "nosuch.test:80");
  ASSERT_FALSE(bad.ok());
  // The not-found kind from the lookup function survives both wrappings. The message stacks "dial
  // tcp", then "lookup", then the lookup's own text.
  EXPECT_TRUE(bad.error().IsNotFound());
  EXPECT_EQ(bad.error().message(),
            "dial tcp nosuch.test:80: lookup nosuch.test: Name or service not known");
  qv::MutexLock lock(*mu);
  // Every name handed to the lookup function is recorded in order: two lookups of svc.test, then
  // one of nosuch.test.
  EXPECT_EQ(*seen, (std::vector<std::string>{"svc.test", "svc.test", "nosuch.test"}));
}

TEST_F(ResolverTest, StuckLookupDoesNotHoldTheCaller) {
  // The Gate is shared by shared_ptr because the two lookups it blocks keep running after their
  // callers have returned.
  struct Gate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Each lookup decrements running when released, and the one that brings it to zero sets
    // finished.
    std::atomic<int> running{2};  // the two lookups below
    std::promise<void> finished;
  };
  auto gate = std::make_shared<Gate>();
  SetBlockingLookupForTesting([gate](const std::string&) -> Result<std::vector<IPAddr>> {
    // Every lookup blocks here until release is set at the end of the test.
    gate->released.wait();
    if (--gate->running == 0) gate->finished.set_value();
    return std::vector<IPAddr>{IPAddr::MustParse("127.0.0.1")};
  });
  auto tc = WithTimeout(Background(), milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  // The lookup never returns while the gate is closed, so the call can end only through the 50 ms
  // context.
  auto c = DialTCP(tc.ctx, "stuck.test:80");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(Error::DeadlineExceeded())) << c.error().message();
  EXPECT_EQ(c.error().message(),
            "dial tcp stuck.test:80: lookup stuck.test: context deadline exceeded");
  EXPECT_LT(took, milliseconds(1000));

  auto cc = WithCancel(Background());
  auto pending = std::async(std::launch::async, [&] { return LookupHost(cc.ctx, "stuck.test"); });
  // The 20 ms timeout shows the lookup is waiting on the gate before the cancel.
  EXPECT_EQ(pending.wait_for(milliseconds(20)), std::future_status::timeout);
  cc.cancel();
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCanceled());

  // The abandoned lookups finish later on their own.
  auto done = gate->finished.get_future();
  // Releasing the gate lets both detached lookup threads finish, and finished must fire within 5
  // seconds.
  gate->release.set_value();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(UnixTest, PeerCredentialsAndSocketFile) {
  std::string path = TempSocketPath("cred");
  Pair p = UnixPair(path);
  ASSERT_TRUE(p.server);
  for (Conn* c : {p.server.get(), p.client.get()}) {
    // Both ends are in this process, so each side's peer credentials equal this process's uid, gid
    // and pid.
    auto cred = PeerCredentials(*c);
    ASSERT_TRUE(cred.ok()) << cred.error().message();
    EXPECT_EQ(cred->uid, ::getuid());
    EXPECT_EQ(cred->gid, ::getgid());
    EXPECT_EQ(cred->pid, ::getpid());
  }
  EXPECT_EQ(p.listener->Addr(), path);
  EXPECT_EQ(p.client->RemoteAddr(), path);
  EXPECT_EQ(p.server->LocalAddr(), path);

  // Another listener on the same path is refused; the first keeps working.
  auto dup = ListenUnix(path);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().IsErrno(EADDRINUSE)) << dup.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  ASSERT_TRUE(p.listener->Close().ok());
  // Close removes the socket file, so a later dial to the path fails with ENOENT.
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "Close removes the socket file";
  auto r = DialUnix(Background(), path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsErrno(ENOENT)) << r.error().message();

  auto a = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  auto tc = DialTCP(Background(), (*a)->Addr());
  ASSERT_TRUE(tc.ok());
  // PeerCredentials must fail on a TCP connection.
  EXPECT_FALSE(PeerCredentials(**tc).ok()) << "a TCP connection has no peer credentials";
}

TEST(UnixTest, CloseLeavesAReplacedFileAlone) {
  std::string path = TempSocketPath("replaced");
  ::unlink(path.c_str());
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  // Someone else removes our socket and puts a file there.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Close must not remove the regular file that now sits at the listener's path.
  ASSERT_TRUE((*l)->Close().ok());
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << "the replacement must survive";
  ::unlink(path.c_str());
}

TEST(UnixTest, ModeOptionSetsExactBitsAndRestoresTheUmask) {
  // umask(0) returns the previous mask, which is restored at the end of the test.
  mode_t saved = ::umask(0);  // the widest umask: the option must not depend on the caller's
  for (mode_t mode : {mode_t{0600}, mode_t{0660}, mode_t{0700}}) {
    std::string path = TempSocketPath("mode");
    ::unlink(path.c_str());
    auto l = ListenUnix(path, UnixListenOptions{.mode = mode});
    ASSERT_TRUE(l.ok()) << l.error().message();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masking with 07777 drops the file-type bits and keeps the permission and special bits, which
    // must equal the requested mode exactly.
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    // umask(0) returns the current mask; 0 means ListenUnix put back the zero mask it found.
    mode_t now = ::umask(0);
    EXPECT_EQ(now, 0u) << "the umask is restored after the bind";
    auto c = DialUnix(Background(), path);
    // Each of these modes gives the owner read and write, so the owner's connect must succeed.
    EXPECT_TRUE(c.ok()) << "the owner can still connect";
    ASSERT_TRUE((*l)->Close().ok());
  }
  ::umask(saved);
}

}  // namespace
}  // namespace qv::net
