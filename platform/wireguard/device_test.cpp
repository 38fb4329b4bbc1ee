#include "platform/wireguard/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/wireguard/memory_bind.h"
#include "platform/wireguard/memory_tun.h"
#include "test/support/eventually.h"

namespace qv::wireguard {
namespace {

using namespace std::chrono_literals;

std::string KeyHex(const Key& k) { return HexEncode(k); }

// An IPv4 UDP packet from src to dst carrying payload (checksums are not checked here).
Bytes Ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payload = 20) {
  Bytes p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// Devices run their own threads.
using testsupport::Eventually;

std::string Field(const std::string& text, std::string_view key, int nth = 0) {
  size_t pos = 0;
  std::string k = StrCat(key, "=");
  for (;;) {
    size_t at = text.find(k, pos);
    if (at == std::string::npos) return "";
    if (at == 0 || text[at - 1] == '\n') {
      if (nth-- == 0) {
        size_t end = text.find('\n', at);
        return text.substr(at + k.size(), end - at - k.size());
      }
    }
    pos = at + 1;
  }
}

// A socket layer passed through to another, where a test can make receive calls fail or hold
// sends back.
class HookedBind final : public Bind {
 public:
  explicit HookedBind(std::shared_ptr<Bind> inner) : inner_(std::move(inner)) {}

  // The next n receive calls fail.
  void FailReceives(int n) { fail_receives_.store(n); }
  int ReceivesStillToFail() const { return fail_receives_.load(); }
  // Sends of datagrams of this message type wait until released (0: none).
  void HoldSends(uint32_t type) {
    qv::MutexLock lock(mu_);
    hold_type_ = type;
  }
  void ReleaseSends() {
    {
      qv::MutexLock lock(mu_);
      hold_type_ = 0;
    }
    cv_.notify_all();
  }
  bool HoldingASend() {
    qv::MutexLock lock(mu_);
    return holding_ > 0;
  }

  Result<BindOpenResult> Open(uint16_t port) override {
    QV_ASSIGN_OR_RETURN(auto opened, inner_->Open(port));
    for (auto& fn : opened.receivers) {
      fn = [this, fn = std::move(fn)](std::span<const MutableByteView> bufs,
                                      std::span<size_t> sizes,
                                      std::span<Endpoint> eps) -> Result<size_t> {
        int left = fail_receives_.load();
        while (left > 0 && !fail_receives_.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) return Error::FromErrno(ENOBUFS, "recvmmsg");
        return fn(bufs, sizes, eps);
      };
    }
    return opened;
  }
  Error Close() override {
    ReleaseSends();
    return inner_->Close();
  }
  Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Error Send(std::span<const ByteView> bufs, const Endpoint& ep) override {
    {
      qv::UniqueLock lock(mu_);
      bool hold = false;
      for (ByteView b : bufs) hold |= hold_type_ != 0 && MessageType(b) == hold_type_;
      if (hold) {
        ++holding_;
        cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return hold_type_ == 0; });
        --holding_;
      }
    }
    return inner_->Send(bufs, ep);
  }
  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::shared_ptr<Bind> inner_;
  std::atomic<int> fail_receives_{0};
  qv::Mutex mu_;
  qv::CondVar cv_;
  uint32_t hold_type_ QV_GUARDED_BY(mu_) = 0;
  int holding_ QV_GUARDED_BY(mu_) = 0;
};

struct Node {
  Key priv, pub;
  net::IPAddr addr;
  std::array<uint8_t, 4> tunnel_ip;
  MemoryTun::Handle tun;
  std::shared_ptr<HookedBind> bind;
  std::unique_ptr<Device> dev;
};

// Two devices on an in-memory network, A at 192.0.2.1:51820 (tunnel 10.9.0.1) and B at
// 192.0.2.2:51820 (tunnel 10.9.0.2); A knows B's endpoint, B learns A's.
class DevicePairTest : public testing::Test {
 protected:
  void SetUp() override {
    net_ = MemoryNetwork::New();
    net_->SetFilter([this](const net::AddrPort& from, const net::AddrPort& to, ByteView p) {
      qv::MutexLock lock(mu_);
      sent_.push_back({from, to, Bytes(p.begin(), p.end())});
      return !drop_ || !drop_(from, to, p);
    });
    a_ = MakeNode("192.0.2.1", {10, 9, 0, 1});
    b_ = MakeNode("192.0.2.2", {10, 9, 0, 2});
    ASSERT_TRUE(a_.dev
                    ->IpcSet(StrCat("private_key=", KeyHex(a_.priv), "\nlisten_port=51820\n",
                                    "public_key=", KeyHex(b_.pub), "\n",
                                    "endpoint=192.0.2.2:51820\n", "allowed_ip=10.9.0.2/32\n"))
                    .ok());
    ASSERT_TRUE(
        b_.dev
            ->IpcSet(StrCat("private_key=", KeyHex(b_.priv), "\nlisten_port=51820\n",
                            "public_key=", KeyHex(a_.pub), "\n", "allowed_ip=10.9.0.1/32\n"))
            .ok());
  }

  void TearDown() override {
    if (a_.dev) a_.dev->Close();
    if (b_.dev) b_.dev->Close();
  }

  Node MakeNode(const char* addr, std::array<uint8_t, 4> tunnel_ip) {
    Node n;
    n.priv = NewPrivateKey().value();
    n.pub = PublicKeyOf(n.priv).value();
    n.addr = net::IPAddr::MustParse(addr);
    n.tunnel_ip = tunnel_ip;
    auto tun = std::make_unique<MemoryTun>();
    n.tun = tun->handle();
    DeviceOptions opts;
    opts.clock = &clock_;
    opts.crypto_workers = 4;
    opts.log = [this](LogLevel, const std::string& line) {
      qv::MutexLock lock(mu_);
      log_.push_back(line);
    };
    n.bind = std::make_shared<HookedBind>(net_->NewBind(n.addr));
    n.dev = Device::New(std::move(tun), n.bind, opts).value();
    EXPECT_TRUE(n.dev->Up().ok());
    return n;
  }

  struct Sent {
    net::AddrPort from, to;
    Bytes payload;
  };

  // Datagrams of the given type sent from the node's address so far.
  size_t CountSent(const Node& n, uint32_t type) {
    qv::MutexLock lock(mu_);
    size_t c = 0;
    for (const auto& s : sent_) c += s.from.Addr() == n.addr && MessageType(s.payload) == type;
    return c;
  }
  uint64_t BytesSent(const Node& from) {
    qv::MutexLock lock(mu_);
    uint64_t total = 0;
    for (const auto& s : sent_) total += s.from.Addr() == from.addr ? s.payload.size() : 0;
    return total;
  }
  void SetDrop(std::function<bool(const net::AddrPort&, const net::AddrPort&, ByteView)> f) {
    qv::MutexLock lock(mu_);
    drop_ = std::move(f);
  }

  // Sends a packet from one tunnel to the other and reports whether it arrived intact.
  bool Deliver(Node& from, Node& to, std::chrono::milliseconds limit = 3000ms) {
    Bytes pkt = Ipv4Packet(from.tunnel_ip, to.tunnel_ip, 20 + counter_++);
    from.tun.Inject(pkt);
    for (;;) {
      auto got = to.tun.NextWritten(limit);
      if (!got) return false;
      if (*got == pkt) return true;
    }
  }

  // Moves the fake clock in steps, letting the devices' threads react between steps.
  void AdvanceInSteps(Duration total, Duration step = 1s) {
    for (Duration done{}; done < total; done += step) {
      clock_.Advance(std::min(step, total - done));
      std::this_thread::sleep_for(2ms);
    }
  }

  FakeClock clock_;
  std::shared_ptr<MemoryNetwork> net_;
  qv::Mutex mu_;
  std::vector<Sent> sent_;
  std::function<bool(const net::AddrPort&, const net::AddrPort&, ByteView)> drop_;
  Node a_, b_;
  size_t counter_ = 0;
  std::vector<std::string> log_;
};

// Keys and configuration texts never reach the device's log, whatever happens: handshakes,
// retries, rejected texts that carry keys.
TEST_F(DevicePairTest, SecretsNeverReachTheLog) {
  Key psk = NewPrivateKey().value();
  ASSERT_TRUE(
      a_.dev->IpcSet(StrCat("public_key=", KeyHex(b_.pub), "\npreshared_key=", KeyHex(psk), "\n"))
          .ok());
  ASSERT_TRUE(
      b_.dev->IpcSet(StrCat("public_key=", KeyHex(a_.pub), "\npreshared_key=", KeyHex(psk), "\n"))
          .ok());
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  EXPECT_FALSE(a_.dev->IpcSet(StrCat("private_key=", KeyHex(a_.priv), "\nbad_line\n")).ok());
  SetDrop([](const net::AddrPort&, const net::AddrPort&, ByteView) { return true; });
  AdvanceInSteps(kRejectAfterTime, 5s);
  qv::MutexLock lock(mu_);
  ASSERT_FALSE(log_.empty());  // the device did log, so the check below means something
  for (const auto& line : log_) {
    for (const Key& k : {a_.priv, b_.priv, a_.pub, b_.pub, psk}) {
      EXPECT_EQ(line.find(KeyHex(k)), std::string::npos) << line;
      EXPECT_EQ(line.find(Base64Encode(k)), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("private_key"), std::string::npos) << line;
  }
}

TEST_F(DevicePairTest, HandshakeThenTrafficBothWays) {
  ASSERT_TRUE(Deliver(a_, b_));
  EXPECT_EQ(CountSent(a_, kTypeInitiation), 1u);
  EXPECT_EQ(CountSent(b_, kTypeResponse), 1u);
  ASSERT_TRUE(Deliver(b_, a_));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Deliver(i % 2 ? a_ : b_, i % 2 ? b_ : a_));
  EXPECT_EQ(CountSent(a_, kTypeInitiation), 1u);  // one session carried it all

  // B learnt A's endpoint from its packets; both report the handshake time.
  auto b_get = b_.dev->IpcGet().value();
  EXPECT_EQ(Field(b_get, "endpoint"), "192.0.2.1:51820");
  auto a_get = a_.dev->IpcGet().value();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch());
  EXPECT_EQ(Field(a_get, "last_handshake_time_sec"), StrCat(secs.count()));
  EXPECT_EQ(Field(b_get, "last_handshake_time_sec"), StrCat(secs.count()));
}

TEST_F(DevicePairTest, ManyPacketsArriveInOrderThroughParallelWorkers) {
  ASSERT_TRUE(Deliver(a_, b_));
  // Bursts larger than one batch spread over several crypto workers; the tunnel on the other
  // side must still see them exactly in the order they were sent.
  constexpr int kPackets = 600;
  std::vector<Bytes> sent;
  for (int i = 0; i < kPackets; ++i) {
    sent.push_back(Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip, 20 + i % 700));
    sent.back()[27] = static_cast<uint8_t>(i);
    sent.back()[26] = static_cast<uint8_t>(i >> 8);
    a_.tun.Inject(sent.back());
  }
  for (int i = 0; i < kPackets; ++i) {
    auto got = b_.tun.NextWritten(3000ms);
    ASSERT_TRUE(got) << "packet " << i << " missing";
    ASSERT_EQ(*got, sent[i]) << "packet " << i << " out of order";
  }
}

// Small bursts may be sealed and opened on the thread that read them, but only when nothing is
// in flight: one that follows a large burst closely must not overtake it. Large bursts fill
// whole reads, and the short pause after each lets the small one that follows be read alone
// while the large one is still with the workers.
TEST_F(DevicePairTest, SmallBurstsNeverOvertakeLargeOnes) {
  ASSERT_TRUE(Deliver(a_, b_));
  const std::vector<int> bursts = {128, 1, 2, 64, 1, 192, 3, 1, 64, 4, 1};
  int n = 0;
  // Each round is checked before the next is sent, so the in-memory network's queue (which,
  // like a socket buffer, drops what does not fit) never overflows on a slow machine.
  for (int round = 0; round < 16; ++round) {
    std::vector<Bytes> sent;
    for (int size : bursts) {
      std::vector<Bytes> burst;
      for (int i = 0; i < size; ++i, ++n) {
        burst.push_back(Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip, 20 + n % 900));
        burst.back()[27] = static_cast<uint8_t>(n);
        burst.back()[26] = static_cast<uint8_t>(n >> 8);
        sent.push_back(burst.back());
      }
      a_.tun.InjectBurst(burst);
      if (size >= 64) std::this_thread::sleep_for(100us);
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      auto got = b_.tun.NextWritten(3000ms);
      ASSERT_TRUE(got) << "round " << round << ": packet " << i << " missing";
      ASSERT_EQ(*got, sent[i]) << "round " << round << ": packet " << i << " out of order";
    }
  }
}

TEST_F(DevicePairTest, StatisticsCountEveryDatagramIncludingHandshakes) {
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  ASSERT_TRUE(Deliver(a_, b_));
  // Let the last datagrams be counted at the receiver, and at the sender: the in-memory network
  // delivers inside the send, so the receiver may count a datagram before its sender does.
  ASSERT_TRUE(Eventually([&] {
    return Field(b_.dev->IpcGet().value(), "rx_bytes") == StrCat(BytesSent(a_)) &&
           Field(a_.dev->IpcGet().value(), "rx_bytes") == StrCat(BytesSent(b_)) &&
           Field(a_.dev->IpcGet().value(), "tx_bytes") == StrCat(BytesSent(a_)) &&
           Field(b_.dev->IpcGet().value(), "tx_bytes") == StrCat(BytesSent(b_));
  })) << a_.dev->IpcGet().value()
      << b_.dev->IpcGet().value();
  EXPECT_GT(BytesSent(a_), kInitiationSize);
}

TEST_F(DevicePairTest, SourceAddressOutsideAllowedIpsIsDropped) {
  ASSERT_TRUE(Deliver(a_, b_));
  // A sends a packet claiming a source that B does not route to A.
  Bytes spoofed = Ipv4Packet({10, 9, 0, 77}, b_.tunnel_ip);
  a_.tun.Inject(spoofed);
  ASSERT_TRUE(Deliver(a_, b_));  // a later genuine packet arrives; the spoofed one did not
  EXPECT_FALSE(b_.tun.NextWritten(50ms));
  ASSERT_TRUE(Eventually([&] { return CountSent(a_, kTypeTransport) >= 3; }));
}

// Whatever arrives at the socket, the device drops it and counts why, and carries on: empty and
// one-byte datagrams, every handshake message cut at every length, forged and replayed data.
TEST_F(DevicePairTest, MalformedDatagramsAreDroppedAndCounted) {
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  ASSERT_TRUE(Deliver(a_, b_));
  auto last_sent = [&](const Node& n, uint32_t type) {
    qv::MutexLock lock(mu_);
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->from.Addr() == n.addr && MessageType(it->payload) == type) return it->payload;
    }
    return Bytes();
  };
  const Bytes initiation = last_sent(a_, kTypeInitiation);
  const Bytes response = last_sent(b_, kTypeResponse);
  const Bytes transport = last_sent(a_, kTypeTransport);
  ASSERT_EQ(initiation.size(), kInitiationSize);
  ASSERT_EQ(response.size(), kResponseSize);
  ASSERT_GE(transport.size(), kTransportMinSize);
  const Bytes cookie_reply = [] {
    Bytes b(kCookieReplySize, 0x5a);
    StoreLe32(b.data(), kTypeCookieReply);
    return b;
  }();

  struct Case {
    std::string name;
    Bytes payload;
    DeviceStats adds;  // what the datagram adds to B's counts
  };
  std::vector<Case> cases = {
      {"empty (skipped by the socket layer)", {}, {}},
      {"one byte", {0x01}, {.rx_invalid = 1}},
      {"one zero byte", {0x00}, {.rx_invalid = 1}},
      {"unknown type", Bytes(64, 0x07), {.rx_invalid = 1}},
      {"initiation one byte long",
       [&] {
         Bytes b = initiation;
         b.push_back(0);
         return b;
       }(),
       {.rx_invalid = 1}},
      {"replayed data", transport, {.rx_unauthentic = 1}},
      {"forged data",
       [&] {
         Bytes b = transport;
         b.back() ^= 1;
         return b;
       }(),
       {.rx_unauthentic = 1}},
      {"data for no session",
       [&] {
         Bytes b = transport;
         StoreLe32(b.data() + 4, ~LoadLe32(b.data() + 4));
         return b;
       }(),
       {.rx_no_session = 1}},
  };
  for (const Bytes* whole : {&initiation, &response, &cookie_reply, &transport}) {
    size_t limit = whole == &transport ? kTransportMinSize : whole->size();
    for (size_t n = 1; n < limit; ++n) {
      cases.push_back({StrCat("type ", (*whole)[0], " cut to ", n),
                       Bytes(whole->begin(), whole->begin() + n),
                       {.rx_invalid = 1}});
    }
  }

  const net::AddrPort from = net::AddrPort::MustParse("192.0.2.66:4000");
  const net::AddrPort to(b_.addr, 51820);
  DeviceStats want = b_.dev->Stats();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(net_->Deliver(from, to, c.payload));
    want.rx_invalid += c.adds.rx_invalid;
    want.rx_no_session += c.adds.rx_no_session;
    want.rx_unauthentic += c.adds.rx_unauthentic;
    // A one-byte datagram after each case, so even one that counts nothing is known to be
    // through before the next.
    ASSERT_TRUE(net_->Deliver(from, to, Bytes{0xff}));
    ++want.rx_invalid;
    Eventually([&] {
      DeviceStats got = b_.dev->Stats();
      return got.rx_invalid == want.rx_invalid && got.rx_no_session == want.rx_no_session &&
             got.rx_unauthentic == want.rx_unauthentic;
    });
    DeviceStats got = b_.dev->Stats();
    EXPECT_EQ(got.rx_invalid, want.rx_invalid);
    EXPECT_EQ(got.rx_no_session, want.rx_no_session);
    EXPECT_EQ(got.rx_unauthentic, want.rx_unauthentic);
  }
  // None of it disturbed the session.
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  EXPECT_EQ(CountSent(a_, kTypeInitiation), 1u);
}

TEST_F(DevicePairTest, HandshakeRetriedAfterRekeyTimeout) {
  SetDrop([&](const net::AddrPort& from, const net::AddrPort&, ByteView p) {
    return from.Addr() == a_.addr && MessageType(p) == kTypeInitiation;
  });
  a_.tun.Inject(Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip));
  ASSERT_TRUE(Eventually([&] { return CountSent(a_, kTypeInitiation) == 1; }));
  clock_.Advance(kRekeyTimeout - 1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(CountSent(a_, kTypeInitiation), 1u);
  clock_.Advance(kRekeyTimeoutJitterMax + 1ms);
  EXPECT_EQ(CountSent(a_, kTypeInitiation), 2u);
  // Once initiations get through, the staged packet is delivered.
  SetDrop(nullptr);
  clock_.Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  auto got = b_.tun.NextWritten(3000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip));
}

// Two peers with keepalives as frequent as the handshake retry start their handshakes in the
// same instant, over a path slower than the gap between them: each answers the other's
// initiation in place of its own and drops the answer it gets. Their retries must drift apart,
// or they cross again every five seconds and never meet.
TEST_F(DevicePairTest, CrossedInitiationsWithKeepalivesStillMeet) {
  constexpr Duration kLatency = 5ms;
  struct Held {
    Time sent;
    net::AddrPort from, to;
    Bytes payload;
  };
  qv::Mutex held_mu;
  std::vector<Held> held;
  // Set on the test's thread while it hands held datagrams on; every other send is held.
  static thread_local bool releasing = false;
  SetDrop([&](const net::AddrPort& from, const net::AddrPort& to, ByteView p) {
    if (releasing) return false;
    qv::MutexLock lock(held_mu);
    held.push_back({clock_.Now(), from, to, Bytes(p.begin(), p.end())});
    return true;
  });
  auto count_held = [&](uint32_t type) {
    qv::MutexLock lock(held_mu);
    return static_cast<size_t>(std::count_if(
        held.begin(), held.end(), [&](const Held& h) { return MessageType(h.payload) == type; }));
  };
  // Switching a keepalive on sends one at once, and with no session that is an initiation.
  ASSERT_TRUE(
      a_.dev->IpcSet(StrCat("public_key=", KeyHex(b_.pub), "\npersistent_keepalive_interval=5\n"))
          .ok());
  ASSERT_TRUE(b_.dev
                  ->IpcSet(StrCat("public_key=", KeyHex(a_.pub),
                                  "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=5\n"))
                  .ok());
  ASSERT_TRUE(Eventually([&] { return count_held(kTypeInitiation) == 2; }));

  auto handshaken = [](Device& d) {
    return Field(d.IpcGet().value(), "last_handshake_time_sec") != "0";
  };
  const Time end = clock_.Now() + 60s;
  size_t initiations = 0;  // delivered
  while (clock_.Now() < end && !(handshaken(*a_.dev) && handshaken(*b_.dev))) {
    const Time now = clock_.Now();
    std::vector<Held> due;
    Time next = end;
    {
      qv::MutexLock lock(held_mu);
      for (auto it = held.begin(); it != held.end();) {
        if (it->sent + kLatency <= now) {
          due.push_back(std::move(*it));
          it = held.erase(it);
        } else {
          next = std::min(next, it->sent + kLatency);
          ++it;
        }
      }
    }
    if (!due.empty()) {
      const size_t delivered = std::count_if(due.begin(), due.end(), [](const Held& h) {
        return MessageType(h.payload) == kTypeInitiation;
      });
      initiations += delivered;
      const size_t responses = count_held(kTypeResponse);
      releasing = true;
      for (const Held& h : due) net_->Deliver(h.from, h.to, h.payload);
      releasing = false;
      // The answers leave at this instant: every initiation is answered, and what else
      // arrived gets a moment.
      Eventually([&] { return count_held(kTypeResponse) >= responses + delivered; });
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (next == end) {
      const std::vector<Duration> delays = clock_.PendingDelays();
      if (!delays.empty()) next = std::min(next, now + delays.front());
    }
    clock_.Advance(std::max<Duration>(next - now, 1ns));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(handshaken(*a_.dev) && handshaken(*b_.dev))
      << "no handshake within 60 s, after " << initiations << " initiations";
}

TEST_F(DevicePairTest, GivesUpAfterRekeyAttemptTime) {
  SetDrop([&](const net::AddrPort& from, const net::AddrPort&, ByteView) {
    return from.Addr() == a_.addr;
  });
  a_.tun.Inject(Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip));
  ASSERT_TRUE(Eventually([&] { return CountSent(a_, kTypeInitiation) == 1; }));
  AdvanceInSteps(kRekeyAttemptTime + 30s, 500ms);
  size_t sent = CountSent(a_, kTypeInitiation);
  // The first initiation and retries while fewer than kMaxTimerHandshakes + 1 were made, then
  // silence: about REKEY_ATTEMPT_TIME of trying.
  EXPECT_EQ(sent, static_cast<size_t>(kMaxTimerHandshakes) + 2);
  AdvanceInSteps(60s, 1s);
  EXPECT_EQ(CountSent(a_, kTypeInitiation), sent);
}

TEST_F(DevicePairTest, RekeyAfterTimeByInitiator) {
  ASSERT_TRUE(Deliver(a_, b_));
  AdvanceInSteps(kRekeyAfterTime - 2s);
  ASSERT_TRUE(Deliver(a_, b_));
  EXPECT_EQ(CountSent(a_, kTypeInitiation), 1u);  // not yet
  AdvanceInSteps(3s);
  ASSERT_TRUE(Deliver(a_, b_));  // sent on the old session, and it asks for a new one
  ASSERT_TRUE(Eventually([&] { return CountSent(a_, kTypeInitiation) == 2; }));
  ASSERT_TRUE(Eventually([&] { return CountSent(b_, kTypeResponse) == 2; }));
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  // B, the responder, never starts a rekey by time.
  EXPECT_EQ(CountSent(b_, kTypeInitiation), 0u);
}

// A session's message limits bind whichever side sends on it: only the sender sees its counter
// run up, so the responder of a session must renew it as much as its initiator.
struct MessageLimitCase {
  const char* name;
  uint64_t counter;  // the sender's counter before it sends one packet
  bool by_initiator;
};

void PrintTo(const MessageLimitCase& c, std::ostream* os) { *os << c.name; }

class MessageLimitTest : public DevicePairTest,
                         public testing::WithParamInterface<MessageLimitCase> {};

TEST_P(MessageLimitTest, SenderStartsANewHandshake) {
  // A initiates the session; B answers it.
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  // Past REKEY_TIMEOUT, so a new initiation is not held back as a retry; far from any age limit.
  AdvanceInSteps(kRekeyTimeout + 1s);
  Node& sender = GetParam().by_initiator ? a_ : b_;
  Node& receiver = GetParam().by_initiator ? b_ : a_;
  ASSERT_TRUE(sender.dev->SetSendCounterForTesting(receiver.pub, GetParam().counter));
  size_t initiations = CountSent(sender, kTypeInitiation);
  size_t responses = CountSent(receiver, kTypeResponse);
  // The packet arrives, on the old session or (past REJECT_AFTER_MESSAGES) on the new one.
  ASSERT_TRUE(Deliver(sender, receiver));
  EXPECT_TRUE(Eventually([&] { return CountSent(sender, kTypeInitiation) == initiations + 1; }));
  ASSERT_TRUE(Eventually([&] { return CountSent(receiver, kTypeResponse) == responses + 1; }));
  // The new session carries traffic both ways.
  ASSERT_TRUE(Deliver(sender, receiver));
  ASSERT_TRUE(Deliver(receiver, sender));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, MessageLimitTest,
    testing::Values(
        MessageLimitCase{"RekeyAfterMessagesInitiator", kRekeyAfterMessages, true},
        MessageLimitCase{"RekeyAfterMessagesResponder", kRekeyAfterMessages, false},
        MessageLimitCase{"RejectAfterMessagesInitiator", kRejectAfterMessages - 1, true},
        MessageLimitCase{"RejectAfterMessagesResponder", kRejectAfterMessages - 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevicePairTest, SessionDroppedAfterRejectAfterTime) {
  ASSERT_TRUE(Deliver(a_, b_));
  // New handshakes never complete from here on.
  SetDrop([&](const net::AddrPort&, const net::AddrPort&, ByteView p) {
    return MessageType(p) == kTypeInitiation || MessageType(p) == kTypeResponse;
  });
  AdvanceInSteps(kRejectAfterTime - 5s);
  // Still inside REJECT_AFTER_TIME: the old session carries data.
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  AdvanceInSteps(6s);
  size_t transport_before = CountSent(a_, kTypeTransport);
  a_.tun.Inject(Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip));
  b_.tun.Inject(Ipv4Packet(b_.tunnel_ip, a_.tunnel_ip));
  EXPECT_FALSE(b_.tun.NextWritten(200ms));
  EXPECT_FALSE(a_.tun.NextWritten(10ms));
  // Neither side sealed anything with the dead session; both want a handshake instead.
  EXPECT_EQ(CountSent(a_, kTypeTransport), transport_before);
  ASSERT_TRUE(Eventually([&] { return CountSent(b_, kTypeInitiation) >= 1; }));
}

TEST_F(DevicePairTest, PassiveKeepaliveAfterReceivedData) {
  ASSERT_TRUE(Deliver(a_, b_));
  size_t before = CountSent(b_, kTypeTransport);
  EXPECT_EQ(before, 0u);
  // B got data and sent nothing back: after KEEPALIVE_TIMEOUT it sends an empty packet.
  clock_.Advance(kKeepaliveTimeout - 100ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(CountSent(b_, kTypeTransport), before);
  clock_.Advance(200ms);
  EXPECT_EQ(CountSent(b_, kTypeTransport), before + 1);
  qv::MutexLock lock(mu_);
  EXPECT_EQ(sent_.back().payload.size(), kTransportMinSize);  // an empty payload, just a tag
}

TEST_F(DevicePairTest, PersistentKeepalive) {
  ASSERT_TRUE(Deliver(a_, b_));
  // Let B's passive keepalive pass first: every authenticated packet restarts the interval.
  AdvanceInSteps(kKeepaliveTimeout + 1s);
  ASSERT_EQ(CountSent(b_, kTypeTransport), 1u);
  ASSERT_TRUE(
      a_.dev->IpcSet(StrCat("public_key=", KeyHex(b_.pub), "\npersistent_keepalive_interval=25\n"))
          .ok());
  // Switching it on sends one at once, then one per interval of silence.
  ASSERT_TRUE(Eventually([&] { return CountSent(a_, kTypeTransport) >= 2; }));
  size_t base = CountSent(a_, kTypeTransport);
  // Texts that restate the interval (every update of a whole configuration does) send nothing:
  // the keepalive goes out from the set itself, so a fault would show at once.
  for (const char* text : {"persistent_keepalive_interval=25\n",
                           "replace_allowed_ips=true\nallowed_ip=10.9.0.2/32\n"
                           "persistent_keepalive_interval=25\n",
                           "update_only=true\npersistent_keepalive_interval=25\n"}) {
    ASSERT_TRUE(a_.dev->IpcSet(StrCat("public_key=", KeyHex(b_.pub), "\n", text)).ok()) << text;
    EXPECT_EQ(CountSent(a_, kTypeTransport), base) << text;
  }
  AdvanceInSteps(24s);
  EXPECT_EQ(CountSent(a_, kTypeTransport), base);
  // A due keepalive goes out from the timer's thread, which a busy machine may run late.
  AdvanceInSteps(2s);
  EXPECT_TRUE(Eventually([&] { return CountSent(a_, kTypeTransport) == base + 1; }));
  AdvanceInSteps(25s);
  EXPECT_TRUE(Eventually([&] { return CountSent(a_, kTypeTransport) == base + 2; }));
  EXPECT_EQ(CountSent(a_, kTypeTransport), base + 2);
}

// Behind a NAT a peer is reachable only while it announces itself. Whatever clears its
// sessions (the key material expiring after a long outage, or a new private key), the
// keepalive interval goes on and brings a handshake without any traffic to send.
TEST_F(DevicePairTest, PersistentKeepaliveOutlivesClearedSessions) {
  struct Case {
    const char* name;
    std::function<void()> clear;
  };
  const Case cases[] = {
      {"key material expired",
       [&] {
         SetDrop([](const net::AddrPort&, const net::AddrPort&, ByteView) { return true; });
         AdvanceInSteps(3 * kRejectAfterTime + 5s);
         SetDrop(nullptr);
       }},
      {"new private key",
       [&] {
         Key priv = NewPrivateKey().value();
         Key pub = PublicKeyOf(priv).value();
         ASSERT_TRUE(a_.dev->IpcSet(StrCat("private_key=", KeyHex(priv), "\n")).ok());
         ASSERT_TRUE(b_.dev
                         ->IpcSet(StrCat("public_key=", KeyHex(a_.pub), "\nremove=true\n",
                                         "public_key=", KeyHex(pub), "\nallowed_ip=10.9.0.1/32\n"))
                         .ok());
         a_.priv = priv;
         a_.pub = pub;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        a_.dev
            ->IpcSet(StrCat("public_key=", KeyHex(b_.pub), "\npersistent_keepalive_interval=25\n"))
            .ok());
    ASSERT_TRUE(Deliver(a_, b_));
    ASSERT_TRUE(Deliver(b_, a_));
    ASSERT_NO_FATAL_FAILURE(c.clear());
    size_t responses = CountSent(b_, kTypeResponse);
    AdvanceInSteps(60s);
    EXPECT_GT(CountSent(b_, kTypeResponse), responses);
    // B has a session again and reaches A with it.
    EXPECT_TRUE(Deliver(b_, a_));
  }
}

TEST_F(DevicePairTest, EndpointRoamsToLatestAuthenticatedSource) {
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  // A moves: its port changes, as behind a NAT that remapped it.
  ASSERT_TRUE(a_.dev->IpcSet("listen_port=51999\n").ok());
  ASSERT_TRUE(Deliver(a_, b_));
  EXPECT_EQ(Field(b_.dev->IpcGet().value(), "endpoint"), "192.0.2.1:51999");
  // B's replies follow it.
  ASSERT_TRUE(Deliver(b_, a_));
  // A forged datagram from elsewhere does not move the endpoint.
  Bytes junk(kTransportMinSize + 16, 0);
  junk[0] = 4;
  net_->Deliver(net::AddrPort::MustParse("203.0.113.9:1"), net::AddrPort(b_.addr, 51820), junk);
  ASSERT_TRUE(Deliver(b_, a_));
  EXPECT_EQ(Field(b_.dev->IpcGet().value(), "endpoint"), "192.0.2.1:51999");
}

TEST_F(DevicePairTest, CookieDemandedUnderLoad) {
  b_.dev->SetUnderLoadForTesting(true);
  a_.tun.Inject(Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip));
  // B answers the first initiation with a cookie instead of a session.
  ASSERT_TRUE(Eventually([&] { return CountSent(b_, kTypeCookieReply) == 1; }));
  EXPECT_EQ(CountSent(b_, kTypeResponse), 0u);
  // A takes the cookie (and counts the reply as received from B)...
  ASSERT_TRUE(Eventually(
      [&] { return Field(a_.dev->IpcGet().value(), "rx_bytes") == StrCat(kCookieReplySize); }));
  // ...so its retry carries MAC2 and is accepted.
  clock_.Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  ASSERT_TRUE(Eventually([&] { return CountSent(b_, kTypeResponse) == 1; }));
  EXPECT_TRUE(b_.tun.NextWritten(3000ms));
  EXPECT_EQ(CountSent(b_, kTypeCookieReply), 1u);
}

// Configuration waits for nothing the network does: a cookie reply that cannot leave yet
// holds no lock that a configuration change needs.
TEST_F(DevicePairTest, SlowCookieReplyDoesNotHoldUpConfiguration) {
  b_.dev->SetUnderLoadForTesting(true);
  b_.bind->HoldSends(kTypeCookieReply);
  a_.tun.Inject(Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip));
  ASSERT_TRUE(Eventually([&] { return b_.bind->HoldingASend(); }));
  std::atomic<bool> done{false};
  std::thread set([&] {
    EXPECT_TRUE(b_.dev->IpcSet("listen_port=51820\nfwmark=7\n").ok());
    EXPECT_TRUE(b_.dev->IpcGet().ok());
    done = true;
  });
  bool finished = Eventually([&] { return done.load(); }, 2000ms);
  b_.bind->ReleaseSends();
  set.join();
  EXPECT_TRUE(finished) << "configuration waited for the cookie reply to be sent";
  ASSERT_TRUE(Eventually([&] { return CountSent(b_, kTypeCookieReply) == 1; }));
}

// A socket that fails many times in a row is retried with growing pauses, not given up on, and
// its failing and recovery are logged once each.
TEST_F(DevicePairTest, ReceiverRecoversFromARunOfFailures) {
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
  constexpr int kFailures = 150;
  b_.bind->FailReceives(kFailures);
  // Wakes B's receiver, which then fails on every call until the run ends.
  a_.tun.Inject(Ipv4Packet(a_.tunnel_ip, b_.tunnel_ip));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (b_.bind->ReceivesStillToFail() > 0 && std::chrono::steady_clock::now() < until) {
    clock_.Advance(100ms);
    std::this_thread::sleep_for(200us);
  }
  ASSERT_EQ(b_.bind->ReceivesStillToFail(), 0);
  AdvanceInSteps(2s, 100ms);
  EXPECT_TRUE(Deliver(a_, b_));
  EXPECT_TRUE(Deliver(b_, a_));
  qv::MutexLock lock(mu_);
  int failing = 0, recovered = 0;
  for (const auto& line : log_) {
    failing += line.find("wireguard: receive: ") != std::string::npos;
    recovered += line.find("receive works again after 150 failures") != std::string::npos;
  }
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(recovered, 1);
}

// A tunnel whose reads fail for a while is read again once they work, with its failing and
// recovery logged once each rather than once per failed read.
TEST_F(DevicePairTest, TunnelReaderRecoversFromARunOfFailures) {
  ASSERT_TRUE(Deliver(a_, b_));
  constexpr int kFailures = 30;
  a_.tun.FailReads(kFailures);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (a_.tun.ReadsStillToFail() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(a_.tun.ReadsStillToFail(), 0);
  EXPECT_TRUE(Deliver(a_, b_));
  qv::MutexLock lock(mu_);
  int failing = 0, recovered = 0;
  for (const auto& line : log_) {
    failing += line.find("wireguard: read tunnel: ") != std::string::npos;
    recovered += line.find("read tunnel works again after 30 failures") != std::string::npos;
  }
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(recovered, 1);
}

TEST_F(DevicePairTest, ReplayedInitiationIsIgnored) {
  ASSERT_TRUE(Deliver(a_, b_));
  Bytes init;
  {
    qv::MutexLock lock(mu_);
    for (const auto& s : sent_) {
      if (MessageType(s.payload) == kTypeInitiation) init = s.payload;
    }
  }
  ASSERT_FALSE(init.empty());
  clock_.Advance(1s);
  net_->Deliver(net::AddrPort(a_.addr, 51820), net::AddrPort(b_.addr, 51820), init);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(CountSent(b_, kTypeResponse), 1u);
  ASSERT_TRUE(Deliver(a_, b_));  // and the session stands
}

TEST_F(DevicePairTest, UnchangedPrivateKeyAndPortKeepSessions) {
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(
      a_.dev->IpcSet(StrCat("private_key=", KeyHex(a_.priv), "\nlisten_port=51820\n")).ok());
  ASSERT_TRUE(Deliver(a_, b_));
  EXPECT_EQ(CountSent(a_, kTypeInitiation), 1u);
  // A new key ends the sessions: the next packet needs a handshake (which B refuses, since
  // it does not know the new key).
  auto k = NewPrivateKey().value();
  ASSERT_TRUE(a_.dev->IpcSet(StrCat("private_key=", KeyHex(k), "\n")).ok());
  EXPECT_FALSE(Deliver(a_, b_, 200ms));
  EXPECT_EQ(CountSent(a_, kTypeInitiation), 2u);
}

TEST_F(DevicePairTest, RemovedAndReaddedPeerWorksAgain) {
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(a_.dev->IpcSet(StrCat("public_key=", KeyHex(b_.pub), "\nremove=true\n")).ok());
  EXPECT_EQ(Field(a_.dev->IpcGet().value(), "public_key"), "");
  EXPECT_FALSE(Deliver(a_, b_, 100ms));
  // Time passes, so the new initiation's timestamp is newer than the last one B saw.
  clock_.Advance(1s);
  ASSERT_TRUE(a_.dev
                  ->IpcSet(StrCat("public_key=", KeyHex(b_.pub), "\nendpoint=192.0.2.2:51820\n",
                                  "allowed_ip=10.9.0.2/32\n"))
                  .ok());
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(Deliver(b_, a_));
}

// The data path routes by a copy of the table: a set that restates a peer's prefixes keeps the
// copy, one that moves them replaces it.
TEST_F(DevicePairTest, RestatedAndMovedPrefixesReachTheDataPath) {
  ASSERT_TRUE(Deliver(a_, b_));
  auto peer_b = [&](const char* prefix) {
    return StrCat("public_key=", KeyHex(b_.pub), "\nreplace_allowed_ips=true\nallowed_ip=", prefix,
                  "\n");
  };
  ASSERT_TRUE(a_.dev->IpcSet(peer_b("10.9.0.2/32")).ok());
  ASSERT_TRUE(Deliver(a_, b_));
  ASSERT_TRUE(a_.dev->IpcSet(peer_b("10.9.0.3/32")).ok());
  EXPECT_FALSE(Deliver(a_, b_, 100ms));
  ASSERT_TRUE(a_.dev->IpcSet(peer_b("10.9.0.2/32")).ok());
  ASSERT_TRUE(Deliver(a_, b_));
}

// ---- configuration text ----

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    net_ = MemoryNetwork::New();
    DeviceOptions opts;
    opts.clock = &clock_;
    dev_ = Device::New(std::make_unique<MemoryTun>(),
                       net_->NewBind(net::IPAddr::MustParse("192.0.2.9")), opts)
               .value();
    priv_ = NewPrivateKey().value();
    for (auto& p : peers_) p = PublicKeyOf(NewPrivateKey().value()).value();
  }
  FakeClock clock_;
  std::shared_ptr<MemoryNetwork> net_;
  std::unique_ptr<Device> dev_;
  Key priv_;
  std::array<Key, 3> peers_;
};

TEST_F(ConfigTest, SetThenGetRoundTrip) {
  Key psk{};
  psk[31] = 1;
  ASSERT_TRUE(
      dev_->IpcSet(StrCat("private_key=", KeyHex(priv_), "\nlisten_port=51000\n", "public_key=",
                          KeyHex(peers_[0]), "\n", "preshared_key=", KeyHex(psk), "\n",
                          "endpoint=[2001:db8::1]:51820\n", "persistent_keepalive_interval=5\n",
                          "replace_allowed_ips=true\n", "allowed_ip=10.1.2.3/8\n",
                          "allowed_ip=fd7a:115c::5/128\n", "protocol_version=1\n"))
          .ok());
  auto get = dev_->IpcGet().value();
  EXPECT_EQ(Field(get, "private_key"), KeyHex(priv_));
  EXPECT_EQ(Field(get, "listen_port"), "51000");
  EXPECT_EQ(Field(get, "public_key"), KeyHex(peers_[0]));
  EXPECT_EQ(Field(get, "preshared_key"), KeyHex(psk));
  EXPECT_EQ(Field(get, "endpoint"), "[2001:db8::1]:51820");
  EXPECT_EQ(Field(get, "persistent_keepalive_interval"), "5");
  EXPECT_EQ(Field(get, "allowed_ip", 0), "10.0.0.0/8");  // masked
  EXPECT_EQ(Field(get, "allowed_ip", 1), "fd7a:115c::5/128");
  EXPECT_EQ(Field(get, "last_handshake_time_sec"), "0");
  EXPECT_EQ(Field(get, "rx_bytes"), "0");

  // The text a peer-free engine writes first: exactly key, port and replace_peers.
  ASSERT_TRUE(dev_->IpcSet(StrCat("private_key=", KeyHex(priv_), "\nlisten_port=51000\n",
                                  "replace_peers=true\n"))
                  .ok());
  EXPECT_EQ(Field(dev_->IpcGet().value(), "public_key"), "");

  // An IPv4-mapped endpoint is stored as IPv4.
  ASSERT_TRUE(dev_->IpcSet(StrCat("public_key=", KeyHex(peers_[1]),
                                  "\nendpoint=[::ffff:192.0.2.1]:51820\n"))
                  .ok());
  EXPECT_EQ(Field(dev_->IpcGet().value(), "endpoint"), "192.0.2.1:51820");
}

TEST_F(ConfigTest, PrefixBelongsToLastClaimAndReplaceAllowedIps) {
  ASSERT_TRUE(
      dev_->IpcSet(StrCat("private_key=", KeyHex(priv_), "\n", "public_key=", KeyHex(peers_[0]),
                          "\nallowed_ip=10.0.0.0/8\n", "allowed_ip=10.5.0.0/16\n",
                          "public_key=", KeyHex(peers_[1]), "\nallowed_ip=10.0.0.0/8\n"))
          .ok());
  auto get = dev_->IpcGet().value();
  // Peers are listed in key order; find each peer's block.
  auto block = [&](const Key& k) {
    auto g = dev_->IpcGet().value();
    size_t at = g.find(StrCat("public_key=", KeyHex(k)));
    size_t end = g.find("public_key=", at + 1);
    return g.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  EXPECT_EQ(block(peers_[0]).find("10.0.0.0/8"), std::string::npos);
  EXPECT_NE(block(peers_[0]).find("10.5.0.0/16"), std::string::npos);
  EXPECT_NE(block(peers_[1]).find("10.0.0.0/8"), std::string::npos);
  ASSERT_TRUE(dev_->IpcSet(StrCat("public_key=", KeyHex(peers_[0]),
                                  "\nreplace_allowed_ips=true\nallowed_ip=192.168.0.0/24\n"))
                  .ok());
  EXPECT_EQ(block(peers_[0]).find("10.5.0.0/16"), std::string::npos);
  EXPECT_NE(block(peers_[0]).find("192.168.0.0/24"), std::string::npos);
  // update_only does not create a peer.
  ASSERT_TRUE(dev_->IpcSet(StrCat("public_key=", KeyHex(peers_[2]), "\nupdate_only=true\n",
                                  "allowed_ip=1.2.3.4/32\n"))
                  .ok());
  EXPECT_EQ(dev_->IpcGet().value().find(KeyHex(peers_[2])), std::string::npos);
}

// A peer that turns out to hold our own key once the private key is set is dropped.
TEST_F(ConfigTest, PeerWithOurOwnKeyIsDroppedWhenThePrivateKeyArrives) {
  Key own = PublicKeyOf(priv_).value();
  ASSERT_TRUE(dev_->IpcSet(StrCat("public_key=", KeyHex(own), "\nallowed_ip=10.0.0.0/8\n",
                                  "public_key=", KeyHex(peers_[0]), "\n"))
                  .ok());
  ASSERT_NE(dev_->IpcGet().value().find(KeyHex(own)), std::string::npos);
  ASSERT_TRUE(dev_->IpcSet(StrCat("private_key=", KeyHex(priv_), "\n")).ok());
  std::string get = dev_->IpcGet().value();
  EXPECT_EQ(get.find(StrCat("public_key=", KeyHex(own))), std::string::npos);
  EXPECT_EQ(get.find("10.0.0.0/8"), std::string::npos);
  EXPECT_NE(get.find(KeyHex(peers_[0])), std::string::npos);
}

TEST_F(ConfigTest, MalformedTextsChangeNothing) {
  ASSERT_TRUE(dev_->IpcSet(StrCat("private_key=", KeyHex(priv_), "\nlisten_port=51000\n",
                                  "public_key=", KeyHex(peers_[0]),
                                  "\nallowed_ip=10.0.0.0/8\nendpoint=192.0.2.1:1\n"))
                  .ok());
  std::string before = dev_->IpcGet().value();
  std::string p1 = StrCat("public_key=", KeyHex(peers_[1]), "\n");
  const std::string bad[] = {
      "private_key=abc\n",
      StrCat("private_key=", std::string(63, 'a'), "g\n"),
      "listen_port=65536\n",
      "listen_port=-1\n",
      "listen_port=port\n",
      "replace_peers=false\n",
      "bogus_key=1\n",
      "no equals sign\n",
      "public_key=00\n",
      StrCat(p1, "endpoint=example.com:51820\n"),
      StrCat(p1, "endpoint=192.0.2.1\n"),
      StrCat(p1, "endpoint=2001:db8::1:51820\n"),
      StrCat(p1, "allowed_ip=10.0.0.0/33\n"),
      StrCat(p1, "allowed_ip=10.0.0.0\n"),
      StrCat(p1, "persistent_keepalive_interval=65536\n"),
      StrCat(p1, "persistent_keepalive_interval=x\n"),
      StrCat(p1, "remove=yes\n"),
      StrCat(p1, "protocol_version=2\n"),
      StrCat(p1, "private_key=", KeyHex(priv_), "\n"),  // a device key inside a peer block
      StrCat(p1, "preshared_key=xyz\n"),
      // A good change followed by one bad line: the good part must not be applied either.
      StrCat("listen_port=52000\n", p1, "allowed_ip=192.168.1.0/24\nallowed_ip=nope\n"),
      StrCat("replace_peers=true\n", p1, "unknown=1\n"),
  };
  for (const auto& text : bad) {
    Error err = dev_->IpcSet(text);
    EXPECT_FALSE(err.ok()) << text;
    EXPECT_EQ(dev_->IpcGet().value(), before) << text;
    // Errors never echo values, which may be keys.
    EXPECT_EQ(err.message().find(KeyHex(priv_)), std::string::npos);
  }
}

TEST_F(ConfigTest, GetIsSafeDuringSetAndTraffic) {
  ASSERT_TRUE(dev_->Up().ok());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto g = dev_->IpcGet();
      ASSERT_TRUE(g.ok());
    }
  });
  for (int i = 0; i < 200; ++i) {
    const Key& k = peers_[i % 3];
    ASSERT_TRUE(dev_->IpcSet(StrCat("private_key=", KeyHex(priv_), "\npublic_key=", KeyHex(k),
                                    "\nreplace_allowed_ips=true\nallowed_ip=10.", i % 250,
                                    ".0.0/16\nendpoint=192.0.2.", i % 250 + 1,
                                    ":51820\npersistent_keepalive_interval=", i % 2, "\n",
                                    i % 7 == 0 ? "remove=true\n" : ""))
                    .ok());
  }
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace qv::wireguard
