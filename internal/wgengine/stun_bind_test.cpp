// The shared WireGuard socket: which datagrams are taken out of the stream, the pongs it sends,
// the probes it ends, the cadence of probe pings on a fake clock, STUN discovery through the same
// socket, and that pending work survives a rebind.
#include "internal/wgengine/stun_bind.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "platform/base/bytes.h"
#include "platform/net/resolve.h"

namespace qv::wgengine {
namespace {

using magicsock::DiscoTxID;
using magicsock::TxID;
using net::AddrPort;
using wireguard::Endpoint;

// One recorded send: the bytes and the endpoint they went to.
struct Sent {
  Bytes data;
  Endpoint to;
};

// A socket layer that receives what the test injects and records what is sent.
class FakeBind final : public wireguard::Bind {
 public:
  // The fixture holds this state too, so it can inject batches and read sends. The same State
  // outlives Close and Open.
  struct State {
    qv::Mutex mu;
    qv::CondVar cv;
    std::deque<std::vector<std::pair<Bytes, Endpoint>>> batches;
    std::vector<Sent> sent;
    Error send_error;
    bool closed = false;
    int opens = 0;
  };
  explicit FakeBind(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Result<wireguard::BindOpenResult> Open(uint16_t port) override {
    qv::MutexLock lock(s_->mu);
    s_->closed = false;
    ++s_->opens;
    wireguard::BindOpenResult r;
    // Port 0 is reported as 51820.
    r.port = port == 0 ? 51820 : port;
    r.receivers.push_back([s = s_](std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                                   std::span<Endpoint> eps) -> Result<size_t> {
      qv::UniqueLock lock(s->mu);
      // Blocks until a batch is injected or Close is called. After Close, every receive returns a
      // closed error.
      s->cv.wait(lock, [&]() QV_REQUIRES(s->mu) { return s->closed || !s->batches.empty(); });
      if (s->closed) return Error::Closed();
      auto batch = std::move(s->batches.front());
      s->batches.pop_front();
      for (size_t i = 0; i < batch.size(); ++i) {
        // Each injected datagram must fit the caller's buffer. The fixture passes eight buffers of
        // 2048 bytes.
        std::copy(batch[i].first.begin(), batch[i].first.end(), bufs[i].data());
        sizes[i] = batch[i].first.size();
        eps[i] = batch[i].second;
      }
      // Returns the count of injected entries. Sizes beyond it keep whatever the caller set.
      return batch.size();
    });
    return r;
  }
  Error Close() override {
    qv::MutexLock lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return Error();
  }
  Error SetMark(uint32_t) override { return Error(); }
  Error Send(std::span<const ByteView> bufs, const Endpoint& ep) override {
    qv::MutexLock lock(s_->mu);
    // While send_error is set, every send fails with it and nothing is recorded.
    if (!s_->send_error.ok()) return s_->send_error;
    for (auto b : bufs) s_->sent.push_back({Bytes(b.begin(), b.end()), ep});
    // Wakes WaitSent.
    s_->cv.notify_all();
    return Error();
  }
  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    // Only literal address-and-port text parses.
    QV_ASSIGN_OR_RETURN(AddrPort ap, net::ParseAddrPort(text));
    return Endpoint{ap};
  }
  size_t BatchSize() const override { return 8; }

 private:
  std::shared_ptr<State> s_;
};

class StunBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stunBind wraps a FakeBind that shares state_. The one wrapped receiver it opens is kept
    // in recv_.
    bind_ = newSTUNBind(std::make_unique<FakeBind>(state_));
    auto opened = bind_->Open(0);
    ASSERT_TRUE(opened.ok());
    ASSERT_EQ(opened->receivers.size(), 1u);
    recv_ = opened->receivers[0];
  }
  // Close wakes any receive still blocked in FakeBind.
  void TearDown() override { (void)bind_->Close(); }

  // Runs one injected batch through the wrapped receive function; returns the sizes after it.
  std::vector<size_t> Receive(const std::vector<std::pair<Bytes, Endpoint>>& batch,
                              std::vector<Bytes>* contents = nullptr) {
    {
      // The batch is queued before the call, so recv_ returns at once with it.
      qv::MutexLock lock(state_->mu);
      state_->batches.push_back(batch);
      state_->cv.notify_all();
    }
    // Eight buffers, matching BatchSize.
    std::vector<Bytes> store(8, Bytes(2048));
    std::vector<MutableByteView> bufs;
    for (auto& b : store) bufs.emplace_back(b.data(), b.size());
    std::vector<size_t> sizes(8, 0);
    std::vector<Endpoint> eps(8);
    auto n = recv_(bufs, sizes, eps);
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(*n, batch.size()) << "the count goes back unchanged";
    // Only the batch's entries are returned. A 0 means the datagram was taken out.
    sizes.resize(batch.size());
    if (contents) {
      for (size_t i = 0; i < batch.size(); ++i) {
        // Copies each buffer at the injected length even where the size became 0, so tests can
        // check the bytes are unchanged.
        contents->emplace_back(store[i].begin(), store[i].begin() + batch[i].first.size());
      }
    }
    return sizes;
  }
  std::vector<Sent> SentSoFar() {
    qv::MutexLock lock(state_->mu);
    return state_->sent;
  }
  // Waits (real time, bounded) until n datagrams were sent.
  bool WaitSent(size_t n) {
    qv::UniqueLock lock(state_->mu);
    // The ten-second real-time bound makes a broken test fail instead of hanging.
    return state_->cv.wait_for(lock, std::chrono::seconds(10),
                               [&]() QV_REQUIRES(state_->mu) { return state_->sent.size() >= n; });
  }

  std::shared_ptr<FakeBind::State> state_ = std::make_shared<FakeBind::State>();
  std::shared_ptr<stunBind> bind_;
  wireguard::ReceiveFunc recv_;
};

Endpoint Ep(std::string_view s) { return Endpoint{AddrPort::MustParse(s)}; }
Bytes Of(const magicsock::DiscoMessage& m) { return Bytes(m.begin(), m.end()); }

// A Binding success response for tx mapping to 198.51.100.7:40000.
Bytes BindingResponse(const TxID& tx) {
  // The port and the address bytes are XORed with the constants at bytes 4 to 8 of head, so the
  // parser must undo this to get kMapped.
  const uint16_t port = 40000 ^ 0x2112;
  Bytes b(32);
  const uint8_t head[8] = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  const uint8_t attr[12] = {0x00,
                            0x20,
                            0x00,
                            0x08,
                            0x00,
                            0x01,
                            uint8_t(port >> 8),
                            uint8_t(port & 0xff),
                            198 ^ 0x21,
                            51 ^ 0x12,
                            100 ^ 0xa4,
                            7 ^ 0x42};
  std::memcpy(b.data(), head, 8);
  // The transaction id fills bytes 8 to 20, so the response matches only the request it was built
  // for.
  std::memcpy(b.data() + 8, tx.data(), tx.size());
  std::memcpy(b.data() + 20, attr, 12);
  return b;
}
const AddrPort kMapped = AddrPort::MustParse("198.51.100.7:40000");

TxID TxOf(const Bytes& request) {
  TxID tx{};
  // Reads bytes 8 to 20 of a request, the span BindingResponse writes.
  std::copy(request.begin() + 8, request.begin() + 20, tx.begin());
  return tx;
}
DiscoTxID DiscoTxOf(const Bytes& msg) {
  DiscoTxID tx{};
  // Reads bytes 9 to 17 of a disco message, the id the tests copy into a matching pong.
  std::copy(msg.begin() + 9, msg.begin() + 17, tx.begin());
  return tx;
}

// Each case is one datagram in its own batch, with no discovery or probe pending. consumed expects
// size 0, and pong expects exactly one pong sent to src.
TEST_F(StunBindTest, ReceiveTable) {
  const DiscoTxID id = {1, 2, 3, 4, 5, 6, 7, 8};
  // A 148-byte datagram that does not decode as disco must pass untouched.
  Bytes handshake(148, 0);
  handshake[0] = 1;
  Bytes near_disco = Of(magicsock::EncodeDiscoPing(id));
  // A ping cut to 16 bytes does not decode as disco, so it goes to WireGuard.
  near_disco.resize(16);
  Bytes unknown_type = Of(magicsock::EncodeDiscoPing(id));
  // With byte 8 changed, the message still decodes as disco and is taken, but it is neither a ping
  // nor a pong.
  unknown_type[8] = 9;
  const Endpoint src = Ep("203.0.113.5:41641");
  struct Case {
    const char* name;
    Bytes msg;
    Endpoint from;
    bool consumed;
    bool pong;
  } cases[] = {
      {"WireGuard handshake", handshake, src, false, false},
      {"STUN response, no discovery pending", BindingResponse(TxID{}), src, false, false},
      {"16 bytes of a ping", near_disco, src, false, false},
      {"ping", Of(magicsock::EncodeDiscoPing(id)), src, true, true},
      {"ping without a source", Of(magicsock::EncodeDiscoPing(id)), Endpoint{}, true, false},
      {"pong for no probe", Of(magicsock::EncodeDiscoPong(id)), src, true, false},
      {"unknown disco type", unknown_type, src, true, false},
  };
  // With no discovery pending, even a well-formed Binding response goes to WireGuard.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends build up across cases, so each case compares against the count taken before it.
    size_t before = SentSoFar().size();
    std::vector<Bytes> after;
    auto sizes = Receive({{c.msg, c.from}}, &after);
    EXPECT_EQ(sizes[0], c.consumed ? 0u : c.msg.size());
    if (!c.consumed) {
      // A datagram that is not taken must arrive byte for byte.
      EXPECT_EQ(after[0], c.msg) << "passed untouched";
    }
    auto sent = SentSoFar();
    ASSERT_EQ(sent.size(), before + (c.pong ? 1 : 0));
    if (c.pong) {
      EXPECT_EQ(sent.back().data, Of(magicsock::EncodeDiscoPong(id)));
      EXPECT_EQ(sent.back().to, src);
    }
  }
}

TEST_F(StunBindTest, ErrorsAndEmptyEntriesPassUntouched) {
  // A wrapped receive that always fails, to check that the error and the sizes pass through.
  auto wrapped = bind_->wrapReceive([](std::span<const MutableByteView>, std::span<size_t>,
                                       std::span<Endpoint>) -> Result<size_t> {
    return Error::FromErrno(ECONNREFUSED, "recvmmsg");
  });
  Bytes buf(64);
  MutableByteView bufs[] = {MutableByteView(buf.data(), buf.size())};
  size_t sizes[] = {7};
  Endpoint eps[1];
  auto n = wrapped(bufs, sizes, eps);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().IsErrno(ECONNREFUSED));
  // The 7 set before the call stays, because consume never runs after a failed receive.
  EXPECT_EQ(sizes[0], 7u);

  // A batch whose entries are skipped already, and a pong failure that must not fail receipt.
  state_->send_error = Error::FromErrno(EHOSTUNREACH, "sendmmsg");
  // The empty first entry is skipped. The ping is taken even though its pong send fails.
  auto got = Receive(
      {{Bytes{}, Ep("203.0.113.5:1")}, {Of(magicsock::EncodeDiscoPing({9})), Ep("203.0.113.5:1")}});
  EXPECT_EQ(got, (std::vector<size_t>{0, 0}));
}

TEST_F(StunBindTest, ProbeEndsOnlyOnThePongOfItsTarget) {
  FakeClock clock;
  // The 3 s deadline runs on a fake clock, so only Advance moves time.
  auto ctx = WithTimeout(Background(clock), std::chrono::seconds(3));
  const AddrPort target = AddrPort::MustParse("203.0.113.9:41641");
  Error result = Error::New("not finished");
  std::thread t([&] { result = bind_->Probe(ctx.ctx, target); });
  ASSERT_TRUE(WaitSent(1));
  Sent ping = SentSoFar()[0];
  EXPECT_EQ(ping.to, Endpoint{target});
  ASSERT_EQ(ping.data.size(), magicsock::kDiscoSize);
  magicsock::DiscoMessage pong = magicsock::EncodeDiscoPong(DiscoTxOf(ping.data));

  // The right id from another port or address, and a ping-typed echo, are taken but end nothing.
  auto sizes = Receive({{Of(pong), Ep("203.0.113.9:41642")},
                        {Of(pong), Ep("203.0.113.10:41641")},
                        {Of(magicsock::EncodeDiscoPong({7})), Endpoint{target}}});
  // A pong from the wrong port, one from the wrong address, and a pong with another id are all
  // taken out, yet none ends the probe.
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 0, 0}));
  EXPECT_TRUE(clock.WaitForTimers(2));
  EXPECT_FALSE(result.ok());

  // Two matching pongs arrive in one batch. The first fills the slot, and the second is dropped by
  // TryOffer but still taken out.
  sizes = Receive({{Of(pong), Endpoint{target}}, {Of(pong), Endpoint{target}}});
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 0}));
  t.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

TEST_F(StunBindTest, ProbePingsAtOnceThenEveryIntervalUntilTheDeadline) {
  FakeClock clock;
  auto ctx = WithTimeout(Background(clock), std::chrono::seconds(3));
  Error result;
  std::thread t([&] { result = bind_->Probe(ctx.ctx, AddrPort::MustParse("192.0.2.44:5")); });
  // 0 ms, then 200 ms ... 2800 ms: fifteen pings before the deadline.
  for (size_t k = 1; k <= 15; ++k) {
    ASSERT_TRUE(WaitSent(k));
    ASSERT_TRUE(clock.WaitForTimers(2)) << "the ticker is armed again";
    EXPECT_EQ(SentSoFar().size(), k) << "no extra ping before the tick";
    // Each Advance fires one tick, and the probe sends again and re-arms.
    clock.Advance(kProbeInterval);
  }
  t.join();
  auto sent = SentSoFar();
  EXPECT_GE(sent.size(), 15u);
  EXPECT_LE(sent.size(), 16u) << "a tick at the deadline may or may not send";
  for (const auto& s : sent) EXPECT_EQ(s.data, sent[0].data) << "the same ping each time";
  // The context's deadline error is wrapped with the probe's prefix.
  EXPECT_EQ(result.message(), "endpoint probe: context deadline exceeded");
  EXPECT_TRUE(result.IsDeadline());
  // StopTimer left no timer pending on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the ticker is stopped";
}

TEST_F(StunBindTest, ProbeFailures) {
  Context ctx;
  // An invalid target fails before anything is sent.
  EXPECT_EQ(bind_->Probe(ctx, AddrPort()).message(), "probe endpoint is invalid");
  state_->send_error = Error::FromErrno(EADDRNOTAVAIL, "sendmmsg");
  // send_error makes the first ping fail, and the errno survives the wrap.
  Error err = bind_->Probe(ctx, AddrPort::MustParse("192.0.2.1:9"));
  EXPECT_TRUE(err.message().starts_with("send endpoint probe: ")) << err.message();
  EXPECT_TRUE(err.IsErrno(EADDRNOTAVAIL));
}

TEST_F(StunBindTest, DiscoverTakesTheFirstMatchingResponseFromAnySender) {
  Context ctx;
  Result<AddrPort> got = Error::New("not finished");
  std::thread t([&] { got = bind_->Discover(ctx, "192.0.2.1:3478"); });
  ASSERT_TRUE(WaitSent(1));
  Sent req = SentSoFar()[0];
  EXPECT_EQ(req.to, Ep("192.0.2.1:3478"));
  ASSERT_EQ(req.data.size(), magicsock::kBindingRequestSize);
  TxID tx = TxOf(req.data);
  TxID other = tx;
  // Flipping one bit of the id gives a response for another transaction.
  other[0] ^= 1;
  Bytes truncated = BindingResponse(tx);
  truncated.resize(24);
  Bytes wg(32, 4);
  std::vector<Bytes> contents;
  // The batch holds: a wrong id, a right answer cut to 24 bytes, plain WireGuard bytes, a right
  // answer from another sender, and a right answer from the server.
  auto sizes = Receive({{BindingResponse(other), Ep("192.0.2.1:3478")},
                        {truncated, Ep("192.0.2.1:3478")},
                        {wg, Ep("192.0.2.1:3478")},
                        {BindingResponse(tx), Ep("198.18.0.1:9999")},
                        {BindingResponse(tx), Ep("192.0.2.1:3478")}},
                       &contents);
  // Only the two right answers are taken. The second is taken whether or not the slot still holds
  // the first. The other three pass at full size.
  EXPECT_EQ(sizes, (std::vector<size_t>{BindingResponse(other).size(), 24, 32, 0, 0}));
  EXPECT_EQ(contents[2], wg);
  t.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Both right answers map to kMapped, so whichever fills the slot gives this value.
  EXPECT_EQ(*got, kMapped);
  EXPECT_EQ(SentSoFar().size(), 1u) << "one request, never repeated";
  // Nothing pending any more: a late answer goes to WireGuard.
  EXPECT_EQ(Receive({{BindingResponse(tx), Ep("192.0.2.1:3478")}})[0], BindingResponse(tx).size());
}

TEST_F(StunBindTest, DiscoverEndsWithItsContext) {
  FakeClock clock;
  auto ctx = WithTimeout(Background(clock), std::chrono::seconds(3));
  Result<AddrPort> got = Error::New("not finished");
  std::thread t([&] { got = bind_->Discover(ctx.ctx, "192.0.2.1:3478"); });
  ASSERT_TRUE(WaitSent(1));
  // Moving past the 3 s deadline ends the wait.
  clock.Advance(std::chrono::seconds(3));
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "STUN discovery: context deadline exceeded");
  // The earlier waiter was cleared, so a new discovery runs and fails at its send with the errno
  // kept.
  state_->send_error = Error::FromErrno(ENETUNREACH, "sendmmsg");
  got = bind_->Discover(Context(), "192.0.2.1:3478");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("send STUN request: "));
  EXPECT_TRUE(got.error().IsErrno(ENETUNREACH));
}

TEST(ResolveSTUNEndpointTest, ServerTexts) {
  // The look-up hook gives fixed answers per host. For empty.test it returns an empty list, which
  // must become "no IP addresses".
  net::SetBlockingLookupForTesting([](const std::string& host) -> Result<std::vector<net::IPAddr>> {
    if (host == "empty.test") return std::vector<net::IPAddr>{};
    if (host == "v6.test") return std::vector<net::IPAddr>{net::IPAddr::MustParse("2001:db8::1")};
    if (host == "both.test") {
      return std::vector<net::IPAddr>{net::IPAddr::MustParse("2001:db8::1"),
                                      net::IPAddr::MustParse("192.0.2.7")};
    }
    // Any other host fails, and the look-up's own prefix appears inside the wrapped error.
    return Error::New("no such host");
  });
  struct Case {
    std::string text;
    std::string want;  // the endpoint, or the error text
  } cases[] = {
      {"192.0.2.1:3478", "192.0.2.1:3478"},
      {"[2001:db8::9]:3478", "[2001:db8::9]:3478"},
      {"both.test:3478", "192.0.2.7:3478"},
      {"v6.test:19302", "[2001:db8::1]:19302"},
      {"", "parse STUN address: address : missing port in address"},
      {"host", "parse STUN address: address host: missing port in address"},
      {"[::1]", "parse STUN address: address [::1]: missing port in address"},
      {"host:0", "parse STUN port \"0\""},
      {"host:x", "parse STUN port \"x\""},
      {"host:65536", "parse STUN port \"65536\""},
      {"host:", "parse STUN port \"\""},
      {"empty.test:3478", "resolve STUN host \"empty.test\": no IP addresses"},
      {"gone.test:3478", "resolve STUN host \"gone.test\": lookup gone.test: no such host"},
  };
  // Each case runs with a background context and compares either the endpoint text or the error
  // text.
  for (const auto& c : cases) {
    auto got = resolveSTUNEndpoint(Context(), c.text);
    EXPECT_EQ(got.ok() ? got->String() : got.error().message(), c.want) << c.text;
  }
  // Resets the hook with an empty function.
  net::SetBlockingLookupForTesting({});
}

TEST_F(StunBindTest, ProbesRunBesideADiscoveryAndSurviveARebind) {
  Context ctx;
  Result<AddrPort> found = Error::New("not finished");
  Error probed[2] = {Error::New("not finished"), Error::New("not finished")};
  // Both probes aim at the same target, so only their nonces tell their pongs apart.
  const AddrPort targets[2] = {AddrPort::MustParse("192.0.2.20:1000"),
                               AddrPort::MustParse("192.0.2.20:1000")};
  std::thread d([&] { found = bind_->Discover(ctx, "192.0.2.1:3478"); });
  std::thread p0([&] { probed[0] = bind_->Probe(ctx, targets[0]); });
  std::thread p1([&] { probed[1] = bind_->Probe(ctx, targets[1]); });
  // Three sends: the Binding request and each probe's first ping.
  ASSERT_TRUE(WaitSent(3));

  // The device rebinds its socket; the pending work stays.
  ASSERT_TRUE(bind_->Close().ok());
  auto reopened = bind_->Open(51821);
  ASSERT_TRUE(reopened.ok());
  // Open wraps the new receiver too, so it sees the same waiters.
  recv_ = reopened->receivers[0];

  std::vector<std::pair<Bytes, Endpoint>> answers;
  bool pinged[2] = {false, false};
  // Builds one response for the request and one pong per distinct ping id. Repeated pings from
  // later ticks are skipped.
  for (const auto& s : SentSoFar()) {
    if (s.data.size() == magicsock::kBindingRequestSize) {
      answers.push_back({BindingResponse(TxOf(s.data)), s.to});
    } else if (!pinged[0] || !pinged[1]) {
      // Each probe has its own id; both share one target.
      DiscoTxID id = DiscoTxOf(s.data);
      bool dup = false;
      for (const auto& a : answers) {
        if (a.first.size() == magicsock::kDiscoSize && DiscoTxOf(a.first) == id) dup = true;
      }
      if (dup) continue;
      answers.push_back({Of(magicsock::EncodeDiscoPong(id)), s.to});
      pinged[pinged[0] ? 1 : 0] = true;
    }
  }
  // One Binding response and two pongs.
  ASSERT_EQ(answers.size(), 3u);
  // All three answers arrive in one batch, and each ends its own waiter.
  Receive(answers);
  d.join();
  p0.join();
  p1.join();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, kMapped);
  EXPECT_TRUE(probed[0].ok()) << probed[0].message();
  EXPECT_TRUE(probed[1].ok()) << probed[1].message();
}

// Random datagrams, and damaged versions of the real ones, while a discovery and a probe are
// pending: nothing crashes or blocks, and nothing but a well-formed answer or disco message is
// taken from WireGuard.
TEST_F(StunBindTest, RandomDatagramsAreNeverLost) {
  Context ctx;
  auto cancel = WithCancel(ctx);
  Result<AddrPort> found = Error::New("not finished");
  Error probed;
  std::thread d([&] { found = bind_->Discover(cancel.ctx, "192.0.2.1:3478"); });
  std::thread p([&] { probed = bind_->Probe(cancel.ctx, AddrPort::MustParse("192.0.2.2:7")); });
  ASSERT_TRUE(WaitSent(2));
  TxID tx{};
  for (const auto& s : SentSoFar()) {
    if (s.data.size() == magicsock::kBindingRequestSize) tx = TxOf(s.data);
  }
  // The fixed seed makes the 2000 rounds repeatable.
  std::mt19937 rng(18);
  const Bytes seeds[] = {BindingResponse(tx), Of(magicsock::EncodeDiscoPing({1}))};
  for (int round = 0; round < 2000; ++round) {
    Bytes m;
    if (round % 2 == 0) {
      // Even rounds: 0 to 199 random bytes.
      m.resize(rng() % 200);
      for (auto& b : m) b = static_cast<uint8_t>(rng());
    } else {
      // A real message cut short (disco below 17 bytes, STUN anywhere inside), or with one byte
      // flipped in the disco magic or the STUN transaction id.
      const bool stun = rng() % 2 == 0;
      const Bytes& s = seeds[stun ? 0 : 1];
      m = s;
      if (rng() % 2 == 0) {
        // A STUN response is cut to at most two bytes short of its length and a ping to at most
        // one byte short; either may become empty.
        m.resize(rng() % (stun ? s.size() - 1 : s.size()));
      } else {
        // Flips a byte inside STUN bytes 8 to 20 or disco bytes 0 to 8, with a nonzero mask so the
        // byte always changes.
        m[(stun ? 8 : 0) + rng() % (stun ? 12 : 8)] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
    }
    std::vector<Bytes> contents;
    size_t size = Receive({{m, Ep("192.0.2.1:3478")}}, &contents)[0];
    // An empty datagram has size 0 whether or not it is taken, so it is checked as passed.
    if (size != 0 || m.empty()) {
      EXPECT_EQ(size, m.size());
      EXPECT_EQ(contents[0], m);
    } else {
      // Only a whole disco message may go; a damaged STUN answer never ends the discovery.
      EXPECT_GE(m.size(), magicsock::kDiscoSize) << round;
      // A taken datagram must decode as disco. The check below that found is canceled shows that
      // no damaged STUN response ended the discovery.
      EXPECT_EQ(magicsock::DecodeDisco(m).ok, true) << round;
    }
  }
  // Cancelling ends both waits.
  cancel.cancel();
  d.join();
  p.join();
  EXPECT_TRUE(found.error().IsCanceled()) << "no damaged answer was taken";
  EXPECT_EQ(probed.message(), "endpoint probe: context canceled");
}

}  // namespace
}  // namespace qv::wgengine
