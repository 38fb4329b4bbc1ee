// Two engines whose only way to each other is the relay: namespaces a and b reach the namespace
// relay over veth pairs, relay forwards between them but drops every forwarded packet, and the
// relay program listens there. Each side dials the relay from inside its namespace, bridges the
// other's node key to a loopback endpoint and gives that endpoint to its engine, whose tools run
// through the stand-in in translate mode inside the side's namespace. Every engine, relay and
// namespace goes with the test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/magicsock/relay_bridge.h"
#include "internal/relay/client.h"
#include "internal/wgengine/real_engine.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/runner.h"
#include "test/support/child.h"
#include "test/support/netns.h"

#ifndef QV_FIXTURE_RELAY
#error "QV_FIXTURE_RELAY must name the relay fixture program"
#endif

namespace qv::magicsock {
namespace {

using namespace std::chrono_literals;
using testsupport::Netns;

constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr uint16_t kListenPort = 51820;
constexpr const char* kBlockRules = R"(table inet qvblock {
  chain forward_block {
    type filter hook forward priority filter; counter drop;
  }
}
)";

types::Key NewKey() { return types::GenerateKey().value(); }

// The packet count of the drop rule in the relay namespace.
long DropCount(Netns& relay) {
  auto out = relay.Run(kNft, {"list", "table", "inet", "qvblock"});
  if (!out.ok()) return -1;
  std::smatch m;
  if (!std::regex_search(*out, m, std::regex("counter packets ([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

// The average round trip of a ping run's summary line, in milliseconds; -1 when absent.
double AverageRtt(const std::string& ping_output) {
  std::smatch m;
  if (!std::regex_search(ping_output, m, std::regex("= [0-9.]+/([0-9.]+)/[0-9.]+/[0-9.]+ ms"))) {
    return -1;
  }
  return std::stod(m[1]);
}

// One node: its namespace, node key, engine, relay client and bridge.
struct Side {
  Netns* ns = nullptr;
  std::string name;
  types::Key key;          // private; WireGuard's and the relay admission's
  std::string mesh;        // this side's mesh address
  std::string relay_addr;  // the relay as this side reaches it
  std::unique_ptr<wgengine::RealEngine> engine;
  std::shared_ptr<relay::Client> client;
  std::shared_ptr<RelayBridge> bridge;
  std::atomic<int> disconnects{0};
  CancelContext run = WithCancel(Background());

  types::Key Public() const { return key.Public().value(); }

  // What the daemon does on connecting: dial from inside the namespace, make the bridge with
  // the engine's port, and take the peer's endpoint from it.
  testing::AssertionResult Connect(const types::Key& peer, net::AddrPort& endpoint) {
    testing::AssertionResult result = testing::AssertionSuccess();
    ns->Do([&] {
      auto c = relay::DialWithAdmission(run.ctx, relay_addr, nullptr, {}, key);
      if (!c.ok()) {
        result = testing::AssertionFailure() << name << ": dial relay: " << c.error().message();
        return;
      }
      client = std::move(*c);
      bridge = NewRelayBridge(
          run.ctx, client, net::AddrPort(net::IPAddr::From4({127, 0, 0, 1}), kListenPort),
          log::Logger::Discard(), [this, c = client](const std::shared_ptr<RelayBridge>& b) {
            // The daemon's handling of a lost relay: close the bridge, then the client.
            b->Close();
            (void)c->Close();
            ++disconnects;
          });
      auto ep = bridge->Endpoint(peer);
      if (!ep.ok()) {
        result = testing::AssertionFailure() << name << ": endpoint: " << ep.error().message();
        return;
      }
      endpoint = *ep;
    });
    return result;
  }

  // The engine's configuration with the peer at its bridge endpoint; applied inside the
  // namespace, where the engine's socket and tools must live.
  testing::AssertionResult Configure(const types::Key& peer, const std::string& peer_mesh,
                                     const net::AddrPort& endpoint) {
    wgengine::Config cfg{.PrivateKey = key, .ListenPort = kListenPort};
    cfg.Addresses = {net::IPPrefix::MustParse(StrCat(mesh, "/32"))};
    cfg.Peers = {wgengine::Peer{
        peer, {}, {endpoint.String()}, {net::IPPrefix::MustParse(StrCat(peer_mesh, "/32"))}, 5}};
    Error err;
    ns->Do([&] { err = engine->Reconfigure(cfg); });
    if (!err.ok()) return testing::AssertionFailure() << name << ": reconfigure: " << err.message();
    return testing::AssertionSuccess();
  }

  // Down runs the engine's route commands, so it too runs inside.
  void StopEngine() {
    if (!engine) return;
    ns->Do([&] {
      (void)engine->Down();
      engine.reset();
    });
  }

  void Disconnect() {
    if (bridge) bridge->Close();
    if (client) (void)client->Close();
    bridge.reset();
    client.reset();
  }
};

class RelayBridgeNetns : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {kPing, kNft, QV_FIXTURE_RELAY}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
  }
  void TearDown() override {
    // Bridges and clients first (their threads live in the namespaces), then the engines, the
    // relay and the namespaces with what runs inside.
    a_.run.cancel();
    b_.run.cancel();
    a_.Disconnect();
    b_.Disconnect();
    a_.StopEngine();
    b_.StopEngine();
    if (relay_proc_) relay_proc_->Stop();
    relay_proc_.reset();
    ns_a_.reset();
    ns_b_.reset();
    ns_relay_.reset();
  }

  std::unique_ptr<Netns> ns_a_, ns_b_, ns_relay_;
  std::unique_ptr<testsupport::Child> relay_proc_;
  macos::testing::ToolFolder folder_;
  proc::RealRunner real_;
  proc::ToolRunner tools_{folder_.root(), real_};
  Side a_, b_;
};

TEST_F(RelayBridgeNetns, TwoEnginesReachEachOtherOnlyThroughTheRelay) {
  auto na = Netns::Create("a");
  auto nb = Netns::Create("b");
  auto nr = Netns::Create("relay");
  ASSERT_TRUE(na.ok() && nb.ok() && nr.ok());
  ns_a_ = std::move(*na);
  ns_b_ = std::move(*nb);
  ns_relay_ = std::move(*nr);
  ASSERT_TRUE(testsupport::Veth(*ns_a_, "a-relay", {"10.231.1.1/24"}, *ns_relay_, "relay-a",
                                {"10.231.1.2/24"})
                  .ok());
  ASSERT_TRUE(testsupport::Veth(*ns_b_, "b-relay", {"10.231.2.1/24"}, *ns_relay_, "relay-b",
                                {"10.231.2.2/24"})
                  .ok());
  ASSERT_TRUE(ns_a_->Ip({"route", "add", "10.231.2.0/24", "via", "10.231.1.2"}).ok());
  ASSERT_TRUE(ns_b_->Ip({"route", "add", "10.231.1.0/24", "via", "10.231.2.2"}).ok());
  ASSERT_TRUE(ns_relay_->EnableForwarding().ok());
  Error nft = ns_relay_->Nft(kBlockRules);
  ASSERT_TRUE(nft.ok()) << nft.message();

  // The relay program, started from the relay namespace's own thread so it listens there.
  ns_relay_->Do([&] {
    relay_proc_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{QV_FIXTURE_RELAY, "--listen", "0.0.0.0:0"});
  });
  auto fields = testsupport::LineFields(relay_proc_->ReadLine());
  auto relay_ap = net::ParseAddrPort(fields["addr"]);
  ASSERT_TRUE(relay_ap.ok()) << "relay's first line: addr=" << fields["addr"];
  const uint16_t relay_port = relay_ap->Port();

  // A direct datagram from a to b is dropped in the relay namespace.
  const long dropped_before = DropCount(*ns_relay_);
  ASSERT_GE(dropped_before, 0);
  std::unique_ptr<net::UDPConn> b_listener;
  ns_b_->Do([&] {
    auto l = net::ListenUDP("10.231.2.1:0");
    ASSERT_TRUE(l.ok()) << l.error().message();
    b_listener = std::move(*l);
  });
  ASSERT_TRUE(b_listener);
  ns_a_->Do([&] {
    auto s = net::ListenUDP("0.0.0.0:0");
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE((*s)->WriteTo(Background(), AsBytes("direct"), b_listener->LocalAddr()).ok());
  });
  if (HasFatalFailure()) return;
  EXPECT_GT(DropCount(*ns_relay_), dropped_before);
  ASSERT_TRUE(b_listener->SetReadDeadline(RealClock().Now() + 200ms).ok());
  Bytes buf(64);
  EXPECT_FALSE(b_listener->ReadFrom(Background(), buf).ok()) << "b got a direct datagram";

  folder_.SetMode("translate");
  for (auto [side, ns, name, mesh, relay_ip] :
       {std::tuple{&a_, ns_a_.get(), "a", "10.77.0.1", "10.231.1.2"},
        std::tuple{&b_, ns_b_.get(), "b", "10.77.0.2", "10.231.2.2"}}) {
    side->ns = ns;
    side->name = name;
    side->key = NewKey();
    side->mesh = mesh;
    side->relay_addr = StrCat(relay_ip, ":", relay_port);
    Error up;
    ns->Do([&] {
      side->engine = wgengine::New(log::Logger::Discard(), tools_);
      up = side->engine->Up();
    });
    ASSERT_TRUE(up.ok()) << name << ": engine up: " << up.message();
  }

  // Connects both sides and gives each engine the other's bridge endpoint.
  auto connect_and_configure = [&] {
    for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      net::AddrPort ep;
      ASSERT_TRUE(self->Connect(other->Public(), ep));
      ASSERT_TRUE(self->Configure(other->Public(), other->mesh, ep));
    }
  };
  connect_and_configure();
  if (HasFatalFailure()) return;

  auto ping_both_ways = [&](const char* when) {
    for (auto [from, to] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      auto out = from->ns->Run(kPing, {"-c", "3", "-W", "2", to->mesh}, 30s);
      ASSERT_TRUE(out.ok()) << when << ": ping " << from->name << " -> " << to->name << ": "
                            << out.error().message();
      std::printf("[ relay rtt  ] %s %s -> %s: avg %.3f ms\n", when, from->name.c_str(),
                  to->name.c_str(), AverageRtt(*out));
    }
  };
  ping_both_ways("first relay");
  if (HasFatalFailure()) return;

  // The relay drops every client: each side's callback runs once and closes its bridge.
  relay_proc_->WriteLine("close-clients");
  EXPECT_EQ(relay_proc_->ReadLine(), "ok");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((a_.disconnects.load() < 1 || b_.disconnects.load() < 1) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a_.disconnects.load(), 1);
  EXPECT_EQ(b_.disconnects.load(), 1);

  // Then as the daemon goes on: drop the old bridge and client, dial again, new bridge, new
  // endpoints in the engines.
  a_.Disconnect();
  b_.Disconnect();
  connect_and_configure();
  if (HasFatalFailure()) return;
  ping_both_ways("after reconnect");
}

}  // namespace
}  // namespace qv::magicsock
