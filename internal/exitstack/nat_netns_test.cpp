// Exit NAT for real: a client C whose default route leads into a WireGuard tunnel (wireguard-go)
// to the exit X (qv-wg), whose uplink en0 leads to an "internet" host I with a UDP echo. The NAT
// runs its tools through the stand-in in translate mode inside X, so forwarding and the pf rule
// set become X's own forwarding switch and nft table.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/exitstack/nat.h"
#include "internal/types/test_key.h"
#include "internal/wgengine/uapi.h"
#include "platform/base/bytes.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/net/udp.h"
#include "platform/proc/runner.h"
#include "test/support/netns.h"
#include "test/support/wg_socket.h"

#ifndef QV_WG_PATH
#error "QV_WG_PATH must name the qv-wg binary"
#endif

namespace qv::exitstack {
namespace {

using namespace std::chrono_literals;
using testsupport::Netns;
using types::Key;
using types::testing::NewKey;

constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";
constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr uint16_t kWgPort = 51820;
const net::AddrPort kEcho = net::AddrPort::MustParse("198.18.0.2:7007");

Key PublicOf(const Key& priv) {
  auto k = priv.Public();
  EXPECT_TRUE(k.ok());
  return k.value_or(Key());
}

// X's count of datagrams it dropped for want of a route to forward them (forwarding off).
Result<int64_t> InAddrErrors(Netns& ns) {
  QV_ASSIGN_OR_RETURN(std::string snmp, ns.Run("/bin/cat", {"/proc/net/snmp"}));
  std::istringstream lines(snmp);
  std::string names, values;
  while (std::getline(lines, names)) {
    if (!names.starts_with("Ip: ") || !std::getline(lines, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "InAddrErrors") return std::stoll(value);
    }
  }
  return Error::New("no Ip InAddrErrors in /proc/net/snmp");
}

struct Datagram {
  std::string data;
  net::AddrPort from;
};

Result<Datagram> Receive(net::UDPConn& conn, Duration limit) {
  Bytes buf(2048);
  auto ctx = WithTimeout(Background(), limit);
  QV_ASSIGN_OR_RETURN(auto r, conn.ReadFrom(ctx.ctx, buf));
  return Datagram{std::string(reinterpret_cast<const char*>(buf.data()), r.n), r.from};
}

class ExitNatNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {kWireguardGo, kPing, kNft, QV_WG_PATH}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    for (auto [ns, tag] :
         {std::pair{&c_, "natc"}, std::pair{&x_, "natx"}, std::pair{&i_, "nati"}}) {
      auto made = Netns::Create(tag);
      ASSERT_TRUE(made.ok()) << made.error().message();
      *ns = std::move(*made);
    }
    // The underlay of the tunnel, and X's uplink to I.
    ASSERT_TRUE(testsupport::Veth(*c_, "cx0", {"10.99.0.2/30"}, *x_, "xc0", {"10.99.0.1/30"}).ok());
    ASSERT_TRUE(
        testsupport::Veth(*x_, "en0", {"198.18.0.1/24"}, *i_, "ix0", {"198.18.0.2/24"}).ok());
    ASSERT_TRUE(x_->Ip({"route", "add", "default", "via", "198.18.0.2", "dev", "en0"}).ok());
    x_->Do([] { std::ofstream("/proc/sys/net/ipv4/ip_forward") << "0\n"; });

    // Interface names are per namespace, but the devices' sockets share /var/run/wireguard.
    const std::string tag = StrCat(::getpid() % 100000);
    tun_x_ = "qnx" + tag;
    tun_c_ = "qnc" + tag;
    PeerProcess* x_dev = &x_->Start(QV_WG_PATH, {tun_x_});
    PeerProcess* c_dev = &c_->Start(kWireguardGo, {"-f", tun_c_});
    ASSERT_TRUE(testsupport::WaitForWgSocket(tun_x_, *x_dev).ok());
    ASSERT_TRUE(testsupport::WaitForWgSocket(tun_c_, *c_dev).ok());

    const Key kx = NewKey(), kc = NewKey();
    wgengine::Config cx{.PrivateKey = kx, .ListenPort = kWgPort};
    cx.Peers = {{PublicOf(kc), Key(), {}, {net::IPPrefix::MustParse("100.64.0.2/32")}, 0}};
    wgengine::Config cc{.PrivateKey = kc, .ListenPort = kWgPort};
    cc.Peers = {{PublicOf(kx),
                 Key(),
                 {StrCat("10.99.0.1:", kWgPort)},
                 {net::IPPrefix::MustParse("0.0.0.0/0")},
                 0}};
    ASSERT_TRUE(testsupport::WgSet(tun_x_, wgengine::UAPIConfig(cx)));
    ASSERT_TRUE(testsupport::WgSet(tun_c_, wgengine::UAPIConfig(cc)));
    ASSERT_TRUE(x_->Ip({"addr", "add", "100.64.0.1/10", "dev", tun_x_}).ok());
    ASSERT_TRUE(x_->Ip({"link", "set", tun_x_, "up"}).ok());
    ASSERT_TRUE(c_->Ip({"addr", "add", "100.64.0.2/32", "dev", tun_c_}).ok());
    ASSERT_TRUE(c_->Ip({"link", "set", tun_c_, "up"}).ok());
    ASSERT_TRUE(c_->Ip({"route", "add", "default", "dev", tun_c_}).ok());

    folder_.SetMode("translate");
    x_->Do([&] { nat_ = New(log::Logger::Discard(), tools_); });
    i_->Do([&] {
      auto echo = net::ListenUDPAddr(kEcho);
      ASSERT_TRUE(echo.ok()) << echo.error().message();
      echo_ = std::move(*echo);
    });
  }

  void TearDown() override {
    for (const auto& t : {tun_x_, tun_c_}) {
      if (!t.empty()) std::filesystem::remove(testsupport::WgSocketPath(t));
    }
  }

  // A socket of C's on its tunnel address.
  std::unique_ptr<net::UDPConn> ClientSocket() {
    std::unique_ptr<net::UDPConn> conn;
    c_->Do([&] {
      auto made = net::ListenUDP("100.64.0.2:0");
      EXPECT_TRUE(made.ok()) << made.error().message();
      if (made.ok()) conn = std::move(*made);
    });
    return conn;
  }

  // C's datagram reaches I from X's uplink address, and I's echo finds its way back to C.
  void RoundTrip(const std::string& text) {
    auto client = ClientSocket();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WriteTo(Background(), AsBytes(text), kEcho).ok());
    auto got = Receive(*echo_, 10s);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->data, text);
    EXPECT_EQ(got->from.Addr().String(), "198.18.0.1");
    ASSERT_TRUE(echo_->WriteTo(Background(), AsBytes(got->data), got->from).ok());
    auto back = Receive(*client, 10s);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->data, text);
    EXPECT_EQ(back->from.String(), kEcho.String());
  }

  Error Enable() {
    Error e;
    x_->Do([&] { e = nat_->Enable("100.64.0.0/10", tun_x_); });
    return e;
  }

  using PeerProcess = testsupport::PeerProcess;
  std::unique_ptr<Netns> c_, x_, i_;
  std::string tun_x_, tun_c_;
  macos::testing::ToolFolder folder_;
  proc::RealRunner real_;
  proc::ToolRunner tools_{folder_.root(), real_};
  std::unique_ptr<NAT> nat_;
  std::unique_ptr<net::UDPConn> echo_;
};

TEST_F(ExitNatNetns, TranslatesTheMeshRangeOnlyOnceEnabled) {
  // The tunnel itself works: X answers on its own tunnel address.
  auto ping = c_->Run(kPing, {"-c", "1", "-w", "10", "100.64.0.1"}, 20s);
  ASSERT_TRUE(ping.ok()) << ping.error().message();

  // Before Enable X drops what C sends towards I (forwarding is off) and I sees nothing.
  auto dropped_before = InAddrErrors(*x_);
  ASSERT_TRUE(dropped_before.ok()) << dropped_before.error().message();
  {
    auto client = ClientSocket();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WriteTo(Background(), AsBytes(std::string("before")), kEcho).ok());
    Time limit = std::chrono::system_clock::now() + 10s;
    Result<int64_t> dropped = dropped_before;
    while (dropped.ok() && *dropped == *dropped_before &&
           std::chrono::system_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
      dropped = InAddrErrors(*x_);
    }
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
    ASSERT_GT(*dropped, *dropped_before) << "X never saw C's datagram";
    auto got = Receive(*echo_, 100ms);
    EXPECT_FALSE(got.ok()) << "I got \"" << got->data << "\" from " << got->from.String();
  }

  ASSERT_TRUE(Enable().ok());
  EXPECT_EQ(static_cast<darwinNAT*>(nat_.get())->uplink(), "en0");
  RoundTrip("after enable");

  // pf is already enabled now, so pfctl -e fails; the rule set is loaded all the same.
  folder_.ClearLog();
  ASSERT_TRUE(Enable().ok());
  std::vector<std::vector<std::string>> want = {
      {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1"},
      {"/sbin/route", "-n", "get", "default"},
      {"/sbin/pfctl", "-e"},
      {"/sbin/pfctl", "-f", "-"}};
  EXPECT_EQ(folder_.argvs(), want);
  auto calls = folder_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NE(calls[2].exit, 0);
  EXPECT_EQ(calls[3].exit, 0);
  RoundTrip("after a second enable");
}

// Disable leaves the rule set and forwarding in place.
TEST_F(ExitNatNetns, DisableLeavesTranslationInPlace) {
  ASSERT_TRUE(Enable().ok());
  folder_.ClearLog();
  x_->Do([&] { nat_->Disable(); });
  EXPECT_TRUE(folder_.Calls().empty());
  RoundTrip("after disable");
}

}  // namespace
}  // namespace qv::exitstack
