// The engine for real: in namespace "a" behind a masquerading router "r", with its interface and
// route commands carried out by the tool stand-in in translate mode, against wireguard-go and a
// STUN server in namespace "w". Traffic crosses the tunnel, the WireGuard port answers STUN for
// itself, and Down leaves nothing of ours behind.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/magicsock/coturn_testing.h"
#include "internal/wgengine/real_engine.h"
#include "platform/base/bytes.h"
#include "platform/macos/testing/tool_folder.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

namespace qv::wgengine {
namespace {

using macos::testing::ToolFolder;
using net::AddrPort;
using testsupport::Netns;

constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";
constexpr const char* kWg = "/usr/bin/wg";
constexpr const char* kTurnserver = "/usr/bin/turnserver";
constexpr const char* kRouterOuter = "198.51.100.1";
constexpr const char* kW = "198.51.100.2";
constexpr uint16_t kWPort = 51820;
constexpr uint16_t kAPort = 41641;

class EngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {kWireguardGo, kWg, kTurnserver}) {
      ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing (scripts/bootstrap installs it)";
    }
    for (auto* slot : {&a_, &r_, &w_}) {
      auto ns = Netns::Create(slot == &a_ ? "a" : slot == &r_ ? "r" : "w");
      ASSERT_TRUE(ns.ok()) << ns.error().message();
      *slot = std::move(*ns);
    }
    tag_ = StrCat(::getpid() % 100000);
    ASSERT_TRUE(testsupport::Veth(*a_, "qea" + tag_, {"192.168.60.2/24"}, *r_, "qer" + tag_,
                                  {"192.168.60.1/24"})
                    .ok());
    ASSERT_TRUE(testsupport::Veth(*r_, "qew" + tag_, {StrCat(kRouterOuter, "/24")}, *w_,
                                  "qex" + tag_, {StrCat(kW, "/24")})
                    .ok());
    ASSERT_TRUE(a_->Ip({"route", "add", "default", "via", "192.168.60.1"}).ok());
    ASSERT_TRUE(r_->EnableForwarding().ok());
    ASSERT_TRUE(r_->Nft(StrCat("table ip qvnat {\n  chain post {\n    type nat hook postrouting "
                               "priority srcnat;\n    oifname \"qew",
                               tag_, "\" masquerade;\n  }\n}\n"))
                    .ok());

    // W: wireguard-go with the mesh address 10.77.0.2, and a STUN-only server.
    a_key_ = *types::GenerateKey();
    w_key_ = *types::GenerateKey();
    dir_.WriteFile("w.key", w_key_.String());
    wif_ = "qwg" + tag_;
    w_->Start(kWireguardGo, {"-f", wif_});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(StrCat("/var/run/wireguard/", wif_, ".sock"))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "wireguard-go did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(
        w_->Run(kWg, {"set", wif_, "listen-port", StrCat(kWPort), "private-key", dir_.File("w.key"),
                      "peer", a_key_.Public()->String(), "allowed-ips", "10.77.0.1/32"})
            .ok());
    ASSERT_TRUE(w_->Ip({"addr", "add", "10.77.0.2/32", "dev", wif_}).ok());
    ASSERT_TRUE(w_->Ip({"link", "set", wif_, "up"}).ok());
    ASSERT_TRUE(w_->Ip({"route", "add", "10.77.0.1/32", "dev", wif_}).ok());
    w_->Start(kTurnserver, magicsock::TurnserverArgs({kW}, 3478, dir_.path()));

    folder_.SetMode("translate");
    engine_ =
        New(std::make_shared<log::Logger>(sink_, log::Options{log::Level::kDebug, nullptr, {}}),
            tools_);
  }
  void TearDown() override {
    if (engine_) a_->Do([&] { engine_.reset(); });
    std::filesystem::remove(StrCat("/var/run/wireguard/", wif_, ".sock"));
  }

  Config Cfg() {
    Config c;
    c.PrivateKey = a_key_;
    c.ListenPort = kAPort;
    c.Addresses = {net::IPPrefix::MustParse("10.77.0.1/32")};
    Peer p;
    p.PublicKey = *w_key_.Public();
    p.Endpoints = {StrCat(kW, ":", kWPort)};
    p.AllowedIPs = {net::IPPrefix::MustParse("10.77.0.2/32")};
    p.Keepalive = 5;
    c.Peers = {p};
    return c;
  }
  Error InA(const std::function<Error()>& fn) {
    Error err;
    a_->Do([&] { err = fn(); });
    return err;
  }
  bool Ping() { return a_->Run("/usr/bin/ping", {"-c", "1", "-W", "2", "10.77.0.2"}).ok(); }

  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  testsupport::TempDir dir_;
  ToolFolder folder_;
  proc::RealRunner real_;
  proc::ToolRunner tools_{folder_.root(), real_};
  std::unique_ptr<Netns> a_, r_, w_;
  std::unique_ptr<RealEngine> engine_;
  std::string tag_, wif_;
  Key a_key_, w_key_;
};

TEST_F(EngineNetns, TunnelStatisticsDiscoveryProbesRecoveryAndDown) {
  ASSERT_TRUE(InA([&] { return engine_->Up(); }).ok());
  const std::string utun = engine_->InterfaceName();
  EXPECT_TRUE(utun.starts_with("utun")) << utun;
  auto link = a_->Ip({"link", "show", utun});
  ASSERT_TRUE(link.ok());
  EXPECT_NE(link->find("mtu 1280"), std::string::npos) << *link;

  Error err = InA([&] { return engine_->Reconfigure(Cfg()); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(Ping()) << "through the tunnel to wireguard-go";
  auto stats = engine_->PeerStats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  const PeerStat st = stats->at(*w_key_.Public());  // a copy: stats is read again below
  EXPECT_NE(st.LatestHandshake, Time{});
  EXPECT_GT(st.RxBytes, 0);
  EXPECT_GT(st.TxBytes, 0);
  EXPECT_EQ(st.Endpoint, AddrPort::MustParse(StrCat(kW, ":", kWPort)));

  // The WireGuard socket learns the router's outer address while it carries the tunnel.
  Result<AddrPort> pub = Error::New("not run");
  a_->Do([&] {
    ASSERT_FALSE(magicsock::WaitForSTUN(AddrPort::MustParse(StrCat(kW, ":3478"))).empty())
        << "the STUN server did not start";
    auto ctx = WithTimeout(Background(), std::chrono::seconds(3));
    pub = engine_->DiscoverPublicEndpoint(ctx.ctx, StrCat(kW, ":3478"));
  });
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(pub->Addr(), net::IPAddr::MustParse(kRouterOuter));
  EXPECT_TRUE(Ping()) << "the tunnel still carries traffic on the same port";

  // A change of the keepalive alone starts no new handshake, nor sends anything by itself: the
  // ping just sent puts every timer of the peer seconds away.
  stats = engine_->PeerStats();
  ASSERT_TRUE(stats.ok());
  const int64_t tx_before = stats->at(*w_key_.Public()).TxBytes;
  Config slower = Cfg();
  slower.Peers[0].Keepalive = 25;
  err = InA([&] { return engine_->Reconfigure(slower); });
  ASSERT_TRUE(err.ok()) << err.message();
  stats = engine_->PeerStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->at(*w_key_.Public()).TxBytes, tx_before) << "the set sent a keepalive";
  EXPECT_TRUE(Ping());
  stats = engine_->PeerStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->at(*w_key_.Public()).LatestHandshake, st.LatestHandshake);

  // wireguard-go's port answers no disco ping: the probe ends with its deadline.
  a_->Do([&] {
    auto ctx = WithTimeout(Background(), std::chrono::milliseconds(700));
    err = engine_->ProbeEndpoint(ctx.ctx, AddrPort::MustParse(StrCat(kW, ":", kWPort)));
  });
  EXPECT_EQ(err.message(), "endpoint probe: context deadline exceeded");

  // A second engine's WireGuard port answers, before it has any peer; neither device sees the
  // ping or the pong, which would count as datagrams that are no WireGuard message.
  proc::FakeRunner no_tools;
  std::unique_ptr<RealEngine> other;
  w_->Do([&] {
    other = New(log::Logger::Discard(), no_tools);
    ASSERT_TRUE(other->Up().ok());
    Config c;
    c.PrivateKey = *types::GenerateKey();
    c.ListenPort = 41000;
    ASSERT_TRUE(other->PrepareEndpointDiscovery(c).ok());
  });
  auto dropped = [](RealEngine& e) {
    auto s = e.deviceStatsForTest();
    EXPECT_TRUE(s.has_value());
    return s ? std::array{s->rx_invalid, s->rx_no_session, s->rx_unauthentic}
             : std::array<uint64_t, 3>{};
  };
  const auto a_dropped = dropped(*engine_);
  a_->Do([&] {
    auto ctx = WithTimeout(Background(), std::chrono::seconds(3));
    err = engine_->ProbeEndpoint(ctx.ctx, AddrPort::MustParse(StrCat(kW, ":41000")));
  });
  EXPECT_TRUE(err.ok()) << err.message();
  // A receiver sorts a batch before it reads the next, and a pong leaves before its batch is
  // sorted: once a second probe has its answer, both devices have seen the first exchange.
  a_->Do([&] {
    auto ctx = WithTimeout(Background(), std::chrono::seconds(3));
    err = engine_->ProbeEndpoint(ctx.ctx, AddrPort::MustParse(StrCat(kW, ":41000")));
  });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(dropped(*other), (std::array<uint64_t, 3>{})) << "the ping reached its device";
  EXPECT_EQ(dropped(*engine_), a_dropped) << "the pong reached our device";
  auto other_stats = other->PeerStats();
  ASSERT_TRUE(other_stats.ok());
  EXPECT_TRUE(other_stats->empty());
  w_->Do([&] { other.reset(); });

  // A's uplink address changes; the rebuilt data plane handshakes again and gets its routes.
  ASSERT_TRUE(a_->Ip({"addr", "del", "192.168.60.2/24", "dev", "qea" + tag_}).ok());
  ASSERT_TRUE(a_->Ip({"addr", "add", "192.168.60.3/24", "dev", "qea" + tag_}).ok());
  ASSERT_TRUE(a_->Ip({"route", "replace", "default", "via", "192.168.60.1"}).ok());
  Time before = st.LatestHandshake;
  err = InA([&] { return engine_->RecoverNetworkPath(); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(Ping()) << "after the recovery";
  stats = engine_->PeerStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GT(stats->at(*w_key_.Public()).LatestHandshake, before) << "a fresh handshake";
  auto routes = a_->Ip({"route", "show", "10.77.0.2"});
  ASSERT_TRUE(routes.ok());
  EXPECT_NE(routes->find(engine_->InterfaceName()), std::string::npos) << *routes;

  // Without the peer nothing crosses any more.
  Config none = Cfg();
  none.Peers.clear();
  err = InA([&] { return engine_->Reconfigure(none); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Ping());

  const std::string last = engine_->InterfaceName();
  ASSERT_TRUE(InA([&] { return engine_->Down(); }).ok());
  EXPECT_FALSE(a_->Ip({"link", "show", last}).ok()) << "the utun is gone";
  auto table = a_->Ip({"route", "show"});
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->find("10.77.0.2"), std::string::npos) << *table;
  EXPECT_FALSE(Ping());
  for (const auto& line : sink_->Lines()) {
    EXPECT_EQ(line.find("private_key"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qv::wgengine
