// Port mapping against miniupnpd on a router between a LAN and a WAN namespace, one protocol
// per case: the others are kept from answering by an input rule on the router.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "internal/magicsock/portmap.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/net/udp.h"
#include "platform/proc/runner.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

namespace qv::magicsock {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testsupport::Netns;

constexpr const char* kLanHostAddr = "10.211.0.2";
constexpr const char* kRouterLanAddr = "10.211.0.1";
// The router's WAN address and the WAN host's. miniupnpd maps nothing while its WAN address is
// private or reserved (the documentation ranges included), and the installed version has no
// switch to allow it, so this pair lies outside those ranges. It exists only on these veths.
constexpr const char* kRouterWanAddr = "198.20.0.1";
constexpr const char* kWanHostAddr = "198.20.0.2";

// What the package's nft_init.sh sets up: the chains miniupnpd adds its rules to.
constexpr const char* kMiniupnpdChains = R"(table inet filter {
  chain miniupnpd { type filter hook forward priority filter; }
  chain prerouting_miniupnpd { type nat hook prerouting priority dstnat; }
  chain postrouting_miniupnpd { type nat hook postrouting priority srcnat; }
}
)";

// miniupnpd 2.3.1 knows PCP and NAT-PMP together as enable_natpmp.
constexpr const char* kMiniupnpdConf = R"(ext_ifname=qvr-wan
listening_ip=qvr-lan
http_port=0
enable_upnp=yes
enable_natpmp=yes
secure_mode=yes
ext_perform_stun=no
uuid=3f1e3c1a-6c21-4d8e-9a57-0c2d6f1b2a10
allow 1024-65535 10.211.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

// How long miniupnpd may take to answer its first NAT-PMP request.
constexpr Duration kReadyLimit = std::chrono::seconds(5);
// The daemon's budget for one mapping attempt.
constexpr Duration kCallerBudget = std::chrono::seconds(6);

std::unique_ptr<Netns> MustCreate(const std::string& tag) {
  auto ns = Netns::Create(tag);
  EXPECT_TRUE(ns.ok()) << ns.error().message();
  return ns.ok() ? std::move(*ns) : nullptr;
}

// lan (10.211.0.2, default via the router) - router (qvr-lan 10.211.0.1, qvr-wan, forwarding,
// miniupnpd) - wan.
struct GatewayNet {
  std::unique_ptr<Netns> lan, router, wan;
  testsupport::TempDir dir{"qv-miniupnpd"};
  testsupport::PeerProcess* miniupnpd = nullptr;

  Error Build() {
    lan = MustCreate("lan");
    router = MustCreate("router");
    wan = MustCreate("wan");
    if (!lan || !router || !wan) return Error::New("namespaces");
    QV_RETURN_IF_ERROR(testsupport::Veth(*lan, "lanv", {StrCat(kLanHostAddr, "/24")}, *router,
                                         "qvr-lan", {StrCat(kRouterLanAddr, "/24")}));
    QV_RETURN_IF_ERROR(testsupport::Veth(*router, "qvr-wan", {StrCat(kRouterWanAddr, "/24")}, *wan,
                                         "wanv", {StrCat(kWanHostAddr, "/24")}));
    auto route = lan->Ip({"route", "add", "default", "via", kRouterLanAddr});
    if (!route.ok()) return route.error();
    QV_RETURN_IF_ERROR(router->EnableForwarding());
    return router->Nft(kMiniupnpdChains);
  }

  // Starts miniupnpd in the router and waits until it answers a NAT-PMP request from the LAN.
  Error StartMiniupnpd(const std::string& binary) {
    dir.WriteFile("miniupnpd.conf", kMiniupnpdConf);
    if (!dir.ok()) return Error::New("no folder for the miniupnpd configuration");
    const std::string& d = dir.path();
    miniupnpd =
        &router->Start(binary, {"-d", "-f", d + "/miniupnpd.conf", "-P", d + "/miniupnpd.pid"});
    Error ready = Error::New("miniupnpd did not answer NAT-PMP in time");
    lan->Do([&] {
      auto until = steady_clock::now() + kReadyLimit;
      auto gw = net::AddrPort(net::IPAddr::MustParse(kRouterLanAddr), kPortMapPort);
      while (steady_clock::now() < until && !miniupnpd->Exited()) {
        auto c = net::DialUDPAddr(gw);
        if (!c.ok()) {
          ready = c.error();
          return;
        }
        (void)(*c)->SetReadDeadline(RealClock().Now() + milliseconds(200));
        const uint8_t req[2] = {0, 0};
        uint8_t buf[64];
        (void)(*c)->Write(Background(), req);
        auto n = (*c)->Read(Background(), buf);
        if (!n.ok()) {
          // Nothing listens yet (refused) or no answer yet.
          if (n.error().IsDeadline()) continue;
          std::this_thread::sleep_for(milliseconds(50));
          continue;
        }
        if (*n >= 12 && buf[1] == 0x80 && buf[2] == 0 && buf[3] == 0) {
          ready = Error();
        } else {
          ready = Error::New(StrCat("miniupnpd refused the public-address request (result ",
                                    buf[2] << 8 | buf[3], ")"));
        }
        return;
      }
    });
    return ready;
  }

  // Everything miniupnpd logged; it is ended first.
  std::string Log() {
    if (miniupnpd == nullptr) return "";
    miniupnpd->Stop();
    return miniupnpd->Output();
  }
};

class PortMapNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    binary_ = testsupport::SystemTool("miniupnpd");
    if (binary_.empty()) GTEST_SKIP() << "miniupnpd (Debian miniupnpd-nftables) is not installed";
    if (testsupport::SystemTool("nft").empty()) GTEST_SKIP() << "nft (nftables) is not installed";
  }
  std::string binary_;
};

struct Case {
  const char* name;
  const char* router_input;  // the rule that keeps the other protocols out, or ""
  const char* protocol;
  uint16_t port;
  Duration lifetime;
};

std::string InputRule(const char* rule) {
  return StrCat(
      "table inet qvcase {\n  chain input {\n    type filter hook input priority filter;\n", "    ",
      rule, ";\n  }\n}\n");
}

TEST_F(PortMapNetnsTest, EachProtocolMapsAPortThatTheWanReaches) {
  const Case cases[] = {
      {"pcp", "", "pcp", 41641, std::chrono::seconds(7200)},
      // PCP requests (version 2 in the first payload byte) vanish: NAT-PMP after PCP's 1 s.
      {"nat-pmp", "udp dport 5351 @th,64,8 2 drop", "nat-pmp", 41642, std::chrono::seconds(7200)},
      // Both are refused at once (port unreachable), leaving UPnP.
      {"upnp", "udp dport 5351 reject", "upnp", 41643, std::chrono::hours(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayNet net;
    {
      Error built = net.Build();
      ASSERT_TRUE(built.ok()) << built.message();
    }
    {
      Error ready = net.StartMiniupnpd(binary_);
      ASSERT_TRUE(ready.ok()) << ready.message() << "\nminiupnpd:\n" << net.Log();
    }
    if (*c.router_input) {
      Error e = net.router->Nft(InputRule(c.router_input));
      ASSERT_TRUE(e.ok()) << e.message();
    }

    // The route tool's stand-in reads the LAN host's own routing table.
    macos::testing::ToolFolder folder;
    folder.SetMode("translate");
    proc::RealRunner real;
    proc::ToolRunner runner(folder.root(), real);
    std::unique_ptr<net::UDPConn> sock;
    Result<PortMapping> mapped = Error::New("not run");
    milliseconds took{};
    net.lan->Do([&] {
      // The port is ours before it is mapped, as the WireGuard socket's would be.
      auto s = net::ListenUDPAddr(net::AddrPort(net::IPAddr::MustParse(kLanHostAddr), c.port));
      ASSERT_TRUE(s.ok()) << s.error().message();
      sock = std::move(*s);
      auto start = steady_clock::now();
      auto ctx = WithTimeout(Background(), kCallerBudget);
      mapped = MapUDPPort(ctx.ctx, c.port, PortMapOptions{.runner = &runner});
      took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    });
    ASSERT_TRUE(mapped.ok()) << mapped.error().message() << "\nminiupnpd:\n" << net.Log();
    EXPECT_EQ(folder.argvs(),
              (std::vector<std::vector<std::string>>{{"/sbin/route", "-n", "get", "default"}}));
    std::cout << "[ " << c.name << " ] mapped " << mapped->External.String() << " in "
              << took.count() << " ms\n";
    EXPECT_EQ(mapped->Protocol, c.protocol);
    EXPECT_EQ(mapped->External.Addr().String(), kRouterWanAddr);
    EXPECT_EQ(mapped->External.Port(), c.port);
    EXPECT_EQ(mapped->Gateway.String(), kRouterLanAddr);
    EXPECT_EQ(mapped->InternalPort, c.port);
    EXPECT_EQ(mapped->Lifetime, c.lifetime);
    EXPECT_LT(took, kCallerBudget);

    const std::string hello = StrCat("hello from the wan to ", c.name);
    net.wan->Do([&] {
      auto out = net::DialUDPAddr(mapped->External);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_TRUE((*out)->Write(Background(), AsBytes(hello)).ok());
    });
    net.lan->Do([&] {
      (void)sock->SetReadDeadline(RealClock().Now() + std::chrono::seconds(2));
      uint8_t buf[256];
      auto got = sock->ReadFrom(Background(), buf);
      ASSERT_TRUE(got.ok()) << got.error().message() << "\nminiupnpd:\n" << net.Log();
      EXPECT_EQ(AsText(ByteView(buf, got->n)), hello);
      EXPECT_EQ(got->from.Addr().String(), kWanHostAddr);
      (void)sock->Close();
    });
  }
}

}  // namespace
}  // namespace qv::magicsock
