// The engine's lifecycle over an in-memory tunnel and network, host tools answered by a fake
// runner, and a second in-process device as its peer: states and their error texts, recoveries,
// the replace form after a failed reconfigure, and reads that race teardowns. Then the
// interface's addresses following the configuration, through the tool stand-ins in record mode.
#include "internal/wgengine/real_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/base/bytes.h"
#include "platform/base/encoding.h"
#include "platform/macos/route_layout.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/wireguard/memory_bind.h"
#include "platform/wireguard/memory_tun.h"

namespace qv::wgengine {
namespace {

using net::AddrPort;
using net::IPPrefix;

// A tunnel that tells the test when it was closed.
class WatchedTun final : public wireguard::Tun {
 public:
  // The closed flag is shared so the test can still read it after the engine has destroyed the
  // tunnel; everything but Close goes straight to the in-memory tunnel.
  WatchedTun(std::string name, std::shared_ptr<std::atomic<bool>> closed)
      : inner_(std::move(name)), closed_(std::move(closed)) {}
  Result<size_t> Read(std::span<const MutableByteView> bufs, std::span<size_t> sizes) override {
    return inner_.Read(bufs, sizes);
  }
  Error Write(std::span<const ByteView> packets) override { return inner_.Write(packets); }
  std::string Name() const override { return inner_.Name(); }
  uint32_t Mtu() const override { return inner_.Mtu(); }
  size_t BatchSize() const override { return inner_.BatchSize(); }
  // The flag is set before the inner tunnel closes, so it reads true even when the inner Close
  // returns an error.
  Error Close() override {
    closed_->store(true);
    return inner_.Close();
  }

 private:
  wireguard::MemoryTun inner_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// The engine and its in-process peer are two hosts on the same in-memory network; every engine
// bind is made at kEngineAddr.
const net::IPAddr kEngineAddr = net::IPAddr::MustParse("10.0.0.1");
const net::IPAddr kPeerAddr = net::IPAddr::MustParse("10.0.0.2");
// The engine listens on 51820 and the peer on 51821, which is the endpoint WithPeer points at.
constexpr uint16_t kEnginePort = 51820;
constexpr uint16_t kPeerPort = 51821;

// Returns by value so it can initialise fields; that is why it uses EXPECT, because ASSERT_* only
// works in functions returning void.
Key MustKey() {
  auto k = types::GenerateKey();
  EXPECT_TRUE(k.ok());
  return *k;
}
Key PublicKeyOf(const Key& k) { return *k.Public(); }

class RealEngineTest : public ::testing::Test {
 protected:
  // Tests run against a fake host and in-memory tunnels, so nothing here needs privileges.
  void SetUp() override {
    // A catch-all answer: every host command succeeds with no output unless a test scripts a
    // specific one, as FailIfconfigUp and the route failure below do.
    runner_.ScriptIf([](const std::vector<std::string>&) { return true; }, {});
    EngineOptions o;
    // A failing tun_error_ is returned before the counter moves, so a failed creation uses no
    // name. Trace: utun0 (Up), utun1 (network recovery), utun2 (data-plane recovery), a failure,
    // then utun3. closed_[i] is always the flag of utunI.
    o.tun_factory = [this]() -> Result<std::unique_ptr<wireguard::Tun>> {
      if (!tun_error_.ok()) return tun_error_;
      auto closed = std::make_shared<std::atomic<bool>>(false);
      closed_.push_back(closed);
      return std::unique_ptr<wireguard::Tun>(
          std::make_unique<WatchedTun>(StrCat("utun", tuns_made_++), closed));
    };
    // Each rebuild gets a fresh bind at the same in-memory address, so the peer's view of the
    // engine's endpoint stays the same.
    o.bind_factory = [this] {
      return std::unique_ptr<wireguard::Bind>(
          std::make_unique<wireguard::SharedBind>(net_->NewBind(kEngineAddr)));
    };
    engine_ =
        New(std::make_shared<log::Logger>(sink_, log::Options{log::Level::kDebug, nullptr, {}}),
            runner_, std::move(o));
  }
  // The engine is destroyed before the peer closes. Every log line is then checked for the field
  // name and the hex form of the engine's private key.
  void TearDown() override {
    engine_.reset();
    if (peer_) peer_->Close();
    for (const auto& line : sink_->Lines()) {
      EXPECT_EQ(line.find("private_key"), std::string::npos) << line;
      EXPECT_EQ(line.find(HexEncode(private_.bytes())), std::string::npos) << line;
    }
  }

  // Starts the in-process peer that knows the engine's key.
  void StartPeer() {
    auto dev = wireguard::Device::New(std::make_unique<wireguard::MemoryTun>("peer0"),
                                      net_->NewBind(kPeerAddr));
    ASSERT_TRUE(dev.ok());
    peer_ = std::move(*dev);
    ASSERT_TRUE(peer_->Up().ok());
    // No endpoint is given for the engine, so the peer can only answer; the handshake has to start
    // from the engine, which knows the peer's endpoint.
    ASSERT_TRUE(peer_
                    ->IpcSet(StrCat("private_key=", HexEncode(peer_private_.bytes()),
                                    "\nlisten_port=", kPeerPort,
                                    "\npublic_key=", HexEncode(PublicKeyOf(private_).bytes()),
                                    "\nallowed_ip=10.77.0.1/32\n"))
                    .ok());
  }
  // One endpoint, one allowed prefix and a 5 second keepalive; tests add more prefixes when they
  // need them.
  Peer PeerEntry(const Key& pub, std::string endpoint, std::string prefix) {
    Peer p;
    p.PublicKey = pub;
    p.Endpoints = {std::move(endpoint)};
    p.AllowedIPs = {IPPrefix::MustParse(prefix)};
    p.Keepalive = 5;
    return p;
  }
  Config Cfg(std::vector<Peer> peers) {
    Config c;
    c.PrivateKey = private_;
    c.ListenPort = kEnginePort;
    c.Addresses = {IPPrefix::MustParse("10.77.0.1/32")};
    c.Peers = std::move(peers);
    return c;
  }
  Config WithPeer() {
    return Cfg({PeerEntry(PublicKeyOf(peer_private_), StrCat(kPeerAddr.String(), ":", kPeerPort),
                          "10.77.0.2/32")});
  }
  // Sorted so comparisons with expected vectors do not depend on the stats map's order. A failed
  // PeerStats records a test failure and yields an empty list.
  std::vector<Key> StatKeys() {
    auto s = engine_->PeerStats();
    EXPECT_TRUE(s.ok()) << s.error().message();
    std::vector<Key> out;
    if (s.ok()) {
      for (const auto& [k, v] : *s) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits (real time, bounded) for a handshake with the peer.
  bool Handshaken() {
    // Polls up to 500 times, 10 ms apart, which is about five seconds. A handshake counts once the
    // peer's LatestHandshake differs from the zero Time.
    for (int i = 0; i < 500; ++i) {
      auto s = engine_->PeerStats();
      if (s.ok()) {
        auto it = s->find(PublicKeyOf(peer_private_));
        if (it != s->end() && it->second.LatestHandshake != Time{}) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Counts lines, not occurrences: a line holding the text twice still adds one.
  size_t LinesWith(std::string_view text) {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Makes "ifconfig <iface> up" exit with status 1 and output "no", so applying a configuration on
  // that interface fails.
  void FailIfconfigUp(const std::string& iface) {
    runner_.Script({std::string(kIfconfigPath), iface, "up"}, {.exit_code = 1, .output = "no"});
  }

  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  proc::FakeRunner runner_;
  std::shared_ptr<wireguard::MemoryNetwork> net_ = wireguard::MemoryNetwork::New();
  // Ok by default. Set it to make the next tunnel creation fail, and reset it afterwards.
  Error tun_error_;
  int tuns_made_ = 0;
  // One flag per tunnel created, indexed by creation order.
  std::vector<std::shared_ptr<std::atomic<bool>>> closed_;
  std::unique_ptr<RealEngine> engine_;
  std::unique_ptr<wireguard::Device> peer_;
  Key private_ = MustKey();
  Key peer_private_ = MustKey();
};

// The daemon reaches every optional behaviour of the real engine through this list.
TEST_F(RealEngineTest, ListsEveryCapability) {
  // Each capability must be the engine itself seen through that interface, not a separate object.
  Engine& e = *engine_;
  const EngineCapabilities c = e.Capabilities();
  RealEngine* self = engine_.get();
  EXPECT_EQ(c.PublicEndpoint, static_cast<PublicEndpointDiscoverer*>(self));
  EXPECT_EQ(c.Prober, static_cast<EndpointProber*>(self));
  EXPECT_EQ(c.Preparer, static_cast<EndpointDiscoveryPreparer*>(self));
  EXPECT_EQ(c.PeerStats, static_cast<PeerStatsReporter*>(self));
  EXPECT_EQ(c.NetworkRecovery, static_cast<NetworkPathRecoverer*>(self));
  EXPECT_EQ(c.ExitHandshakeGate, static_cast<ExitHandshakeGater*>(self));
  EXPECT_EQ(c.InterfaceName, static_cast<InterfaceNamer*>(self));
  EXPECT_EQ(c.DataPlaneRecovery, static_cast<DataPlaneRecoverer*>(self));
}

TEST_F(RealEngineTest, EveryStateAnswersAsItShould) {
  Context ctx;
  const AddrPort somewhere = AddrPort::MustParse("192.0.2.1:3478");
  // Run in every state that has no device. Each call must fail with its own text, and Down must
  // still succeed.
  auto expect_no_device = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(engine_->Reconfigure(WithPeer()).message(), "wgengine: interface is not up");
    EXPECT_EQ(engine_->PrepareEndpointDiscovery(WithPeer()).message(),
              "wgengine: macOS device is not up");
    EXPECT_EQ(engine_->DiscoverPublicEndpoint(ctx, "192.0.2.1:3478").error().message(),
              "wgengine: socket STUN is unavailable");
    EXPECT_EQ(engine_->ProbeEndpoint(ctx, somewhere).message(),
              "wgengine: endpoint probing is unavailable");
    EXPECT_TRUE(engine_->Down().ok()) << "down on a down engine does nothing";
  };

  // Never up.
  expect_no_device("never up");
  EXPECT_EQ(engine_->InterfaceName(), "");
  EXPECT_TRUE(StatKeys().empty());
  EXPECT_TRUE(engine_->RequiresExitHandshake());
  EXPECT_TRUE(engine_->DataPlaneRecoveryEnabled());

  // A failed Up changes nothing.
  tun_error_ = Error::New("no tun");
  // The factory's error comes back wrapped, and no name is kept.
  EXPECT_EQ(engine_->Up().message(), "wgengine: create utun: no tun");
  EXPECT_EQ(engine_->InterfaceName(), "");
  tun_error_ = Error();

  ASSERT_TRUE(engine_->Up().ok());
  // Up is idempotent: the second call makes no device and logs nothing again.
  ASSERT_TRUE(engine_->Up().ok());
  EXPECT_EQ(tuns_made_, 1) << "a second Up makes no second device";
  EXPECT_EQ(engine_->InterfaceName(), "utun0");
  EXPECT_EQ(LinesWith("msg=\"wg: created in-process utun\" iface=utun0 mtu=1280"), 1u);
  EXPECT_EQ(LinesWith("msg=\"wg: interface up\" iface=utun0"), 1u);

  // Preparing binds the port and keeps the stored configuration at zero.
  ASSERT_TRUE(engine_->PrepareEndpointDiscovery(WithPeer()).ok());
  EXPECT_TRUE(engine_->Peers().empty());
  EXPECT_TRUE(StatKeys().empty()) << "no peer was written";
  EXPECT_TRUE(runner_.argvs().empty()) << "no host command";

  StartPeer();
  ASSERT_TRUE(engine_->Reconfigure(WithPeer()).ok());
  EXPECT_EQ(engine_->Peers(), std::vector<Key>{PublicKeyOf(peer_private_)});
  EXPECT_EQ(LinesWith("msg=\"wg: reconfigured\" peers=1"), 1u);
  ASSERT_TRUE(Handshaken());
  auto stats = engine_->PeerStats();
  ASSERT_TRUE(stats.ok());
  const PeerStat& st = stats->at(PublicKeyOf(peer_private_));
  EXPECT_EQ(st.Endpoint, AddrPort(kPeerAddr, kPeerPort));
  EXPECT_GT(st.RxBytes, 0);
  EXPECT_GT(st.TxBytes, 0);
  // The first two host commands are the address alias (the address given as both local and
  // destination) and then bringing the interface up.
  auto argvs = runner_.argvs();
  ASSERT_GE(argvs.size(), 2u);
  EXPECT_EQ(argvs[0], (std::vector<std::string>{std::string(kIfconfigPath), "utun0", "inet",
                                                "10.77.0.1", "10.77.0.1", "alias"}));
  EXPECT_EQ(argvs[1], (std::vector<std::string>{std::string(kIfconfigPath), "utun0", "up"}));

  // A healthy interface is left alone by the data-plane recovery.
  size_t lines = sink_->Lines().size();
  // A healthy interface produces no log line and no new tunnel.
  ASSERT_TRUE(engine_->RecoverDataPlane().ok());
  EXPECT_EQ(sink_->Lines().size(), lines);
  EXPECT_EQ(tuns_made_, 1);

  // The network-path recovery always rebuilds, under a new unit, with the same peers.
  ASSERT_TRUE(engine_->RecoverNetworkPath().ok());
  EXPECT_TRUE(closed_[0]->load()) << "the old tunnel is closed";
  EXPECT_EQ(engine_->InterfaceName(), "utun1");
  EXPECT_EQ(LinesWith("msg=\"wg: rebuilding macOS data plane\" iface=utun0 networkPathReset=true"),
            1u);
  EXPECT_EQ(LinesWith("msg=\"wg: macOS data plane recovered\" oldIface=utun0 iface=utun1 peers=1"),
            1u);
  EXPECT_EQ(StatKeys(), std::vector<Key>{PublicKeyOf(peer_private_)});

  // Down keeps the name and the configuration; statistics are refused.
  ASSERT_TRUE(engine_->Down().ok());
  EXPECT_TRUE(closed_[1]->load());
  EXPECT_EQ(engine_->InterfaceName(), "utun1");
  EXPECT_EQ(LinesWith("msg=\"wg: interface down\" iface=utun1"), 1u);
  EXPECT_EQ(engine_->PeerStats().error().message(), "wgengine: interface is not up");
  EXPECT_EQ(engine_->Peers().size(), 1u);
  expect_no_device("after Down");

  // A recovery of a down engine builds a device and applies the stored configuration.
  ASSERT_TRUE(engine_->RecoverDataPlane().ok());
  EXPECT_EQ(engine_->InterfaceName(), "utun2");
  EXPECT_EQ(StatKeys(), std::vector<Key>{PublicKeyOf(peer_private_)});

  // A recovery that cannot make the device leaves the engine down with no name.
  tun_error_ = Error::New("no tun");
  // The creation error is nested under the recovery's own prefix.
  EXPECT_EQ(engine_->RecoverNetworkPath().message(),
            "wgengine: recover interface: wgengine: create utun: no tun");
  EXPECT_EQ(engine_->InterfaceName(), "");
  // StatKeys expects success: with no name, PeerStats reports an empty map rather than an error.
  EXPECT_TRUE(StatKeys().empty()) << "no name: no peers and no error";
  expect_no_device("after a failed recovery");
  tun_error_ = Error();

  // A recovery whose configuration fails closes the device it made.
  FailIfconfigUp("utun3");
  Error err = engine_->RecoverNetworkPath();
  EXPECT_TRUE(err.message().starts_with("wgengine: recover configuration: ")) << err.message();
  EXPECT_TRUE(closed_[3]->load()) << "the new tunnel is closed";
  EXPECT_EQ(engine_->InterfaceName(), "");
  expect_no_device("after a failed recovery configuration");

  // Up and Reconfigure start again from there.
  ASSERT_TRUE(engine_->Up().ok());
  ASSERT_TRUE(engine_->Reconfigure(WithPeer()).ok());
  EXPECT_EQ(engine_->InterfaceName(), "utun4");
}

TEST_F(RealEngineTest, FailedReconfigureLeavesNoStalePeer) {
  ASSERT_TRUE(engine_->Up().ok());
  const Key a = PublicKeyOf(MustKey()), b = PublicKeyOf(MustKey());
  Config first = Cfg({PeerEntry(a, "10.0.0.5:1", "10.77.0.5/32")});
  ASSERT_TRUE(engine_->Reconfigure(first).ok());

  // The device takes both peers, then the new peer's route fails (once).
  std::vector<std::string> add_b = {std::string(kRoutePath)};
  for (std::string& arg :
       darwinRouteOnInterfaceArgs("add", IPPrefix::MustParse("10.77.0.6/32"), "utun0")) {
    add_b.push_back(std::move(arg));
  }
  runner_.Script(add_b, {.exit_code = 1, .output = "no"});
  runner_.Script(add_b, {});
  Config both = first;
  both.Peers.push_back(PeerEntry(b, "10.0.0.6:1", "10.77.0.6/32"));
  Error err = engine_->Reconfigure(both);
  // The error names the prefix and repeats the route arguments and output.
  EXPECT_EQ(err.message(),
            "wgengine: install tunnel route 10.77.0.6/32: route [-n add -net 10.77.0.6/32 "
            "-interface utun0]: exit status 1: no");
  EXPECT_EQ(engine_->Peers(), std::vector<Key>{a}) << "the previous configuration stays";
  // The device already holds b, but the stored configuration is still the previous one.
  EXPECT_EQ(StatKeys().size(), 2u) << "what the device took is not undone";

  // The next configuration, the previous one again, must not keep the failed attempt's peer.
  ASSERT_TRUE(engine_->Reconfigure(first).ok());
  EXPECT_EQ(StatKeys(), std::vector<Key>{a});
  // Once a configuration went through, updates are incremental again: a changed endpoint keeps
  // the peer and the other configured peer.
  Config moved = both;
  moved.Peers[0].Endpoints = {"10.0.0.9:1"};
  // both goes through first; then only peer a's endpoint changes, and both peers stay on the
  // device.
  ASSERT_TRUE(engine_->Reconfigure(both).ok());
  ASSERT_TRUE(engine_->Reconfigure(moved).ok());
  auto keys = StatKeys();
  EXPECT_EQ(keys.size(), 2u);
  auto stats = engine_->PeerStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->at(a).Endpoint, AddrPort::MustParse("10.0.0.9:1"));
  const std::vector<std::string> up = {std::string(kIfconfigPath), "utun0", "up"};
  const auto argvs = runner_.argvs();
  // Across all four reconfigures, the interface is brought up only once.
  EXPECT_EQ(std::count(argvs.begin(), argvs.end(), up), 1) << "the interface is brought up once";
}

// A map applied again, as after its peers' sessions were published, changes the device only:
// every route, pin and address is in place, so no tool runs at all.
TEST_F(RealEngineTest, SameMapAppliedAgainRunsNoTool) {
  ASSERT_TRUE(engine_->Up().ok());
  Peer exit = PeerEntry(PublicKeyOf(MustKey()), "192.0.2.10:41641", "10.77.0.2/32");
  exit.AllowedIPs.push_back(IPPrefix::MustParse("0.0.0.0/0"));
  Config cfg = Cfg({exit, PeerEntry(PublicKeyOf(MustKey()), "192.0.2.20:41641", "10.77.0.3/32"),
                    PeerEntry(PublicKeyOf(MustKey()), "192.0.2.21:41641", "10.77.0.4/32")});
  // Kill switch, a physical endpoint and a direct route give the first application a route plan to
  // install.
  cfg.KillSwitch = true;
  cfg.PhysicalEndpoints = {net::IPAddr::MustParse("198.51.100.7")};
  cfg.DirectRoutes = {IPPrefix::MustParse("203.0.113.0/24")};
  for (const char* to : {"1.1.1.1", "198.51.100.7", "192.0.2.10"}) {
    runner_.Script({std::string(kRoutePath), "-n", "get", to},
                   {.output = macos::FormatRouteGet({.route_to = to,
                                                     .destination = "default",
                                                     .mask = "default",
                                                     .gateway = "192.168.50.1",
                                                     .interface = "en0",
                                                     .flags = "UP,GATEWAY,DONE,STATIC"})});
  }
  ASSERT_TRUE(engine_->Reconfigure(cfg).ok());
  const auto first = runner_.argvs();
  auto routes = [](const std::vector<std::vector<std::string>>& argvs) {
    return std::count_if(argvs.begin(), argvs.end(),
                         [](const auto& a) { return a.at(0) == kRoutePath; });
  };
  // More than seven route commands must run on the first application, so the empty lists below are
  // meaningful.
  ASSERT_GT(routes(first), 7) << "the first application installs the plan";

  // keyed adds a preshared key to every peer; moved also changes the endpoint of the third peer,
  // which is not the exit.
  Config keyed = cfg;
  for (auto& p : keyed.Peers) p.PresharedKey = PublicKeyOf(MustKey());
  Config moved = keyed;
  moved.Peers[2].Endpoints = {"192.0.2.99:41641"};
  // The cases hold references; cfg, keyed and moved outlive the loop.
  const struct {
    const char* name;
    const Config& cfg;
  } cases[] = {
      {"the same map", cfg}, {"with its sessions' keys", keyed}, {"a plain peer moved", moved}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls are cleared first, so only this Reconfigure's commands are compared, and there must be
    // none.
    runner_.ClearCalls();
    ASSERT_TRUE(engine_->Reconfigure(c.cfg).ok());
    EXPECT_EQ(runner_.argvs(), std::vector<std::vector<std::string>>{});
  }
}
TEST_F(RealEngineTest, ReadsRacingTeardownsFailOrAnswer) {
  ASSERT_TRUE(engine_->Up().ok());
  ASSERT_TRUE(engine_->Reconfigure(WithPeer()).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // Each reader uses an already-cancelled context, so discovery and probing return at once. Each
    // reader also reads the name on every pass while teardowns run.
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        auto cancel = WithCancel(Context());
        cancel.cancel();
        switch (i) {
          case 0:
            (void)engine_->PeerStats();
            break;
          case 1:
            (void)engine_->DiscoverPublicEndpoint(cancel.ctx, "192.0.2.1:3478");
            break;
          default:
            (void)engine_->ProbeEndpoint(cancel.ctx, AddrPort::MustParse("10.0.0.2:51821"));
        }
        (void)engine_->InterfaceName();
      }
    });
  }
  // 21 rounds cycle network recovery, Down and data-plane recovery. Round 20 is 20 % 3 = 2, so the
  // last step is a data-plane recovery and the engine ends up.
  for (int round = 0; round < 21; ++round) {
    switch (round % 3) {
      case 0:
        EXPECT_TRUE(engine_->RecoverNetworkPath().ok());
        break;
      case 1:
        EXPECT_TRUE(engine_->Down().ok());
        break;
      default:
        EXPECT_TRUE(engine_->RecoverDataPlane().ok());
    }
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  // After the last recovery, the device holds exactly the stored peer.
  EXPECT_EQ(StatKeys(), std::vector<Key>{PublicKeyOf(peer_private_)});
}

// An engine whose host commands reach the stand-ins in record mode, which refuse every form a
// Mac's tools would not take; the interface's addresses are what is looked at.
class EngineAddresses {
 public:
  using V = std::vector<std::string>;

  // Rules for particular calls come first: the first rule that fits answers.
  explicit EngineAddresses(const std::vector<macos::testing::Rule>& rules = {}) {
    // Test rules are added before the catch-alls so they are matched first.
    for (const auto& r : rules) folder_.Add(r);
    // Everything else succeeds; the route plan's look-up finds no path.
    folder_.Add({.argv = {"/sbin/route"}, .prefix = true});
    folder_.Add({.argv = {"/sbin/ifconfig"}, .prefix = true});
    EngineOptions o;
    o.tun_factory = [this]() -> Result<std::unique_ptr<wireguard::Tun>> {
      return std::unique_ptr<wireguard::Tun>(
          std::make_unique<wireguard::MemoryTun>(StrCat("utun", tuns_++)));
    };
    o.bind_factory = [this] {
      return std::unique_ptr<wireguard::Bind>(
          std::make_unique<wireguard::SharedBind>(net_->NewBind(kEngineAddr)));
    };
    engine_ =
        New(std::make_shared<log::Logger>(sink_, log::Options{log::Level::kDebug, nullptr, {}}),
            tools_, std::move(o));
    // A constructor cannot use ASSERT, so a failed Up is only recorded.
    EXPECT_TRUE(engine_->Up().ok());
  }

  // A configuration with addresses only and no peers, so the interface addresses are all that
  // changes.
  Error Apply(const V& prefixes) {
    Config c;
    c.PrivateKey = key_;
    c.ListenPort = kEnginePort;
    for (const auto& p : prefixes) c.Addresses.push_back(IPPrefix::MustParse(p));
    return engine_->Reconfigure(c);
  }
  // The address commands since the last call (bringing the interface up left out).
  std::vector<V> Taken() {
    std::vector<V> all = folder_.argvs(), out;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i][0] == kIfconfigPath && all[i].size() > 3) out.push_back(all[i]);
    }
    seen_ = all.size();
    return out;
  }
  // The addresses the engine considers its own, in its order, as strings.
  std::vector<std::string> Assigned() {
    std::vector<std::string> out;
    for (const auto& a : engine_->assignedForTest()) out.push_back(a.String());
    return out;
  }
  size_t LinesWith(std::string_view text) {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  RealEngine& engine() { return *engine_; }

 private:
  macos::testing::ToolFolder folder_;
  proc::RealRunner real_;
  proc::ToolRunner tools_{folder_.root(), real_};
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  std::shared_ptr<wireguard::MemoryNetwork> net_ = wireguard::MemoryNetwork::New();
  Key key_ = MustKey();
  int tuns_ = 0;
  size_t seen_ = 0;
  std::unique_ptr<RealEngine> engine_;
};

using V = std::vector<std::string>;
V IfconfigArgs(V args) {
  args.insert(args.begin(), std::string(kIfconfigPath));
  return args;
}
// Add4 gives the IPv4 address as both ends of the alias. Add6 uses prefixlen 128. The deletes only
// name utun0.
V Add4(const std::string& a, const std::string& iface = "utun0") {
  return IfconfigArgs({iface, "inet", a, a, "alias"});
}
V Add6(const std::string& a, const std::string& iface = "utun0") {
  return IfconfigArgs({iface, "inet6", a, "prefixlen", "128", "alias"});
}
V Del4(const std::string& a) { return IfconfigArgs({"utun0", "inet", a, "-alias"}); }
V Del6(const std::string& a) { return IfconfigArgs({"utun0", "inet6", a, "-alias"}); }

// An address another node may own by now is no longer answered here; what stays is not touched.
TEST(EngineAddressesTest, TakenAwayAddressesGoAndTheRestStays) {
  struct Case {
    const char* name;
    V before, after;
    std::vector<V> want;  // the address commands of the second configuration
  };
  // Trace of the first case: 3 is deleted, 4 is added and 2 is left alone. Deletes come before
  // adds. IPv4-mapped addresses go through inet6, and the addresses are compared without their
  // lengths.
  const std::vector<Case> cases = {
      {"one taken away, one kept, one new",
       {"100.64.0.3/32", "100.64.0.2/32"},
       {"100.64.0.2/32", "100.64.0.4/32"},
       {Del4("100.64.0.3"), Add4("100.64.0.4")}},
      {"IPv6 and the IPv4-mapped form are taken off as inet6",
       {"fd7a:115c:a1e0::3/128", "::ffff:100.64.0.3/128", "100.64.0.2/32"},
       {"100.64.0.2/32"},
       {Del6("fd7a:115c:a1e0::3"), Del6("::ffff:100.64.0.3")}},
      {"the same address with another length stays", {"100.64.0.2/32"}, {"100.64.0.2/10"}, {}},
      {"every address taken away", {"100.64.0.2/32"}, {}, {Del4("100.64.0.2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so every case starts on utun0 with no commands seen.
    EngineAddresses h;
    ASSERT_TRUE(h.Apply(c.before).ok());
    // Drops the first configuration's commands so only the change is compared.
    h.Taken();
    Error err = h.Apply(c.after);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(h.Taken(), c.want);
    V addrs;
    // The assigned list must be exactly the new configuration's addresses, in order.
    for (const auto& p : c.after) addrs.push_back(IPPrefix::MustParse(p).Addr().String());
    EXPECT_EQ(h.Assigned(), addrs) << "no longer the engine's own";
    // Each -alias command logs one removal line, and no other command logs one.
    EXPECT_EQ(h.LinesWith("msg=\"wg: removed interface address\" iface=utun0 addr="),
              static_cast<size_t>(std::count_if(c.want.begin(), c.want.end(),
                                                [](const V& v) { return v.back() == "-alias"; })));
  }
}

TEST(EngineAddressesTest, FailuresAreReportedAndRetriedAndNeverAddedIsNeverRemoved) {
  const std::string a = "100.64.0.3", b = "100.64.0.2", c = "100.64.0.4", d = "100.64.0.9";
  const std::string gone = "fd7a:115c:a1e0::5";
  // Deleting a fails only once. Deleting gone always fails with the no-such-address text. Adding d
  // always fails because the address exists.
  EngineAddresses h({
      {.argv = Del4(a),
       .stderr_text = "ifconfig: ioctl (SIOCDIFADDR): permission denied\n",
       .exit = 1,
       .times = 1},
      {.argv = Del6(gone), .stderr_text = std::string(macos::kIfconfigNoSuchAddress), .exit = 1},
      {.argv = Add4(d), .stderr_text = "ifconfig: ioctl (SIOCAIFADDR): File exists\n", .exit = 1},
  });
  // The first application adds all three addresses.
  ASSERT_TRUE(h.Apply({a + "/32", b + "/32", gone + "/128"}).ok());
  EXPECT_EQ(h.Taken(), (std::vector<V>{Add4(a), Add4(b), Add6(gone)}));

  // A delete that fails fails the configuration, naming the address; the address stays the
  // engine's, so the next configuration tries again.
  Error err = h.Apply({b + "/32", c + "/32"});
  EXPECT_EQ(err.message(),
            "wgengine: unassign 100.64.0.3: exit status 1: ifconfig: ioctl (SIOCDIFADDR): "
            "permission denied");
  EXPECT_EQ(h.Taken(), std::vector<V>{Del4(a)});
  EXPECT_EQ(h.Assigned(), (V{a, b, gone}));
  // An address the interface no longer holds is as good as removed.
  ASSERT_TRUE(h.Apply({b + "/32", c + "/32"}).ok());
  EXPECT_EQ(h.Taken(), (std::vector<V>{Del4(a), Del6(gone), Add4(c)}));
  EXPECT_EQ(h.Assigned(), (V{b, c}));
  ASSERT_TRUE(h.Apply({b + "/32", c + "/32"}).ok());
  EXPECT_TRUE(h.Taken().empty()) << "nothing to do";

  // An address whose add failed was never the engine's: it is not removed when it goes.
  err = h.Apply({b + "/32", c + "/32", d + "/32"});
  EXPECT_EQ(err.message(),
            "wgengine: assign 100.64.0.9/32: exit status 1: ifconfig: ioctl (SIOCAIFADDR): File "
            "exists");
  EXPECT_EQ(h.Taken(), std::vector<V>{Add4(d)});
  ASSERT_TRUE(h.Apply({b + "/32", c + "/32"}).ok());
  EXPECT_TRUE(h.Taken().empty());

  // A rebuilt interface starts bare: every address is added to it, none removed.
  ASSERT_TRUE(h.engine().RecoverNetworkPath().ok());
  EXPECT_EQ(h.Taken(), (std::vector<V>{Add4(b, "utun1"), Add4(c, "utun1")}));
  EXPECT_EQ(h.Assigned(), (V{b, c}));
}

}  // namespace
}  // namespace qv::wgengine
