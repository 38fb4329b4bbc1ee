// Port mapping against miniupnpd on a router between a LAN and a WAN namespace, one protocol
// per case: the others are kept from answering by an input rule on the router.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "internal/magicsock/miniupnpd_testing.h"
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

// The daemon's budget for one mapping attempt.
constexpr Duration kCallerBudget = std::chrono::seconds(6);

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
