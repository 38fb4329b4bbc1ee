#include <gtest/gtest.h>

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
