// The engine for real: in namespace "a" behind a masquerading router "r", with its interface and
// route commands carried out by the tool stand-in in translate mode, against wireguard-go and a
// STUN server in namespace "w". Traffic crosses the tunnel, the WireGuard port answers STUN for
// itself, and Down leaves nothing of ours behind. Then two engines on one link, between which
// the coordinator moves a mesh address.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include "internal/magicsock/coturn_testing.h"
#include "internal/wgengine/real_engine.h"
#include "platform/base/bytes.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/net/udp.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

namespace qv::wgengine {
namespace {

using macos::testing::ToolFolder;
using net::AddrPort;
using testsupport::Netns;

constexpr const char* kWireguardGoPath = "/usr/bin/wireguard-go";
constexpr const char* kWgPath = "/usr/bin/wg";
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
    for (const char* tool : {kWireguardGoPath, kWgPath, kTurnserver}) {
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
    w_->Start(kWireguardGoPath, {"-f", wif_});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(StrCat("/var/run/wireguard/", wif_, ".sock"))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "wireguard-go did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(w_->Run(kWgPath, {"set", wif_, "listen-port", StrCat(kWPort), "private-key",
                                  dir_.File("w.key"), "peer", a_key_.Public()->String(),
                                  "allowed-ips", "10.77.0.1/32"})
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

// Nodes "a" and "c" on one link, each an engine with its own tool folder in translate mode and
// a tunnel to the other.
class AddressMoveNetns : public ::testing::Test {
 protected:
  struct Node {
    std::unique_ptr<Netns> ns;
    ToolFolder folder;
    proc::RealRunner real;
    proc::ToolRunner tools{folder.root(), real};
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    std::unique_ptr<RealEngine> engine;
    Key key;
    std::string link;  // its address on the link
  };

  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string tag = StrCat(::getpid() % 100000);
    for (Node* n : {&a_, &c_}) {
      auto ns = Netns::Create(n == &a_ ? "a" : "c");
      ASSERT_TRUE(ns.ok()) << ns.error().message();
      n->ns = std::move(*ns);
      n->folder.SetMode("translate");
      n->key = *types::GenerateKey();
    }
    a_.link = "192.168.71.1";
    c_.link = "192.168.71.3";
    ASSERT_TRUE(testsupport::Veth(*a_.ns, "qma" + tag, {a_.link + "/24"}, *c_.ns, "qmc" + tag,
                                  {c_.link + "/24"})
                    .ok());
    for (Node* n : {&a_, &c_}) {
      Error err;
      n->ns->Do([&] {
        n->engine = New(
            std::make_shared<log::Logger>(n->sink, log::Options{log::Level::kDebug, nullptr, {}}),
            n->tools);
        err = n->engine->Up();
      });
      ASSERT_TRUE(err.ok()) << err.message();
    }
  }
  void TearDown() override {
    for (Node* n : {&a_, &c_}) {
      if (n->engine) n->ns->Do([&] { n->engine.reset(); });
    }
  }

  // self's configuration: its own mesh addresses, and the other node as its one peer.
  Error Apply(Node& self, const std::vector<std::string>& own, Node& other,
              const std::vector<std::string>& other_owns) {
    Config c;
    c.PrivateKey = self.key;
    c.ListenPort = kAPort;
    for (const auto& a : own) c.Addresses.push_back(net::IPPrefix::MustParse(a + "/32"));
    Peer p;
    p.PublicKey = *other.key.Public();
    p.Endpoints = {StrCat(other.link, ":", kAPort)};
    for (const auto& a : other_owns) p.AllowedIPs.push_back(net::IPPrefix::MustParse(a + "/32"));
    p.Keepalive = 5;
    c.Peers = {p};
    Error err;
    self.ns->Do([&] { err = self.engine->Reconfigure(c); });
    return err;
  }
  // The IPv4 addresses on the node's tunnel interface, as the kernel holds them.
  std::string Addresses(Node& n) {
    auto out = n.ns->Ip({"-4", "-o", "addr", "show", "dev", n.engine->InterfaceName()});
    return out.ok() ? *out : "ip failed: " + out.error().message();
  }
  // A ping from src answered by dst; a first one may wait for the handshake.
  bool Ping(Node& from, const std::string& src, const std::string& dst) {
    for (int i = 0; i < 3; ++i) {
      if (from.ns->Run("/usr/bin/ping", {"-c", "1", "-W", "2", "-I", src, dst}).ok()) return true;
    }
    return false;
  }

  Node a_, c_;
};

TEST_F(AddressMoveNetns, MovedAddressReachesItsNewOwner) {
  ASSERT_TRUE(Apply(a_, {"100.64.0.1"}, c_, {"100.64.0.2", "100.64.0.3"}).ok());
  ASSERT_TRUE(Apply(c_, {"100.64.0.2", "100.64.0.3"}, a_, {"100.64.0.1"}).ok());
  ASSERT_TRUE(Ping(a_, "100.64.0.1", "100.64.0.3")) << "c answers its second address";
  EXPECT_THAT(Addresses(c_), ::testing::HasSubstr("inet 100.64.0.3/32"));

  // The coordinator gives 100.64.0.3 to a.
  ASSERT_TRUE(Apply(c_, {"100.64.0.2"}, a_, {"100.64.0.1", "100.64.0.3"}).ok());
  ASSERT_TRUE(Apply(a_, {"100.64.0.1", "100.64.0.3"}, c_, {"100.64.0.2"}).ok());
  const std::string on_c = Addresses(c_), on_a = Addresses(a_);
  EXPECT_THAT(on_c, ::testing::Not(::testing::HasSubstr("100.64.0.3"))) << on_c;
  EXPECT_THAT(on_c, ::testing::HasSubstr("inet 100.64.0.2/32")) << on_c;
  EXPECT_THAT(on_a, ::testing::HasSubstr("inet 100.64.0.3/32")) << on_a;
  EXPECT_EQ(c_.engine->assignedForTest(),
            std::vector<net::IPAddr>{net::IPAddr::MustParse("100.64.0.2")});

  // a speaks from its new address, and c's answers to it leave through the tunnel.
  EXPECT_TRUE(Ping(a_, "100.64.0.3", "100.64.0.2"));
  EXPECT_TRUE(Ping(a_, "100.64.0.1", "100.64.0.2"));

  // A datagram from c to the moved address reaches a, and a's answer from it reaches c.
  std::unique_ptr<net::UDPConn> at_a, at_c;
  a_.ns->Do([&] {
    auto l = net::ListenUDP("100.64.0.3:7300");
    ASSERT_TRUE(l.ok()) << l.error().message();
    at_a = std::move(*l);
  });
  c_.ns->Do([&] {
    auto l = net::ListenUDP("100.64.0.2:0");
    ASSERT_TRUE(l.ok()) << l.error().message();
    at_c = std::move(*l);
  });
  ASSERT_TRUE(at_a && at_c);
  auto ctx = WithTimeout(Background(), std::chrono::seconds(3));
  ASSERT_TRUE(
      at_c->WriteTo(ctx.ctx, AsBytes("to the new owner"), AddrPort::MustParse("100.64.0.3:7300"))
          .ok());
  std::array<uint8_t, 64> buf{};
  auto got = at_a->ReadFrom(ctx.ctx, buf);
  ASSERT_TRUE(got.ok()) << "nothing reached a: " << got.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got->n)), "to the new owner");
  EXPECT_EQ(got->from.Addr(), net::IPAddr::MustParse("100.64.0.2"));
  ASSERT_TRUE(at_a->WriteTo(ctx.ctx, AsBytes("back"), got->from).ok());
  auto back = at_c->ReadFrom(ctx.ctx, buf);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->from, AddrPort::MustParse("100.64.0.3:7300"));

  size_t removed = 0;
  for (const auto& l : c_.sink->Lines()) {
    removed += l.find("msg=\"wg: removed interface address\"") != std::string::npos &&
               l.find("addr=100.64.0.3") != std::string::npos;
  }
  EXPECT_EQ(removed, 1u);
}

}  // namespace
}  // namespace qv::wgengine
