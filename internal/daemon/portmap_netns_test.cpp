// The daemon on a LAN host behind a router running miniupnpd: at start it maps its WireGuard
// port by PCP, says so once, and registers the mapped endpoint first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/testing/run_harness.h"
#include "internal/magicsock/miniupnpd_testing.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/runner.h"
#include "test/support/netns.h"
#include "test/support/peer_process.h"

namespace qv::daemon {
namespace {

using testing::Harness;
using ::testing::HasSubstr;

// PCP grants are capped at two minutes (miniupnpd's minimum lifetime must stay below it).
constexpr const char* kShortLeases = "min_lifetime=60\nmax_lifetime=120\n";

TEST(PortMapNetns, TheStartMapsTheListenPortAndRegistersItFirst) {
  const std::string why = testsupport::NetnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string miniupnpd = testsupport::SystemTool("miniupnpd");
  if (miniupnpd.empty()) GTEST_SKIP() << "miniupnpd (Debian miniupnpd-nftables) is not installed";
  if (testsupport::SystemTool("nft").empty()) GTEST_SKIP() << "nft (nftables) is not installed";

  magicsock::GatewayNet net;
  {
    Error built = net.Build();
    ASSERT_TRUE(built.ok()) << built.message();
    Error ready = net.StartMiniupnpd(miniupnpd, kShortLeases);
    ASSERT_TRUE(ready.ok()) << ready.message() << "\nminiupnpd:\n" << net.Log();
  }

  // The route stand-in reads the LAN host's own table for the gateway.
  macos::testing::ToolFolder folder;
  folder.SetMode("translate");
  folder.SetPlatformUUID("6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4");
  proc::RealRunner real;
  auto tools = std::make_shared<proc::ToolRunner>(folder.root(), real);

  std::string registered_first;
  std::vector<std::string> active;
  net.lan->Do([&] {
    // Everything below, the coordinator on the LAN host's loopback included, lives in lan.
    Harness h(testsupport::kCapNone, 25s, &RealClock());
    Config cfg = h.Base();
    cfg.ListenPort = 41650;
    cfg.tools = tools;
    h.Make(cfg);
    h.Start();
    ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1));
    active = h.Lines("msg=\"automatic UDP port mapping active\"");
    const auto node = h.coord->NodeByKey(h.d->PublicKey());
    ASSERT_TRUE(node.has_value());
    if (!node->Endpoints.empty()) registered_first = node->Endpoints[0];
    EXPECT_TRUE(h.Stop().IsCanceled());
  });
  ASSERT_EQ(active.size(), 1u) << "miniupnpd:\n" << net.Log();
  EXPECT_THAT(active[0], HasSubstr("level=INFO"));
  EXPECT_THAT(active[0],
              HasSubstr(std::string("protocol=pcp endpoint=") + magicsock::kRouterWanAddr + ":"));
  EXPECT_THAT(active[0], HasSubstr("lifetime=2m0s"));
  EXPECT_THAT(active[0], HasSubstr("endpoint=" + registered_first + " "));
  EXPECT_EQ(registered_first.rfind(std::string(magicsock::kRouterWanAddr) + ":", 0), 0u);
}

}  // namespace
}  // namespace qv::daemon
