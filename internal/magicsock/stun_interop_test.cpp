// Discovery against coturn's turnserver on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/magicsock/coturn_testing.h"
#include "internal/magicsock/reflexive.h"
#include "internal/magicsock/stun.h"
#include "test/support/temp_dir.h"

namespace qv::magicsock {
namespace {

// A port p with p and p + 1 free for UDP on 127.0.0.1 and ::1 (turnserver also takes p + 1).
uint16_t FreePortPair(bool with_v6) {
  // Each attempt lets the system pick a free port by binding port 0 and closing the socket, then
  // checks that the port and the one above it can still be bound. Up to 50 attempts are made.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto probe = net::ListenUDP("127.0.0.1:0");
    if (!probe.ok()) continue;
    uint16_t p = (*probe)->LocalAddr().Port();
    (void)(*probe)->Close();
    // 65535 is skipped because p + 1 would wrap to 0 in a uint16_t.
    if (p == 65535) continue;
    bool free = true;
    // One failed bind on any checked host and port leaves free false for the whole attempt.
    for (uint16_t q : {p, static_cast<uint16_t>(p + 1)}) {
      for (const char* host : {"127.0.0.1", "[::1]"}) {
        if (!with_v6 && host[0] == '[') continue;
        free = free && net::ListenUDP(StrCat(host, ":", q)).ok();
      }
    }
    if (free) return p;
  }
  // Returning 0 means no pair was found; SetUpTestSuite turns that into a skip.
  return 0;
}

class CoturnTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so one server process serves every test. Problems are only
  // recorded in skip_ or setup_error_ here and are acted on per test in SetUp.
  static void SetUpTestSuite() {
    std::string turnserver = testsupport::SystemTool("turnserver");
    if (turnserver.empty()) {
      skip_ = "turnserver (Debian coturn) is not installed; run scripts/bootstrap";
      return;
    }
    // IPv6 is used only if this host can bind its IPv6 loopback; otherwise the server listens on
    // IPv4 alone.
    has_v6_ = net::ListenUDP("[::1]:0").ok();
    port_ = FreePortPair(has_v6_);
    if (port_ == 0) {
      skip_ = "no free UDP port pair on loopback";
      return;
    }
    dir_ = std::make_unique<testsupport::TempDir>("qv-coturn");
    std::vector<std::string> listen = {"127.0.0.1"};
    if (has_v6_) listen.push_back("::1");
    proc::Command cmd;
    cmd.path = turnserver;
    cmd.args = TurnserverArgs(listen, port_, dir_->path());
    server_ = std::make_unique<testsupport::PeerProcess>(std::move(cmd));
    // Waits until the server answers on IPv4 and keeps the bytes of that first reply. An empty
    // result means it never answered, and the server's output goes into the failure text.
    first_answer_ = WaitForSTUN(V4());
    if (first_answer_.empty()) setup_error_ = "turnserver did not answer: " + server_->Output();
  }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }
  // A missing tool or port pair skips the test; a server that was started but never answered fails
  // it.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static net::AddrPort V4() { return net::AddrPort(net::IPAddr::MustParse("127.0.0.1"), port_); }
  static net::AddrPort V6() { return net::AddrPort(net::IPAddr::IPv6Loopback(), port_); }

  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline bool has_v6_ = false;
  static inline uint16_t port_ = 0;
  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<testsupport::PeerProcess> server_;
  static inline Bytes first_answer_;
};

// The attribute types of a STUN message, walked by its length field (the server's own view).
std::vector<uint16_t> AttributeTypes(const Bytes& m) {
  std::vector<uint16_t> out;
  // The walk stops at the header's declared length, clamped to the datagram size.
  // ParseBindingResponse follows only the datagram's real end, which makes this an independent
  // reading of the same reply.
  size_t end = std::min(m.size(), kSTUNHeaderSize + ((m[2] << 8) | m[3]));
  for (size_t off = kSTUNHeaderSize; off + 4 <= end;) {
    out.push_back(static_cast<uint16_t>((m[off] << 8) | m[off + 1]));
    // The step rounds each attribute up to a multiple of 4, the same padding rule the parser
    // applies.
    off += (4 + ((m[off + 2] << 8) | m[off + 3]) + 3) & ~size_t{3};
  }
  return out;
}

TEST_F(CoturnTest, RepliesCarrySoftwareAndFingerprintAndStillParse) {
  // A real server reply carries extra attributes besides XOR-MAPPED-ADDRESS, so the parser is
  // exercised on more than the bare attribute.
  auto types = AttributeTypes(first_answer_);
  auto has = [&](uint16_t t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  EXPECT_TRUE(has(0x8022)) << "no SOFTWARE";
  EXPECT_TRUE(has(0x8028)) << "no FINGERPRINT";
  EXPECT_TRUE(has(kAttrXORMappedAddress));
}

TEST_F(CoturnTest, STUNConnGivesTheSocketsOwnAddress) {
  struct Case {
    const char* bind;
    net::AddrPort server;
    bool v6;
  };
  // On loopback there is no address translation, so the reflexive endpoint a socket learns must
  // equal its own local address, for each family.
  for (const Case& c : {Case{"127.0.0.1:0", V4(), false}, Case{"[::1]:0", V6(), true}}) {
    if (c.v6 && !has_v6_) continue;
    SCOPED_TRACE(c.bind);
    auto conn = net::ListenUDP(c.bind);
    ASSERT_TRUE(conn.ok());
    auto ep = STUNConn(Background(), **conn, c.server.String());
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(*ep, (*conn)->LocalAddr());
  }
  // Reached only after the IPv4 case passed; the skip marks the test as not fully run when IPv6 is
  // missing.
  if (!has_v6_) GTEST_SKIP() << "IPv4 checked; this host has no IPv6 loopback";
}

TEST_F(CoturnTest, DiscoverReflexiveOnBothFamilies) {
  auto v4 = DiscoverReflexive(Background(), V4().String());
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  EXPECT_EQ(v4->Addr().String(), "127.0.0.1");
  // DiscoverReflexive sends from a socket of its own, so the port it learns differs from the port
  // the server holds.
  EXPECT_NE(v4->Port(), port_);
  if (has_v6_) {
    auto v6 = DiscoverReflexive(Background(), V6().String());
    ASSERT_TRUE(v6.ok()) << v6.error().message();
    EXPECT_EQ(v6->Addr().String(), "::1");
  }
}

TEST_F(CoturnTest, DiscoverReflexiveFromPortGivesThatPort) {
  // A port known to be free is found by binding and closing. DiscoverReflexiveFromPort must then
  // bind that port and report it as the reflexive port.
  auto probe = net::ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(probe.ok());
  uint16_t p = (*probe)->LocalAddr().Port();
  (void)(*probe)->Close();
  auto ep = DiscoverReflexiveFromPort(Background(), p, V4().String());
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  EXPECT_EQ(ep->String(), StrCat("127.0.0.1:", p));
}

}  // namespace
}  // namespace qv::magicsock
