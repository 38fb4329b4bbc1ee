// Test helper: a LAN host behind a router that runs miniupnpd, with a WAN host beyond it, each
// in a network namespace of its own made by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/magicsock/portmap.h"
#include "platform/net/udp.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

namespace qv::magicsock {

inline constexpr const char* kLanHostAddr = "10.211.0.2";
inline constexpr const char* kRouterLanAddr = "10.211.0.1";
// The router's WAN address and the WAN host's. miniupnpd maps nothing while its WAN address is
// private or reserved (the documentation ranges included), and the installed version has no
// switch to allow it, so this pair lies outside those ranges. It exists only on these veths.
inline constexpr const char* kRouterWanAddr = "198.20.0.1";
inline constexpr const char* kWanHostAddr = "198.20.0.2";

// What the package's nft_init.sh sets up: the chains miniupnpd adds its rules to.
inline constexpr const char* kMiniupnpdChains = R"(table inet filter {
  chain miniupnpd { type filter hook forward priority filter; }
  chain prerouting_miniupnpd { type nat hook prerouting priority dstnat; }
  chain postrouting_miniupnpd { type nat hook postrouting priority srcnat; }
}
)";

// miniupnpd 2.3.1 knows PCP and NAT-PMP together as enable_natpmp.
inline constexpr const char* kMiniupnpdConf = R"(ext_ifname=qvr-wan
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
inline constexpr Duration kReadyLimit = std::chrono::seconds(5);

inline std::unique_ptr<testsupport::Netns> MustCreate(const std::string& tag) {
  auto ns = testsupport::Netns::Create(tag);
  EXPECT_TRUE(ns.ok()) << ns.error().message();
  return ns.ok() ? std::move(*ns) : nullptr;
}

// lan (10.211.0.2, default via the router) - router (qvr-lan 10.211.0.1, qvr-wan, forwarding,
// miniupnpd) - wan.
struct GatewayNet {
  std::unique_ptr<testsupport::Netns> lan, router, wan;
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

  // Starts miniupnpd in the router, with extra_conf lines after the usual ones, and waits until
  // it answers a NAT-PMP request from the LAN.
  Error StartMiniupnpd(const std::string& binary, const std::string& extra_conf = "") {
    dir.WriteFile("miniupnpd.conf", std::string(kMiniupnpdConf) + extra_conf);
    if (!dir.ok()) return Error::New("no folder for the miniupnpd configuration");
    const std::string& d = dir.path();
    miniupnpd =
        &router->Start(binary, {"-d", "-f", d + "/miniupnpd.conf", "-P", d + "/miniupnpd.pid"});
    Error ready = Error::New("miniupnpd did not answer NAT-PMP in time");
    lan->Do([&] {
      auto until = std::chrono::steady_clock::now() + kReadyLimit;
      auto gw = net::AddrPort(net::IPAddr::MustParse(kRouterLanAddr), kPortMapPort);
      while (std::chrono::steady_clock::now() < until && !miniupnpd->Exited()) {
        auto c = net::DialUDPAddr(gw);
        if (!c.ok()) {
          ready = c.error();
          return;
        }
        (void)(*c)->SetReadDeadline(RealClock().Now() + std::chrono::milliseconds(200));
        const uint8_t req[2] = {0, 0};
        uint8_t buf[64];
        (void)(*c)->Write(Background(), req);
        auto n = (*c)->Read(Background(), buf);
        if (!n.ok()) {
          // Nothing listens yet (refused) or no answer yet.
          if (n.error().IsDeadline()) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

}  // namespace qv::magicsock
