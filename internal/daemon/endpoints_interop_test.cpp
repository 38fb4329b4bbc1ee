// The daemon's public endpoints learnt from coturn's turnserver on loopback: the WireGuard
// port's at start-up, the probe responder's by its own socket, both advertised at registration,
// and the responder answering a disco probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/testing/run_harness.h"
#include "internal/magicsock/coturn_testing.h"
#include "internal/magicsock/probe.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::Contains;
using testing::Harness;
using ::testing::HasSubstr;

// A port p with p and p + 1 free for UDP on every address.
uint16_t InteropPortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto probe = net::ListenUDP(":0");
    if (!probe.ok()) continue;
    const uint16_t p = (*probe)->LocalAddr().Port();
    (void)(*probe)->Close();
    if (p >= 65534) continue;
    if (net::ListenUDP(":" + std::to_string(p)).ok() &&
        net::ListenUDP(":" + std::to_string(p + 1)).ok()) {
      return p;
    }
  }
  return 0;
}

TEST(EndpointsInterop, CoturnGivesBothReflexiveEndpointsAndTheResponderAnswersProbes) {
  const std::string turnserver = testsupport::SystemTool("turnserver");
  if (turnserver.empty()) {
    GTEST_SKIP() << "turnserver (Debian coturn) is not installed; run scripts/bootstrap";
  }
  // turnserver takes its port and the next one; the daemon its listen port and the next one.
  const uint16_t stun_port = InteropPortPair();
  ASSERT_NE(stun_port, 0);
  testsupport::TempDir dir("qv-coturn");
  proc::Command cmd;
  cmd.path = turnserver;
  cmd.args = magicsock::TurnserverArgs({"127.0.0.1"}, stun_port, dir.path());
  testsupport::PeerProcess coturn(std::move(cmd));
  const auto stun = net::AddrPort(net::IPAddr::MustParse("127.0.0.1"), stun_port);
  ASSERT_FALSE(magicsock::WaitForSTUN(stun).empty())
      << "turnserver did not answer: " << coturn.Output();

  // Real time: the exchanges wait on real sockets.
  Harness h(testsupport::kCapNone, 25s, &RealClock());
  Config cfg = h.Base();
  cfg.ListenPort = InteropPortPair();
  ASSERT_NE(cfg.ListenPort, 0);
  cfg.STUNAddr = stun.String();
  cfg.EnableDiscoProbe = true;
  const std::string wg = "127.0.0.1:" + std::to_string(cfg.ListenPort);
  const std::string disco = "127.0.0.1:" + std::to_string(cfg.ListenPort + 1);
  h.Make(cfg);
  h.Start();
  ASSERT_TRUE(h.WaitLines("msg=\"mesh up\"", 1)) << coturn.Output();

  EXPECT_THAT(h.Lines("startup reflexive endpoint discovered").at(0), HasSubstr("addr=" + wg));
  EXPECT_THAT(h.Lines("disco reflexive endpoint discovered").at(0), HasSubstr("addr=" + disco));
  EXPECT_THAT(h.Lines("disco probe responder listening").at(0),
              HasSubstr(":" + std::to_string(cfg.ListenPort + 1)));
  const auto node = h.coord->NodeByKey(h.d->PublicKey());
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->Endpoints,
            (std::vector<std::string>{wg, "192.0.2.10:" + std::to_string(cfg.ListenPort)}));
  EXPECT_EQ(node->DiscoEndpoints,
            (std::vector<std::string>{"192.0.2.10:" + std::to_string(cfg.ListenPort + 1), disco}));

  Error probed = magicsock::Probe(Background(), net::AddrPort::MustParse(disco), 2s);
  EXPECT_TRUE(probed.ok()) << probed.message();
  EXPECT_TRUE(h.Stop().IsCanceled());
}

}  // namespace
}  // namespace qv::daemon
