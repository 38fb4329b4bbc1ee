#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/wireguard/bind.h"

namespace qv::wireguard {
namespace {

using namespace std::chrono_literals;

struct Batch {
  explicit Batch(size_t n) : slots(n, Bytes(2048)), views(n), sizes(n), eps(n) {
    for (size_t i = 0; i < n; ++i) views[i] = MutableByteView(slots[i]);
  }
  std::vector<Bytes> slots;
  std::vector<MutableByteView> views;
  std::vector<size_t> sizes;
  std::vector<Endpoint> eps;
};

// Loopback only: the socket layer sends a batch to its own port on each family and reads it
// back in order, with the sender's address.
TEST(UdpBindTest, BatchRoundTripOnLoopbackBothFamilies) {
  auto bind = NewUdpBind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_NE(opened->port, 0);
  ASSERT_EQ(opened->receivers.size(), 2u);  // one IPv4 and one IPv6 socket
  EXPECT_GE(bind->BatchSize(), 32u);
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    auto ep = bind->ParseEndpoint(StrCat(host, ":", opened->port));
    ASSERT_TRUE(ep.ok());
    std::vector<Bytes> msgs;
    std::vector<ByteView> views;
    for (int i = 0; i < 40; ++i) msgs.push_back(Bytes(100 + i, static_cast<uint8_t>(i)));
    for (auto& m : msgs) views.emplace_back(m);
    ASSERT_TRUE(bind->Send(views, *ep).ok());
    auto& recv = opened->receivers[std::string_view(host) == "[::1]" ? 1 : 0];
    Batch b(64);
    size_t got = 0;
    while (got < msgs.size()) {
      auto n =
          recv(std::span<const MutableByteView>(b.views).subspan(0, 64 - got),
               std::span<size_t>(b.sizes).subspan(got), std::span<Endpoint>(b.eps).subspan(got));
      ASSERT_TRUE(n.ok()) << n.error().message();
      got += *n;
    }
    for (size_t i = 0; i < msgs.size(); ++i) {
      ASSERT_EQ(b.sizes[i], msgs[i].size()) << host << " " << i;
      EXPECT_EQ(b.eps[i].dst.Port(), opened->port);
      EXPECT_TRUE(b.eps[i].dst.Addr().IsLoopback());
    }
  }
  ASSERT_TRUE(bind->Close().ok());
}

// Runs of equal datagrams are handed to the system as one (segmentation offload) and may come
// back coalesced; either way the receiver sees each datagram on its own, intact and in order.
// Mixed sizes check where runs must break: a longer datagram, an empty one, the byte limit.
TEST(UdpBindTest, RunsOfEqualDatagramsArriveSeparatelyAndInOrder) {
  auto bind = NewUdpBind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::vector<size_t> lengths = [] {
    std::vector<size_t> v(50, 1452);  // more than fit in one offload message (65000 bytes)
    v.push_back(700);                 // shorter: ends a run
    v.push_back(1452);                // longer than the one before: starts a new run
    v.push_back(1452);
    v.push_back(0);  // empty: sent on its own
    v.push_back(90);
    v.push_back(1400);
    return v;
  }();
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    auto ep = bind->ParseEndpoint(StrCat(host, ":", opened->port));
    ASSERT_TRUE(ep.ok());
    std::vector<Bytes> msgs;
    std::vector<ByteView> views;
    for (size_t i = 0; i < lengths.size(); ++i) {
      Bytes m(lengths[i]);
      for (size_t k = 0; k < m.size(); ++k) m[k] = static_cast<uint8_t>(i * 31 + k);
      msgs.push_back(std::move(m));
    }
    for (auto& m : msgs) views.emplace_back(m);
    ASSERT_TRUE(bind->Send(views, *ep).ok());
    auto& recv = opened->receivers[std::string_view(host) == "[::1]" ? 1 : 0];
    Batch b(lengths.size());
    size_t got = 0;
    while (got < msgs.size()) {
      // Small receive batches make coalesced datagrams straddle calls.
      size_t room = std::min<size_t>(7, msgs.size() - got);
      auto n = recv(std::span<const MutableByteView>(b.views).subspan(got, room),
                    std::span<size_t>(b.sizes).subspan(got, room),
                    std::span<Endpoint>(b.eps).subspan(got, room));
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_LE(*n, room);
      got += *n;
    }
    for (size_t i = 0; i < msgs.size(); ++i) {
      ASSERT_EQ(b.sizes[i], msgs[i].size()) << host << " " << i;
      EXPECT_TRUE(std::equal(msgs[i].begin(), msgs[i].end(), b.slots[i].begin()))
          << host << " " << i;
      EXPECT_EQ(b.eps[i].dst.Port(), opened->port);
    }
  }
  ASSERT_TRUE(bind->Close().ok());
}

TEST(UdpBindTest, CloseWakesBlockedReceiversAndPortCanBeReopened) {
  auto bind = NewUdpBind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok());
  uint16_t port = opened->port;
  std::vector<std::thread> readers;
  std::atomic<int> closed{0};
  for (auto& fn : opened->receivers) {
    readers.emplace_back([&closed, fn] {
      Batch b(4);
      auto n = fn(b.views, b.sizes, b.eps);
      if (!n.ok() && n.error().IsClosed()) ++closed;
    });
  }
  std::this_thread::sleep_for(50ms);  // let them block
  ASSERT_TRUE(bind->Close().ok());
  for (auto& t : readers) t.join();
  EXPECT_EQ(closed.load(), 2);
  // Sending on a closed layer fails; reopening on the same port works.
  Bytes one(1);
  ByteView v(one);
  EXPECT_FALSE(
      bind->Send(std::span<const ByteView>(&v, 1), *bind->ParseEndpoint("127.0.0.1:9")).ok());
  auto again = bind->Open(port);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->port, port);
  // A second open without a close is refused.
  EXPECT_FALSE(bind->Open(0).ok());
  EXPECT_FALSE(bind->ParseEndpoint("example.com:1").ok());
}

}  // namespace
}  // namespace qv::wireguard
