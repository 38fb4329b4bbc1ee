// The route plan carried out for real: the engine's route commands reach qv-macos in translate
// mode inside a "mac" namespace linked to a "router" one, and after every step the kernel's
// tables hold exactly the routes the plan means, and after clearing exactly those of before.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "internal/wgengine/addresses.h"
#include "internal/wgengine/real_engine.h"
#include "platform/base/bytes.h"
#include "platform/base/mutex.h"
#include "platform/macos/testing/tool_folder.h"
#include "test/support/netns.h"

namespace qv::wgengine {
namespace {

using macos::testing::ToolFolder;
using net::IPAddr;
using net::IPPrefix;
using testsupport::Netns;
using Routes = std::set<std::string>;

Key KeyOfByte(uint8_t b) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(b);
  return Key(bytes);
}

class RoutePlanNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string tag = StrCat(::getpid() % 100000);
    veth_ = "qpe" + tag;
    tun_ = "utp" + tag;
    auto pair = testsupport::MakeRoutedPair(veth_, "qpr" + tag, tun_);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    mac_ = std::move(pair->mac);
    router_ = std::move(pair->router);
    ASSERT_TRUE(mac_->Ip({"link", "set", tun_, "up"}).ok());
    folder_.SetMode("translate");
    engine_ = std::make_unique<RealEngine>(
        std::make_shared<log::Logger>(sink_, log::Options{log::Level::kDebug, nullptr, {}}),
        tools_);
    engine_->setInterfaceForTest(tun_);
    baseline_ = Table();
    local_ = Table("local");
  }

  // Every route of both families in one table, one text per route: type, destination, gateway,
  // device. Link-local routes are left out: the kernel adds them once an interface's link-local
  // address has passed duplicate detection, at a moment of its own, and the plan never touches
  // them.
  Routes Table(const std::string& table = "main") {
    Routes out;
    for (const char* family : {"-4", "-6"}) {
      auto text = mac_->Ip({"-j", family, "route", "show", "table", table});
      EXPECT_TRUE(text.ok()) << text.error().message();
      if (!text.ok()) continue;
      boost::system::error_code ec;
      auto v = boost::json::parse(*text, ec);
      EXPECT_FALSE(ec) << *text;
      if (ec || !v.is_array()) continue;
      for (const auto& r : v.as_array()) {
        auto field = [&](const char* k) {
          const auto* x = r.as_object().if_contains(k);
          return x && x->is_string() ? std::string(x->as_string()) : std::string();
        };
        std::string type = field("type");
        if (field("dst").starts_with("fe80:")) continue;
        out.insert(StrCat(type.empty() ? "unicast" : type, " ", field("dst"), " via ",
                          field("gateway"), " dev ", field("dev")));
      }
    }
    return out;
  }
  Routes Expect(std::initializer_list<std::string> added) {
    Routes r = baseline_;
    r.insert(added.begin(), added.end());
    return r;
  }
  Error Apply(const Config& c) {
    Error err;
    mac_->Do([&] {
      err = engine_->applyRoutesForTest(c);
      if (err.ok()) engine_->storeConfigForTest(c);
    });
    return err;
  }
  void Clear() {
    mac_->Do([&] { engine_->clearRoutesForTest(); });
  }
  std::string Tun(const std::string& dst) { return "unicast " + dst + " via  dev " + tun_; }
  std::string Gw(const std::string& dst) {
    return "unicast " + dst + " via 192.168.50.1 dev " + veth_;
  }
  std::string Gw6(const std::string& dst) {
    return "unicast " + dst + " via fd00:50::1 dev " + veth_;
  }
  size_t Warned(std::string_view what) {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) {
      n += l.find("level=WARN") != std::string::npos && l.find(what) != std::string::npos;
    }
    return n;
  }

  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  ToolFolder folder_;
  proc::RealRunner real_;
  proc::ToolRunner tools_{folder_.root(), real_};
  std::unique_ptr<Netns> mac_, router_;
  std::unique_ptr<RealEngine> engine_;
  std::string veth_, tun_;
  Routes baseline_, local_;
};

Config ExitConfig(bool kill_switch, std::string endpoint = "192.0.2.10:41641") {
  Config c{.KillSwitch = kill_switch};
  c.Peers = {
      Peer{
          KeyOfByte(1), {}, {endpoint}, ParseAllowedIPs({"100.64.0.2/32", "0.0.0.0/0", "::/0"}), 5},
      Peer{KeyOfByte(2), {}, {"192.0.2.20:41641"}, ParseAllowedIPs({"100.64.0.3/32"}), 5}};
  c.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7"), IPAddr::MustParse("127.0.0.1")};
  c.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
  c.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
  return c;
}

TEST_F(RoutePlanNetns, ApplyReapplyMoveRemoveAndClear) {
  Config cfg = ExitConfig(false);
  ASSERT_TRUE(Apply(cfg).ok());
  const Routes plan =
      Expect({Tun("100.64.0.2"), Tun("100.64.0.3"), Tun("0.0.0.0/1"), Tun("128.0.0.0/1"),
              Tun("::/1"), Tun("8000::/1"), Gw("198.51.100.7"), Gw("192.0.2.10"),
              Gw("203.0.113.0/24"), "blackhole 198.18.0.0/15 via  dev "});
  EXPECT_EQ(Table(), plan);
  EXPECT_EQ(Table("local"), local_);

  // The same configuration again: no call at all.
  size_t calls = folder_.Calls().size();
  ASSERT_TRUE(Apply(cfg).ok());
  EXPECT_EQ(folder_.Calls().size(), calls);
  EXPECT_EQ(Table(), plan);

  // The exit's endpoint moves: only its pin changes, along the physical path.
  ASSERT_TRUE(Apply(ExitConfig(false, "192.0.2.11:41641")).ok());
  Routes moved = plan;
  moved.erase(Gw("192.0.2.10"));
  moved.insert(Gw("192.0.2.11"));
  EXPECT_EQ(Table(), moved);

  // No exit any more: halves, pins, direct routes and blackholes go.
  Config plain = cfg;
  plain.Peers.erase(plain.Peers.begin());
  ASSERT_TRUE(Apply(plain).ok());
  EXPECT_EQ(Table(), Expect({Tun("100.64.0.3")}));

  ASSERT_TRUE(Apply(cfg).ok());
  EXPECT_EQ(Table(), plan);
  Clear();
  EXPECT_EQ(Table(), baseline_);
  EXPECT_EQ(Table("local"), local_);
}

// Switching the exit on, to another peer, off and on again: after each step the kernel holds
// exactly the routes of that step, and the peers' own routes are never touched.
TEST_F(RoutePlanNetns, ExitSwitches) {
  auto mesh = [](int exit) {
    Config c{.KillSwitch = true};
    for (int i = 1; i <= 3; ++i) {
      Peer p{KeyOfByte(static_cast<uint8_t>(i)),
             {},
             {StrCat("192.0.2.", 10 * i, ":41641")},
             ParseAllowedIPs({StrCat("100.64.0.", i + 1, "/32")}),
             5};
      if (i == exit) {
        for (const char* d : {"0.0.0.0/0", "::/0"}) p.AllowedIPs.push_back(IPPrefix::MustParse(d));
      }
      c.Peers.push_back(std::move(p));
    }
    if (exit != 0) {
      c.PhysicalEndpoints = {IPAddr::MustParse("198.51.100.7")};
      c.DirectRoutes = ParseAllowedIPs({"203.0.113.0/24"});
      c.BlockRoutes = ParseAllowedIPs({"198.18.0.0/15"});
    }
    return c;
  };
  const Routes peers = Expect({Tun("100.64.0.2"), Tun("100.64.0.3"), Tun("100.64.0.4")});
  auto with_exit = [&](const std::string& endpoint) {
    Routes r = peers;
    r.insert({Tun("0.0.0.0/1"), Tun("128.0.0.0/1"), Tun("::/1"), Tun("8000::/1"),
              Gw("198.51.100.7"), Gw(endpoint), Gw("203.0.113.0/24"),
              "blackhole 198.18.0.0/15 via  dev "});
    return r;
  };
  auto route_calls = [&] {
    size_t n = 0;
    for (const auto& c : folder_.Calls()) n += c.argv[0] == "/sbin/route";
    return n;
  };
  ASSERT_TRUE(Apply(mesh(0)).ok());
  EXPECT_EQ(Table(), peers);
  ASSERT_TRUE(Apply(mesh(2)).ok());
  EXPECT_EQ(Table(), with_exit("192.0.2.20"));
  // To another exit: its pin comes and the old one goes, nothing else.
  size_t before = route_calls();
  ASSERT_TRUE(Apply(mesh(3)).ok());
  EXPECT_EQ(Table(), with_exit("192.0.2.30"));
  EXPECT_EQ(route_calls() - before, 2u);
  ASSERT_TRUE(Apply(mesh(0)).ok());
  EXPECT_EQ(Table(), peers);
  ASSERT_TRUE(Apply(mesh(2)).ok());
  EXPECT_EQ(Table(), with_exit("192.0.2.20"));
  EXPECT_TRUE(folder_.TakeRefusals().empty());
  Clear();
  EXPECT_EQ(Table(), baseline_);
  EXPECT_EQ(Table("local"), local_);
}

TEST_F(RoutePlanNetns, IPv6HalvesFailingWithAndWithoutTheKillSwitch) {
  // The kernel takes IPv6 routes here, so the failure is injected as a script rule.
  folder_.Add(
      {.argv = {"/sbin/route", "-n", "add", "-inet6", "-net", "8000::/1", "-interface", tun_},
       .stderr_text = "route: writing to routing socket: Network is unreachable\n",
       .exit = 1});
  ASSERT_TRUE(Apply(ExitConfig(true)).ok());
  EXPECT_EQ(Table(), Expect({Tun("100.64.0.2"), Tun("100.64.0.3"), Tun("0.0.0.0/1"),
                             Tun("128.0.0.0/1"), Gw("198.51.100.7"), Gw("192.0.2.10"),
                             Gw("203.0.113.0/24"), "blackhole 198.18.0.0/15 via  dev "}));
  bool warned = false;
  for (const auto& l : sink_->Lines())
    warned |= l.find("wg: IPv6 default route unavailable") != std::string::npos;
  EXPECT_TRUE(warned);

  Error err = Apply(ExitConfig(false));
  EXPECT_THAT(err.message(), ::testing::StartsWith("wgengine: install default route 8000::/1: "));
  EXPECT_EQ(Table(), baseline_) << "a failed plan leaves none of its routes, pins included";
}

TEST_F(RoutePlanNetns, StaleHalvesOnTheInterfaceAreScrubbed) {
  ASSERT_TRUE(mac_->Ip({"route", "add", "0.0.0.0/1", "dev", tun_}).ok());
  ASSERT_TRUE(mac_->Ip({"-6", "route", "add", "8000::/1", "dev", tun_}).ok());
  Config plain;
  plain.Peers = {Peer{KeyOfByte(2), {}, {}, ParseAllowedIPs({"100.64.0.3/32"}), 5}};
  ASSERT_TRUE(Apply(plain).ok());
  EXPECT_EQ(Table(), Expect({Tun("100.64.0.3")}));
}

// IPv6 endpoints and direct prefixes go through the IPv6 default router, never on the link as
// neighbours; without one they stay out and the IPv4 part of the plan is unchanged.
TEST_F(RoutePlanNetns, IPv6PinsFollowTheIPv6DefaultRouter) {
  ASSERT_TRUE(mac_->Ip({"-6", "route", "add", "default", "via", "fd00:50::1"}).ok());
  baseline_ = Table();
  Config cfg;
  cfg.Peers = {
      Peer{KeyOfByte(1), {}, {"192.0.2.10:41641"}, ParseAllowedIPs({"0.0.0.0/0", "::/0"}), 5},
  };
  cfg.PhysicalEndpoints = {IPAddr::MustParse("2001:db8::7")};
  cfg.DirectRoutes = ParseAllowedIPs({"2001:db8:1::/48"});
  ASSERT_TRUE(Apply(cfg).ok());
  const Routes halves = {Tun("0.0.0.0/1"), Tun("128.0.0.0/1"), Tun("::/1"), Tun("8000::/1")};
  Routes want = Expect({Gw("192.0.2.10"), Gw6("2001:db8::7"), Gw6("2001:db8:1::/48")});
  want.insert(halves.begin(), halves.end());
  EXPECT_EQ(Table(), want);

  // The exit's endpoint becomes an IPv6 one: its refreshed pin goes through the default router,
  // looked up by name while the tunnel's halves are in place.
  Config moved = cfg;
  moved.Peers[0].Endpoints = {"[2001:db8::8]:41641"};
  ASSERT_TRUE(Apply(moved).ok());
  want.erase(Gw("192.0.2.10"));
  want.insert(Gw6("2001:db8::8"));
  EXPECT_EQ(Table(), want);
  EXPECT_EQ(Warned("IPv6"), 0u);

  // Without an IPv6 default route nothing IPv6 is pinned or routed around the tunnel.
  Clear();
  ASSERT_TRUE(mac_->Ip({"-6", "route", "del", "default"}).ok());
  baseline_ = Table();
  ASSERT_TRUE(Apply(cfg).ok());
  want = Expect({Gw("192.0.2.10")});
  want.insert(halves.begin(), halves.end());
  EXPECT_EQ(Table(), want);
  EXPECT_EQ(Warned("msg=\"wg: IPv6 endpoint left unpinned: no IPv6 default gateway\" "
                   "endpoint=2001:db8::7"),
            1u);
  EXPECT_EQ(Warned("msg=\"wg: IPv6 direct route left out: no IPv6 default gateway\" "
                   "route=2001:db8:1::/48"),
            1u);
  Clear();
  EXPECT_EQ(Table(), baseline_);
}

}  // namespace
}  // namespace qv::wgengine
