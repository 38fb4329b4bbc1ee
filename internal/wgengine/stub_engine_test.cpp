/*
 * Tests the log-only engine against a capture sink on a clock that never advances, so every
 * emitted line can be compared byte for byte. The first test drives Reconfigure, repeated Up, Down
 * and Close, checks the exact log lines, and checks that secret keys never leak and statistics
 * stay empty. The second checks that only the statistics reporter is exposed among the
 * capabilities. The third runs four threads against an engine built with a null logger.
 */
#include "internal/wgengine/stub_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/base/encoding.h"

namespace qv::wgengine {
namespace {

// Fills all 32 bytes with one value, so each test key is distinct and cheap to build.
Key FilledKey(uint8_t b) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(b);
  return Key(bytes);
}

struct Fixture {
  FakeClock clock{Time(std::chrono::seconds(1765800000))};
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  // Debug level is needed so the per-peer lines reach the sink, and a zero-offset zone gives the
  // trailing Z in the time field.
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>(
      sink, log::Options{log::Level::kDebug, &clock, log::FixedZone(0)});
};

// Every captured line begins with this prefix because the fake clock is never moved.
constexpr const char* kTime = "time=2025-12-15T12:00:00.000Z ";

TEST(StubEngine, LogsExactLinesAndKeepsNoSecret) {
  Fixture f;
  auto e = NewStub(f.logger);
  const Key priv = FilledKey(0x31), psk = FilledKey(0x42), pub1 = FilledKey(0x53),
            pub2 = FilledKey(0x64);
  // The private key is set only to prove later that it never reaches the log.
  Config cfg{.PrivateKey = priv, .ListenPort = 41641};
  cfg.Addresses = {net::IPPrefix::MustParse("100.64.0.1/32"),
                   net::IPPrefix::MustParse("fd7a:115c:a1e0::1/128")};
  cfg.Peers = {Peer{pub1,
                    psk,
                    {"192.0.2.1:41641", "peer.example:1"},
                    {net::IPPrefix::MustParse("100.64.0.2/32"), net::IPPrefix::MustParse("::/0")},
                    5},
               Peer{pub2, Key(), {}, {}, 0}};
  cfg.DirectRoutes = {net::IPPrefix::MustParse("192.0.2.0/24")};
  cfg.BlockRoutes = {net::IPPrefix::MustParse("::/1"), net::IPPrefix::MustParse("8000::/1")};

  // Before Up: accepted, and statistics are empty at every point.
  ASSERT_TRUE(e->Reconfigure(cfg).ok());
  auto stats = e->PeerStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_TRUE(stats->empty());
  EXPECT_FALSE(e->up());
  ASSERT_TRUE(e->Up().ok());
  EXPECT_TRUE(e->up());
  // A repeated Up still succeeds and logs again, which is why want holds the up line twice in a
  // row.
  ASSERT_TRUE(e->Up().ok());
  ASSERT_TRUE(e->Reconfigure(Config{}).ok());
  stats = e->PeerStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_TRUE(stats->empty());
  ASSERT_TRUE(e->Down().ok());
  EXPECT_FALSE(e->up());
  ASSERT_TRUE(e->Up().ok());
  ASSERT_TRUE(e->Close().ok());
  EXPECT_FALSE(e->up());

  const std::string up =
      std::string(kTime) +
      "level=INFO msg=\"wg stub: interface up without a tunnel device; build the engine with the "
      "real data plane in for one\"";
  const std::string down = std::string(kTime) + "level=INFO msg=\"wg stub: interface down\"";
  // The first Reconfigure yields one info line and then one debug line per peer in config order.
  // Values containing spaces are quoted, while "[]" is not.
  const std::vector<std::string> want = {
      std::string(kTime) +
          "level=INFO msg=\"wg stub: reconfigured\" addresses=\"[100.64.0.1/32 "
          "fd7a:115c:a1e0::1/128]\" listenPort=41641 peers=2 directRoutes=1 blockRoutes=2",
      std::string(kTime) + "level=DEBUG msg=\"wg stub: peer\" key=" + pub1.ShortString() +
          " allowedIPs=\"[100.64.0.2/32 ::/0]\" endpoints=\"[192.0.2.1:41641 peer.example:1]\"",
      std::string(kTime) + "level=DEBUG msg=\"wg stub: peer\" key=" + pub2.ShortString() +
          " allowedIPs=[] endpoints=[]",
      up,
      up,
      std::string(kTime) +
          "level=INFO msg=\"wg stub: reconfigured\" addresses=[] listenPort=0 peers=0 "
          "directRoutes=0 blockRoutes=0",
      down,
      up,
      down,
  };
  auto lines = f.sink->Lines();
  // The size is checked first so the index loop cannot read past the captured lines.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "line " << i;

  // Neither secret appears in any form; a public key only in its short form.
  for (const auto& line : lines) {
    // Eight-character prefixes of both the String form and the hex encoding are searched, so even
    // a partial leak of either secret fails the test.
    for (const Key& secret : {priv, psk}) {
      EXPECT_EQ(line.find(secret.String().substr(0, 8)), std::string::npos)
          << "line " << line.size();
      EXPECT_EQ(line.find(HexEncode(secret.bytes()).substr(0, 8)), std::string::npos);
    }
    // A public key may appear only through ShortString, never in its full String form.
    EXPECT_EQ(line.find(pub1.String()), std::string::npos);
  }
  // Empty because the last Reconfigure passed a default Config.
  EXPECT_EQ(e->Peers(), std::vector<Key>{});
}

// Statistics only: without a discoverer of its own the daemon learns the port's public endpoint
// itself, and without the rest it neither probes, gates the exit nor rebuilds a data plane.
TEST(StubEngine, ListsOnlyPeerStats) {
  auto stub = NewStub(nullptr);
  Engine& e = *stub;
  const EngineCapabilities c = e.Capabilities();
  // The expected pointer is the PeerStatsReporter base, matching the conversion of this in
  // Capabilities; under multiple inheritance it need not equal the StubEngine address.
  EXPECT_EQ(c.PeerStats, static_cast<PeerStatsReporter*>(stub.get()));
  EXPECT_EQ(c.PublicEndpoint, nullptr);
  EXPECT_EQ(c.Prober, nullptr);
  EXPECT_EQ(c.Preparer, nullptr);
  EXPECT_EQ(c.NetworkRecovery, nullptr);
  EXPECT_EQ(c.ExitHandshakeGate, nullptr);
  EXPECT_EQ(c.InterfaceName, nullptr);
  EXPECT_EQ(c.DataPlaneRecovery, nullptr);
}

TEST(StubEngine, NullLoggerAndConcurrentCallers) {
  auto e = NewStub(nullptr);
  Config cfg;
  cfg.Peers.resize(3);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference is fine because cfg is only read and e outlives the threads.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(e->Up().ok());
        ASSERT_TRUE(e->Reconfigure(cfg).ok());
        auto s = e->PeerStats();
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s->empty());
        ASSERT_TRUE(e->Down().ok());
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them all before the final checks.
  threads.clear();
  // Each thread's last call is Down, so the globally last state change is a Down.
  EXPECT_FALSE(e->up());
  // Every Reconfigure passed the same three-peer config, so exactly three keys remain.
  EXPECT_EQ(e->Peers().size(), 3u);
}

}  // namespace
}  // namespace qv::wgengine
