// Discovery across a NAT and on interfaces made for the test, each in namespaces of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/magicsock/coturn_testing.h"
#include "internal/magicsock/endpoints.h"
#include "internal/magicsock/probe.h"
#include "internal/magicsock/reflexive.h"
#include "internal/magicsock/responder.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

namespace qv::magicsock {
namespace {

using std::chrono::milliseconds;
using testsupport::Netns;

constexpr const char* kLanAddr = "192.168.77.2";
constexpr const char* kNatWanAddr = "203.0.113.1";
constexpr const char* kWanAddr = "203.0.113.2";
constexpr const char* kMasquerade = R"(table ip qvnat {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "natw" masquerade;
  }
}
)";

// On failure this records a non-fatal test failure and returns null, so that Build can report the
// error and stop.
std::unique_ptr<Netns> MustCreateNetns(const std::string& tag) {
  auto ns = Netns::Create(tag);
  EXPECT_TRUE(ns.ok()) << ns.error().message();
  return ns.ok() ? std::move(*ns) : nullptr;
}

class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// lan (192.168.77.2) -> nat (masquerading out of natw as 203.0.113.1) -> wan (203.0.113.2). wan
// has no route to the lan, so every answer it gives goes to the NAT's address.
struct NatNet {
  std::unique_ptr<Netns> lan, nat, wan;
  // The order matters. The lan's default route goes to the nat's lan-side address, forwarding must
  // be on before packets can cross, and the masquerade rule comes last.
  Error Build() {
    lan = MustCreateNetns("lan");
    nat = MustCreateNetns("nat");
    wan = MustCreateNetns("wan");
    if (!lan || !nat || !wan) return Error::New("namespaces");
    QV_RETURN_IF_ERROR(testsupport::Veth(*lan, "lanv", {StrCat(kLanAddr, "/24")}, *nat, "natl",
                                         {"192.168.77.1/24"}));
    QV_RETURN_IF_ERROR(testsupport::Veth(*nat, "natw", {StrCat(kNatWanAddr, "/24")}, *wan, "wanv",
                                         {StrCat(kWanAddr, "/24")}));
    auto route = lan->Ip({"route", "add", "default", "via", "192.168.77.1"});
    if (!route.ok()) return route.error();
    QV_RETURN_IF_ERROR(nat->EnableForwarding());
    return nat->Nft(kMasquerade);
  }
};

TEST_F(DiscoveryNetnsTest, BehindTheNatTheReflexiveAddressIsTheNats) {
  std::string turnserver = testsupport::SystemTool("turnserver");
  if (turnserver.empty()) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
  NatNet net;
  {
    Error built = net.Build();
    ASSERT_TRUE(built.ok()) << built.message();
  }
  testsupport::TempDir dir("qv-coturn");
  // turnserver runs inside wan, listening only on the wan address at port 3478. Its pid file goes
  // into the test's temporary folder.
  net.wan->Start(turnserver, TurnserverArgs({kWanAddr}, 3478, dir.path()));
  const std::string server = StrCat(kWanAddr, ":3478");

  // All discovery runs in the lan namespace, so every request crosses the NAT.
  net.lan->Do([&] {
    // The test waits for turnserver to answer before measuring, so a server that is still starting
    // is not mistaken for a failed discovery.
    ASSERT_FALSE(WaitForSTUN(net::AddrPort::MustParse(server)).empty())
        << "turnserver in wan did not answer";
    // Three paths must all report the NAT's address: a fresh ephemeral socket, an existing socket,
    // and fixed port 41641.
    auto fresh = DiscoverReflexive(Background(), server);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    EXPECT_EQ(fresh->Addr().String(), kNatWanAddr);

    auto conn = net::ListenUDP(StrCat(kLanAddr, ":0"));
    ASSERT_TRUE(conn.ok());
    auto own = STUNConn(Background(), **conn, server);
    ASSERT_TRUE(own.ok()) << own.error().message();
    EXPECT_EQ(own->Addr().String(), kNatWanAddr);
    // The socket's own address is the lan address, so the reflexive address must differ from it.
    EXPECT_NE(own->Addr(), (*conn)->LocalAddr().Addr());

    auto fixed = DiscoverReflexiveFromPort(Background(), 41641, server);
    ASSERT_TRUE(fixed.ok()) << fixed.error().message();
    EXPECT_EQ(fixed->Addr().String(), kNatWanAddr);
  });
}

TEST_F(DiscoveryNetnsTest, ProbeFromTheLanReachesAResponderInTheWan) {
  NatNet net;
  {
    Error built = net.Build();
    ASSERT_TRUE(built.ok()) << built.message();
  }
  std::unique_ptr<DiscoResponder> responder;
  auto cc = WithCancel(Background());
  std::thread serving;
  // The responder is created inside wan so that its socket lives there. An ASSERT inside the
  // lambda only returns from the lambda, which is why responder is checked again afterwards.
  net.wan->Do([&] {
    auto r = ListenDisco(StrCat(kWanAddr, ":0"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    responder = std::move(*r);
    serving = std::thread([&] { (void)responder->Serve(cc.ctx); });
  });
  ASSERT_TRUE(responder);
  // Serve runs on its own thread, so the responder keeps answering while the lan side probes.
  const net::AddrPort target = responder->LocalAddr();
  net.lan->Do([&] {
    Error e = Probe(Background(), target, milliseconds(2000));
    EXPECT_TRUE(e.ok()) << e.message();
    // Nothing listens on the next port: the probe fails (refused, or no answer in time).
    Error miss =
        Probe(Background(), net::AddrPort(target.Addr(), target.Port() + 1), milliseconds(200));
    EXPECT_FALSE(miss.ok());
  });
  // Cancelling must come before join, because Serve only returns once cc.ctx is cancelled.
  cc.cancel();
  serving.join();
}

TEST_F(DiscoveryNetnsTest, GatherEndpointsListsEachUsableAddressOnce) {
  auto host = MustCreateNetns("gather");
  auto peer = MustCreateNetns("gpeer");
  ASSERT_TRUE(host && peer);
  // One address on two veths, link-local addresses of both families, a global IPv6 address.
  ASSERT_TRUE(
      testsupport::Veth(*host, "ga1",
                        {"10.20.0.1/24", "169.254.3.4/16", "fe80::1234/64", "2001:db8:20::1/64"},
                        *peer, "pa1", {"10.20.0.2/24"})
          .ok());
  ASSERT_TRUE(testsupport::Veth(*host, "ga2", {"10.20.0.1/24"}, *peer, "pa2", {}).ok());
  std::vector<std::string> got;
  // An empty server turns off STUN, so only interface addresses are listed.
  host->Do([&] { got = GatherEndpoints(Background(), 41641, ""); });
  EXPECT_EQ(got, (std::vector<std::string>{"10.20.0.1:41641", "[2001:db8:20::1]:41641"}));
}

}  // namespace
}  // namespace qv::magicsock
