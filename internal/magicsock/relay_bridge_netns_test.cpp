// Two WireGuard devices whose only way to each other is the relay: namespaces a and b reach the
// namespace relay over veth pairs, relay forwards between them but drops every forwarded packet,
// and the relay program listens there. Each side dials the relay from inside its namespace,
// bridges the other's node key to a loopback endpoint and gives that endpoint to its device.
// The devices are qv-wg processes configured through their configuration sockets with the
// texts the engine writes; every device, relay and namespace goes with the test.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "internal/magicsock/relay_bridge.h"
#include "internal/relay/client.h"
#include "internal/wgengine/uapi.h"
#include "test/support/child.h"
#include "test/support/netns.h"

#ifndef QV_FIXTURE_RELAY
#error "QV_FIXTURE_RELAY must name the relay fixture program"
#endif
#ifndef QV_WG_PATH
#error "QV_WG_PATH must name the qv-wg binary"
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

std::string SocketPath(const std::string& iface) {
  return StrCat("/var/run/wireguard/", iface, ".sock");
}

// One request on a device's configuration socket; the answer up to its closing empty line.
Result<std::string> Uapi(const std::string& iface, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", SocketPath(iface).c_str());
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error e = Error::FromErrno(errno, "connect");
    ::close(fd);
    return e;
  }
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return Error::New("write to the configuration socket failed");
  }
  std::string answer;
  char buf[4096];
  while (answer.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The text holds keys, so a failure shows only the device's errno line.
testing::AssertionResult SetConfig(const std::string& iface, const std::string& text) {
  auto answer = Uapi(iface, "set=1\n" + text + "\n");
  if (!answer.ok()) return testing::AssertionFailure() << answer.error().message();
  if (answer->find("errno=0\n") != 0) {
    return testing::AssertionFailure()
           << "the device refused the text: " << answer->substr(0, answer->find('\n'));
  }
  return testing::AssertionSuccess();
}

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

std::atomic<int> g_serial{0};

// One node: its namespace, node key, device, relay client and bridge.
struct Side {
  Netns* ns = nullptr;
  std::string name;
  types::Key key;  // private; WireGuard's and the relay admission's
  std::string iface;
  std::string mesh;        // this side's mesh address
  std::string relay_addr;  // the relay as this side reaches it
  wgengine::Config cfg;
  std::shared_ptr<relay::Client> client;
  std::shared_ptr<RelayBridge> bridge;
  std::atomic<int> disconnects{0};
  CancelContext run = WithCancel(Background());

  types::Key Public() const { return key.Public().value(); }

  // What the daemon does on connecting: dial from inside the namespace, make the bridge with
  // the device's port, and take the peer's endpoint from it.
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
    for (const char* tool : {kPing, kNft, QV_WG_PATH, QV_FIXTURE_RELAY}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
  }
  void TearDown() override {
    // Bridges and clients first (their threads live in the namespaces), then the relay, the
    // devices' sockets and the namespaces with what runs inside.
    a_.run.cancel();
    b_.run.cancel();
    a_.Disconnect();
    b_.Disconnect();
    if (relay_proc_) relay_proc_->Stop();
    relay_proc_.reset();
    for (const Side* s : {&a_, &b_}) {
      if (!s->iface.empty()) std::filesystem::remove(SocketPath(s->iface));
    }
    ns_a_.reset();
    ns_b_.reset();
    ns_relay_.reset();
  }

  std::unique_ptr<Netns> ns_a_, ns_b_, ns_relay_;
  std::unique_ptr<testsupport::Child> relay_proc_;
  Side a_, b_;
};

TEST_F(RelayBridgeNetns, TwoDevicesReachEachOtherOnlyThroughTheRelay) {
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

  const int serial = g_serial.fetch_add(1);
  for (auto [side, ns, name, mesh, relay_ip] :
       {std::tuple{&a_, ns_a_.get(), "a", "10.77.0.1", "10.231.1.2"},
        std::tuple{&b_, ns_b_.get(), "b", "10.77.0.2", "10.231.2.2"}}) {
    side->ns = ns;
    side->name = name;
    side->key = NewKey();
    side->mesh = mesh;
    side->relay_addr = StrCat(relay_ip, ":", relay_port);
    side->iface = StrCat("qr", ::getpid() % 100000, name, serial);
    testsupport::PeerProcess& dev = ns->Start(QV_WG_PATH, {side->iface});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (::access(SocketPath(side->iface).c_str(), F_OK) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << name << ": qv-wg did not open its configuration socket: " << dev.Output();
      ASSERT_FALSE(dev.Exited()) << name << ": qv-wg exited: " << dev.Output();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ns->Ip({"addr", "add", StrCat(mesh, "/32"), "dev", side->iface}).ok());
    ASSERT_TRUE(ns->Ip({"link", "set", side->iface, "up"}).ok());
  }
  ASSERT_TRUE(ns_a_->Ip({"route", "add", "10.77.0.2/32", "dev", a_.iface}).ok());
  ASSERT_TRUE(ns_b_->Ip({"route", "add", "10.77.0.1/32", "dev", b_.iface}).ok());

  // Connects both sides and gives each device the other's bridge endpoint; first is the full
  // text, later ones change only what moved.
  auto connect_and_configure = [&](bool first) {
    for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      net::AddrPort ep;
      ASSERT_TRUE(self->Connect(other->Public(), ep));
      wgengine::Config next{.PrivateKey = self->key, .ListenPort = kListenPort};
      next.Peers = {wgengine::Peer{other->Public(),
                                   {},
                                   {ep.String()},
                                   {net::IPPrefix::MustParse(StrCat(other->mesh, "/32"))},
                                   5}};
      ASSERT_TRUE(SetConfig(self->iface, first ? wgengine::UAPIConfig(next)
                                               : wgengine::UAPIConfigUpdate(self->cfg, next)));
      self->cfg = next;
    }
  };
  connect_and_configure(true);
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
  // endpoints in the devices.
  a_.Disconnect();
  b_.Disconnect();
  connect_and_configure(false);
  if (HasFatalFailure()) return;
  ping_both_ways("after reconnect");
}

}  // namespace
}  // namespace qv::magicsock
