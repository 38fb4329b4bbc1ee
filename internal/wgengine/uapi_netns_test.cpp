// Our configuration texts written into independent WireGuard implementations (wireguard-go, and
// our own qv-wg) through the standard configuration socket, read back with the standard wg tool
// as an independent parser, and two devices set up only by our texts passing traffic. Every
// device runs inside a namespace the test made; the texts hold keys, so no failure message here
// ever shows a text or a key beyond its short form.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/wgengine/uapi.h"
#include "platform/base/bytes.h"
#include "test/support/netns.h"
#include "test/support/wg_socket.h"

#ifndef QV_WG_PATH
#error "QV_WG_PATH must name the qv-wg binary"
#endif

namespace qv::wgengine {
namespace {

using namespace std::chrono_literals;
using testsupport::Netns;
using testsupport::WgRequest;
using testsupport::WgSet;
using testsupport::WgSocketPath;

constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";
constexpr const char* kWg = "/usr/bin/wg";
constexpr const char* kPing = "/usr/bin/ping";
constexpr uint16_t kPort = 51820;

enum class Impl { kGo, kOurs };
std::string ImplName(Impl i) { return i == Impl::kGo ? "wireguard-go" : "qv-wg"; }

// One line of `wg show IF dump` for a peer, as wg prints it.
struct DumpPeer {
  std::string psk, endpoint, keepalive;
  std::set<std::string> allowed;
  bool operator==(const DumpPeer&) const = default;
};
struct Dump {
  std::string private_key;
  std::string listen_port;
  std::map<std::string, DumpPeer> peers;  // by public key (base64)
};

Result<Dump> ParseDump(const std::string& text) {
  Dump d;
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string x;
    while (std::getline(fields, x, '\t')) f.push_back(x);
    if (first) {
      if (f.size() != 4) return Error::New("dump: interface line has no 4 fields");
      d.private_key = f[0];
      d.listen_port = f[2];
      first = false;
      continue;
    }
    if (f.size() != 8) return Error::New("dump: peer line has no 8 fields");
    DumpPeer p{f[1], f[2], f[7], {}};
    if (f[3] != "(none)") {
      std::stringstream ips(f[3]);
      while (std::getline(ips, x, ',')) p.allowed.insert(x);
    }
    d.peers[f[0]] = p;
  }
  if (first) return Error::New("dump: empty");
  return d;
}

// What wg must show for a configuration; psk_kept names peers whose earlier preshared key the
// device keeps because our text never clears one.
Dump Expected(const Config& cfg, const std::map<Key, Key>& psk_kept = {}) {
  Dump d;
  d.private_key = cfg.PrivateKey.String();
  d.listen_port = std::to_string(cfg.ListenPort);
  for (const auto& p : cfg.Peers) {
    DumpPeer e;
    Key psk = p.PresharedKey;
    if (auto it = psk_kept.find(p.PublicKey); psk.IsZero() && it != psk_kept.end())
      psk = it->second;
    e.psk = psk.IsZero() ? "(none)" : psk.String();
    std::string ep;
    for (const auto& t : p.Endpoints) {
      if (net::ParseAddrPort(t).ok()) {
        ep = t;
        break;
      }
    }
    e.endpoint = ep.empty() ? "(none)" : ep;
    e.keepalive = p.Keepalive == 0 ? "off" : std::to_string(p.Keepalive);
    for (const auto& a : p.AllowedIPs) e.allowed.insert(a.String());
    d.peers[p.PublicKey.String()] = e;
  }
  return d;
}

// Compares two dumps, naming peers by the short form of their key and fields by name only.
void ExpectSameDump(const Dump& got, const Dump& want) {
  EXPECT_TRUE(got.private_key == want.private_key) << "private key differs";
  EXPECT_EQ(got.listen_port, want.listen_port);
  auto short_form = [](const std::string& b64) { return b64.substr(0, 8) + "…"; };
  for (const auto& [key, w] : want.peers) {
    auto it = got.peers.find(key);
    if (it == got.peers.end()) {
      ADD_FAILURE() << "peer " << short_form(key) << " missing";
      continue;
    }
    const DumpPeer& g = it->second;
    EXPECT_TRUE(g.psk == w.psk) << "peer " << short_form(key) << ": preshared key differs ("
                                << (g.psk == "(none)" ? "none" : "set") << " vs "
                                << (w.psk == "(none)" ? "none" : "set") << ")";
    EXPECT_EQ(g.endpoint, w.endpoint) << "peer " << short_form(key);
    EXPECT_EQ(g.keepalive, w.keepalive) << "peer " << short_form(key);
    EXPECT_EQ(g.allowed, w.allowed) << "peer " << short_form(key);
  }
  for (const auto& [key, g] : got.peers) {
    if (!want.peers.contains(key)) ADD_FAILURE() << "unexpected peer " << short_form(key);
  }
}

Key NewKey() {
  auto k = types::GenerateKey();
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : Key();
}
Key PublicOf(const Key& priv) {
  auto k = priv.Public();
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : Key();
}

std::vector<net::IPPrefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<net::IPPrefix> out;
  for (const char* t : texts) out.push_back(net::IPPrefix::MustParse(t));
  return out;
}

std::atomic<int> g_serial{0};

// A device of one implementation in a namespace of its own; gone with the object.
class Device {
 public:
  Device(Netns& ns, Impl impl) : ns_(ns), impl_(impl) {
    iface_ = StrCat("qu", ::getpid() % 100000, "x", g_serial.fetch_add(1));
    std::string program = impl == Impl::kGo ? kWireguardGo : QV_WG_PATH;
    std::vector<std::string> args = impl == Impl::kGo ? std::vector<std::string>{"-f", iface_}
                                                      : std::vector<std::string>{iface_};
    proc_ = &ns_.Start(program, args);
    if (Error e = testsupport::WaitForWgSocket(iface_, *proc_); !e.ok()) {
      ADD_FAILURE() << ImplName(impl) << " " << e.message();
      return;
    }
    ready_ = true;
  }
  ~Device() { std::filesystem::remove(WgSocketPath(iface_)); }

  bool ready() const { return ready_; }
  const std::string& iface() const { return iface_; }

  Result<Dump> WgDump() {
    auto out = ns_.Run(kWg, {"show", iface_, "dump"});
    if (!out.ok()) return Error::New("wg show failed");  // its text could hold keys
    return ParseDump(*out);
  }

 private:
  Netns& ns_;
  Impl impl_;
  std::string iface_;
  testsupport::PeerProcess* proc_ = nullptr;
  bool ready_ = false;
};

class UapiNetnsTest : public testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {kWireguardGo, kWg, kPing, QV_WG_PATH}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
  }
};

// The replace text, then the incremental one, leave exactly the peers they describe.
TEST_P(UapiNetnsTest, DeviceHoldsExactlyWhatOurTextsSay) {
  auto ns = Netns::Create("uapi");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  Device dev(**ns, GetParam());
  ASSERT_TRUE(dev.ready());

  const Key psk1 = NewKey(), psk2 = NewKey();
  std::vector<Key> pubs;
  for (int i = 0; i < 5; ++i) pubs.push_back(PublicOf(NewKey()));
  Config first{.PrivateKey = NewKey(), .ListenPort = 41641};
  first.Peers = {
      Peer{pubs[0], psk1, {"192.0.2.1:41641"}, Prefixes({"100.64.0.1/32", "10.1.0.0/16"}), 5},
      Peer{pubs[1], Key(), {"peer.example:1", "[2001:db8::2]:51820"}, Prefixes({"fd7a::2/128"}), 0},
      Peer{pubs[2], psk2, {}, Prefixes({"0.0.0.0/0", "::/0"}), 25},
      Peer{pubs[3], Key(), {"only.example:1"}, {}, 5},
  };
  ASSERT_TRUE(WgSet(dev.iface(), UAPIConfig(first)));
  auto dump = dev.WgDump();
  ASSERT_TRUE(dump.ok()) << dump.error().message();
  ExpectSameDump(*dump, Expected(first));

  // Peer 3 goes, peer 4 comes, peer 0 changes everything, peer 2 drops its preshared key.
  Config next = first;
  next.ListenPort = 41642;
  next.Peers = {
      Peer{pubs[4], psk1, {"198.51.100.4:4"}, Prefixes({"100.64.0.4/32"}), 5},
      Peer{pubs[0], psk2, {"192.0.2.9:9"}, Prefixes({"100.64.0.9/32"}), 7},
      Peer{pubs[1], Key(), {"[2001:db8::2]:51820"}, Prefixes({"fd7a::2/128"}), 0},
      Peer{pubs[2], Key(), {}, Prefixes({"0.0.0.0/0"}), 25},
  };
  ASSERT_TRUE(WgSet(dev.iface(), UAPIConfigUpdate(first, next)));
  dump = dev.WgDump();
  ASSERT_TRUE(dump.ok()) << dump.error().message();
  // The text never tells the device to clear a preshared key, so peer 2 keeps its old one and
  // cannot complete a handshake without it: the change fails closed.
  ExpectSameDump(*dump, Expected(next, {{pubs[2], psk2}}));

  // The statistics text of the same device, read by our parser.
  auto stats_text = WgRequest(dev.iface(), "get=1\n\n");
  ASSERT_TRUE(stats_text.ok()) << stats_text.error().message();
  PeerStatMap stats = parseUAPIPeerStats(*stats_text);
  EXPECT_EQ(stats.size(), next.Peers.size());
  EXPECT_EQ(stats[pubs[4]].Endpoint, net::AddrPort::MustParse("198.51.100.4:4"));
  EXPECT_EQ(stats[pubs[1]].Endpoint, net::AddrPort::MustParse("[2001:db8::2]:51820"));
  EXPECT_FALSE(stats[pubs[2]].Endpoint.IsValid());
  for (const auto& [k, s] : stats) {
    EXPECT_TRUE(s.LatestHandshake == Time{}) << k.ShortString();
    EXPECT_EQ(s.RxBytes, 0) << k.ShortString();
  }
}

INSTANTIATE_TEST_SUITE_P(Impls, UapiNetnsTest, testing::Values(Impl::kGo, Impl::kOurs),
                         [](const auto& info) {
                           return info.param == Impl::kGo ? "WireguardGo" : "QvWg";
                         });

// Two wireguard-go devices configured only through our replace texts reach each other, and our
// statistics parser sees the handshake, traffic both ways and the veth address of the other.
TEST(UapiNetns, TwoDevicesSetUpByOurTextsPingEachOther) {
  std::string why = testsupport::NetnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {kWireguardGo, kPing}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  auto a = Netns::Create("wga");
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = Netns::Create("wgb");
  ASSERT_TRUE(b.ok()) << b.error().message();
  std::string va = StrCat("qva", ::getpid() % 100000, "x", g_serial.load());
  std::string vb = StrCat("qvb", ::getpid() % 100000, "x", g_serial.load());
  ASSERT_TRUE(testsupport::Veth(**a, va, {"192.168.242.1/24"}, **b, vb, {"192.168.242.2/24"}).ok());

  Device da(**a, Impl::kGo), db(**b, Impl::kGo);
  ASSERT_TRUE(da.ready() && db.ready());
  const Key ka = NewKey(), kb = NewKey(), psk = NewKey();
  Config ca{.PrivateKey = ka, .ListenPort = kPort};
  ca.Peers = {
      Peer{PublicOf(kb), psk, {StrCat("192.168.242.2:", kPort)}, Prefixes({"10.78.0.2/32"}), 5}};
  Config cb{.PrivateKey = kb, .ListenPort = kPort};
  cb.Peers = {
      Peer{PublicOf(ka), psk, {StrCat("192.168.242.1:", kPort)}, Prefixes({"10.78.0.1/32"}), 5}};
  ASSERT_TRUE(WgSet(da.iface(), UAPIConfig(ca)));
  ASSERT_TRUE(WgSet(db.iface(), UAPIConfig(cb)));
  for (auto [ns, dev, ip] :
       {std::tuple{a->get(), &da, "10.78.0.1/24"}, std::tuple{b->get(), &db, "10.78.0.2/24"}}) {
    ASSERT_TRUE(ns->Ip({"addr", "add", ip, "dev", dev->iface()}).ok());
    ASSERT_TRUE(ns->Ip({"link", "set", dev->iface(), "up"}).ok());
  }
  Time before = std::chrono::system_clock::now();
  auto ping = (*a)->Run(kPing, {"-c", "3", "-i", "0.2", "-W", "3", "10.78.0.2"}, 20s);
  ASSERT_TRUE(ping.ok()) << ping.error().message();

  for (auto [dev, peer, other] : {std::tuple{&da, PublicOf(kb), "192.168.242.2"},
                                  std::tuple{&db, PublicOf(ka), "192.168.242.1"}}) {
    auto text = WgRequest(dev->iface(), "get=1\n\n");
    ASSERT_TRUE(text.ok()) << text.error().message();
    PeerStatMap stats = parseUAPIPeerStats(*text);
    ASSERT_EQ(stats.size(), 1u);
    ASSERT_TRUE(stats.contains(peer));
    const PeerStat& s = stats[peer];
    EXPECT_EQ(s.Endpoint, net::AddrPort(net::IPAddr::MustParse(other), kPort));
    // The handshake happened during this test (the device's clock has whole seconds).
    EXPECT_GE(s.LatestHandshake, before - 1s);
    EXPECT_LE(s.LatestHandshake, std::chrono::system_clock::now() + 1s);
    EXPECT_GT(s.RxBytes, 0);
    EXPECT_GT(s.TxBytes, 0);
  }
}

}  // namespace
}  // namespace qv::wgengine
