// Two daemons whose only way to each other is the namespace relay: a and b reach it over veth
// pairs, it forwards between them and runs the coordinator and the relay server. Each side runs
// a daemon with the real engine, its own tool folder in translate mode, post-quantum sessions
// required and no kill switch. b also advertises an address on a dummy interface in relay to
// which UDP is always dropped. Every daemon, server and namespace goes with its test.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/probe_pool.h"
#include "internal/daemon/timing.h"
#include "internal/magicsock/peer_path.h"
#include "internal/magicsock/responder.h"
#include "internal/wgengine/real_engine.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/runner.h"
#include "test/fixtures/coord_server.h"
#include "test/fixtures/relay_server.h"
#include "test/support/daemon_fakes.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Netns;
using Steady = std::chrono::steady_clock;

constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr uint16_t kPort = 41641;
constexpr const char* kServersAddr = "10.232.1.2";  // relay's end towards a
// On relay's dummy interface, where UDP is always dropped; the first sorts before b's address.
constexpr const char* kDroppedAddr = "10.232.0.1";
constexpr const char* kDroppedAddr2 = "10.232.0.2";
constexpr const char* kDroppedAddr3 = "10.232.0.3";
constexpr const char* kDroppedAddr4 = "10.232.0.4";

constexpr auto kMeshUpLimit = 30s;
// A direct path is confirmed by the next probe round and its probe.
constexpr auto kDirectLimit = kDirectProbeInterval + kExactProbeTimeout + 2s;
// From the first direct attempt: one rotation to the dropped candidate, then the relay, each
// threshold passed up to a tick late, and a busy machine's delay on the ticks.
constexpr auto kRelayLimit = kRotateAfter + kRelayAfter + 2 * kRelaySwitchInterval + 5s;
constexpr auto kRecoverLimit = 10s;
// The first initiation over a new path leaves at the device's next handshake retry, up to
// REKEY_TIMEOUT and its jitter after the switch; then one round trip through the relay. A busy
// machine may cost a retry or two more; the device keeps trying for 90 s.
constexpr auto kHandshakeLimit = 20s;
// Long enough for two watcher ticks.
constexpr auto kQuietFor = 2 * kNetworkPathInterval + 1s;

constexpr const char* kMsgConfirmed = "msg=\"direct candidate confirmed\"";
constexpr const char* kMsgAddressChanged =
    "level=WARN msg=\"physical network address changed; resetting control and data paths\"";
constexpr const char* kMsgRecovered = "msg=\"network-path data plane recovery completed\"";
constexpr const char* kMsgRelayConnected = "msg=\"relay fallback connected\"";
constexpr const char* kMsgRelayLost = "msg=\"relay disconnected; reconnecting\"";
constexpr const char* kMsgApplied = "msg=\"netmap applied\"";

// UDP to the dummy address is always dropped; with block, every forwarded UDP datagram too.
std::string RelayRules(bool block) {
  return std::string(R"(table inet qvpaths {
  chain input {
    type filter hook input priority filter; policy accept;
    ip daddr 10.232.0.1 meta l4proto udp counter drop
    ip daddr 10.232.0.2 meta l4proto udp counter drop
    ip daddr 10.232.0.0/24 meta l4proto udp counter drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
)") + (block ? "    meta l4proto udp counter drop\n" : "") +
         "  }\n}\n";
}

// Packets the relay namespace dropped on their way to addr on the dummy interface.
long DroppedAt(Netns& relay, const std::string& addr) {
  auto out = relay.Run(kNft, {"list", "chain", "inet", "qvpaths", "input"});
  if (!out.ok()) return -1;
  std::smatch m;
  const std::regex rule("ip daddr " + std::regex_replace(addr, std::regex("\\."), "\\.") +
                        " [^\n]*counter packets ([0-9]+)");
  if (!std::regex_search(*out, m, rule)) return -1;
  return std::stol(m[1]);
}

// A device with no link to anything, for addresses only: a dummy interface, or a bridge without
// ports where the kernel lacks the dummy driver.
Error AddDummy(Netns& ns, const std::string& name) {
  if (ns.Ip({"link", "add", name, "type", "dummy"}).ok()) return {};
  auto r = ns.Ip({"link", "add", name, "type", "bridge"});
  return r.ok() ? Error() : r.error();
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls cond until it holds or limit passes; how long it took, or nullopt.
std::optional<Steady::duration> WaitUntil(const std::function<bool()>& cond,
                                          Steady::duration limit) {
  const auto start = Steady::now();
  for (;;) {
    if (cond()) return Steady::now() - start;
    if (Steady::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// One node: its namespace, tool folder, state and daemon, with Run on a thread made inside.
struct Side {
  std::string host;  // "mac-a"
  std::string addr;  // on en0
  std::unique_ptr<Netns> ns;
  macos::testing::ToolFolder folder;
  proc::RealRunner real;
  std::shared_ptr<proc::ToolRunner> tools;
  testsupport::TempDir state{"qv-paths"};
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  std::unique_ptr<Daemon> d;
  CancelFunc cancel;
  std::thread run;

  ~Side() { Stop(); }

  ::testing::AssertionResult Start(const std::string& coord_url,
                                   std::vector<std::string> extra_endpoints) {
    folder.SetMode("translate");
    folder.SetPlatformUUID("6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C" + host.substr(4));
    tools = std::make_shared<proc::ToolRunner>(folder.root(), real);
    Config cfg;
    cfg.CoordURL = coord_url;
    cfg.StateDir = state.path();
    cfg.Hostname = host;
    cfg.ListenPort = kPort;
    cfg.ExtraEndpoints = std::move(extra_endpoints);
    cfg.DisableDisco = true;  // the engine's socket answers disco itself
    cfg.RequirePQC = true;
    cfg.Logger = std::make_shared<log::Logger>(
        sink, log::Options{.level = log::Level::kDebug, .clock = &RealClock(), .utc_offset = {}});
    cfg.tools = tools;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // Made inside, so the engine's device, every socket and every task thread live there.
    ns->Do([&] {
      cfg.Engine = wgengine::New(cfg.Logger, *tools);
      auto made = New(std::move(cfg));
      if (!made.ok()) {
        result = ::testing::AssertionFailure() << host << ": " << made.error().message();
        return;
      }
      d = std::move(*made);
      CancelContext c = WithCancel(Background());
      cancel = c.cancel;
      run = std::thread([this, ctx = c.ctx] {
        Error err = d->Run(ctx);
        if (!err.IsCanceled())
          std::printf("[ paths ] %s: Run: %s\n", host.c_str(), err.message().c_str());
      });
    });
    return result;
  }

  void Stop() {
    if (cancel) cancel();
    if (run.joinable()) run.join();
    if (d) ns->Do([&] { d.reset(); });
  }

  size_t Count(std::string_view with) const {
    size_t n = 0;
    for (const std::string& l : sink->Lines()) n += l.find(with) != std::string::npos;
    return n;
  }

  // A map was applied after the last line with event, so the engine and the bridge have what
  // that event brought.
  bool AppliedAfter(std::string_view event) const {
    const std::vector<std::string> lines = sink->Lines();
    bool applied = false;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->find(event) != std::string::npos) return applied;
      applied = applied || it->find(kMsgApplied) != std::string::npos;
    }
    return false;
  }

  std::optional<PeerStatus> Peer(const std::string& name) const {
    for (const PeerStatus& p : d->Status().Peers) {
      if (p.Name == name) return p;
    }
    return std::nullopt;
  }
  std::string PathTo(const Side& other) const {
    auto p = Peer(other.host);
    return p ? p->PathType : "";
  }

  // The engine completed a WireGuard handshake with other.
  bool HandshakeWith(const Side& other) const {
    auto* stats = DaemonTestAccess::engine(*d)->Capabilities().PeerStats;
    if (stats == nullptr) return false;
    auto got = stats->PeerStats();
    if (!got.ok()) return false;
    auto it = got->find(other.d->PublicKey());
    return it != got->end() && it->second.LatestHandshake != Time{};
  }

  // ping -c 3 -W 2 to other's mesh address, from inside.
  ::testing::AssertionResult Ping(const Side& other) {
    auto p = Peer(other.host);
    if (!p || p->MeshIP.empty()) return ::testing::AssertionFailure() << "no mesh address";
    auto out = ns->Run(kPing, {"-c", "3", "-W", "2", p->MeshIP}, 30s);
    if (!out.ok()) {
      return ::testing::AssertionFailure()
             << host << " -> " << other.host << ": " << out.error().message();
    }
    return ::testing::AssertionSuccess();
  }

  std::string Log() const {
    std::string out;
    for (const std::string& l : sink->Lines()) out += l + "\n";
    return out;
  }
};

class PathsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {kPing, kNft}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    a_.host = "mac-a";
    a_.addr = "10.232.1.1";
    b_.host = "mac-b";
    b_.addr = "10.232.2.1";
    for (auto [side, tag] : {std::pair{&a_, "a"}, std::pair{&b_, "b"}}) {
      auto ns = Netns::Create(tag);
      ASSERT_TRUE(ns.ok()) << ns.error().message();
      side->ns = std::move(*ns);
    }
    auto nr = Netns::Create("relay");
    ASSERT_TRUE(nr.ok()) << nr.error().message();
    relay_ns_ = std::move(*nr);
    for (auto [side, end, relay_addr] :
         {std::tuple{&a_, "ra", "10.232.1.2"}, std::tuple{&b_, "rb", "10.232.2.2"}}) {
      Error e = testsupport::Veth(*side->ns, "en0", {side->addr + "/24"}, *relay_ns_, end,
                                  {std::string(relay_addr) + "/24"});
      ASSERT_TRUE(e.ok()) << e.message();
      auto r = side->ns->Ip({"route", "add", "default", "via", relay_addr});
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    Error dummy = AddDummy(*relay_ns_, "qvdrop");
    ASSERT_TRUE(dummy.ok()) << dummy.message();
    for (const char* addr : {kDroppedAddr, kDroppedAddr2, kDroppedAddr3, kDroppedAddr4}) {
      auto r = relay_ns_->Ip({"addr", "add", StrCat(addr, "/32"), "dev", "qvdrop"});
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    auto up = relay_ns_->Ip({"link", "set", "qvdrop", "up"});
    ASSERT_TRUE(up.ok()) << up.error().message();
    ASSERT_TRUE(relay_ns_->EnableForwarding().ok());
  }

  void TearDown() override {
    // The daemons first (their tasks talk to the servers), then the servers, then the
    // namespaces with everything inside.
    a_.Stop();
    b_.Stop();
    if (responder_) (void)responder_->Close();
    if (responder_thread_.joinable()) responder_thread_.join();
    responder_.reset();
    if (coord_) coord_->Close();
    if (relay_) relay_->Close();
    a_.ns.reset();
    b_.ns.reset();
    relay_ns_.reset();
  }

  // The relay's rules, the servers inside relay and both daemons, until each lists the other.
  void StartMesh(bool block_udp, std::vector<std::string> a_extra = {}) {
    Error nft = relay_ns_->Nft(RelayRules(block_udp));
    ASSERT_TRUE(nft.ok()) << nft.message();
    relay_ns_->Do([&] {
      auto r = fixtures::RelayServer::Start(std::string(kServersAddr) + ":0", {});
      ASSERT_TRUE(r.ok()) << r.error().message();
      relay_ = std::move(*r);
      fixtures::CoordServerOptions opt;
      opt.relays = {relay_->Addr()};
      auto c = fixtures::CoordServer::Start(std::string(kServersAddr) + ":0", opt);
      ASSERT_TRUE(c.ok()) << c.error().message();
      coord_ = std::move(*c);
    });
    ASSERT_TRUE(relay_ && coord_);
    started_ = Steady::now();
    ASSERT_TRUE(a_.Start(coord_->URL(), std::move(a_extra)));
    ASSERT_TRUE(b_.Start(coord_->URL(), {StrCat(kDroppedAddr, ":", kPort)}));
    // Up once the pair's post-quantum session is listed and both applied a map that has it:
    // before, each leaves the other out of its tunnel.
    auto up = WaitUntil(
        [&] {
          if (coord_->Sessions().empty()) return false;
          const uint64_t v = coord_->Version();
          return a_.d->Status().Version >= v && b_.d->Status().Version >= v && a_.Peer(b_.host) &&
                 b_.Peer(a_.host);
        },
        kMeshUpLimit);
    ASSERT_TRUE(up) << "a:\n" << a_.Log() << "b:\n" << b_.Log();
    mesh_up_ = Steady::now();
    std::printf("[ paths ] mesh up after %.1f s\n", Seconds(*up));
  }

  std::unique_ptr<Netns> relay_ns_;
  std::unique_ptr<fixtures::RelayServer> relay_;
  std::unique_ptr<fixtures::CoordServer> coord_;
  std::unique_ptr<magicsock::DiscoResponder> responder_;
  std::thread responder_thread_;
  Side a_, b_;
  Steady::time_point started_, mesh_up_;
};

TEST_F(PathsNetns, DirectWithinOneRoundPastADroppedCandidateAndTheLegacyProbe) {
  StartMesh(false);
  if (HasFatalFailure()) return;
  auto direct = WaitUntil([&] { return a_.PathTo(b_) == kPathDirect; }, kDirectLimit);
  ASSERT_TRUE(direct) << "a's path to b: " << a_.PathTo(b_) << "\n" << a_.Log();
  std::printf("[ paths ] direct %.1f s after the daemons started, %.1f s after the mesh was up\n",
              Seconds(Steady::now() - started_), Seconds(Steady::now() - mesh_up_));
  // A first initiation that reached b before b listed a is only retried after 5 s, and a busy
  // machine may cost a retry more.
  ASSERT_TRUE(WaitUntil([&] { return a_.HandshakeWith(b_); }, kHandshakeLimit))
      << "a:\n"
      << a_.Log() << "b:\n"
      << b_.Log();
  EXPECT_TRUE(a_.Ping(b_));

  // The dummy address was probed and dropped; the path stays on b's own address.
  EXPECT_GT(DroppedAt(*relay_ns_, kDroppedAddr), 0);
  const std::string real_ep = StrCat(b_.addr, ":", kPort);
  {
    auto lock = DaemonTestAccess::LockMu(*a_.d);
    auto& paths = DaemonTestAccess::pathBook(*a_.d).paths;
    auto it = paths.find(b_.d->PublicKey());
    ASSERT_TRUE(it != paths.end() && it->second);
    const magicsock::PathChoice now = it->second->Current();
    EXPECT_EQ(now.kind, kPathDirect);
    EXPECT_EQ(now.endpoint.String(), real_ep);
  }
  EXPECT_EQ(a_.Count(kMsgConfirmed), a_.Count(StrCat("endpoint=", real_ep)));
  EXPECT_EQ(a_.Count(StrCat("endpoint=", kDroppedAddr)), 0u);

  // The probe for engines without their own: disco pings from a socket of its own to a
  // responder in b, the candidates in their order, each with its own time-out.
  b_.ns->Do([&] {
    auto r = magicsock::ListenDisco(StrCat(b_.addr, ":0"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    responder_ = std::move(*r);
    responder_thread_ = std::thread([r = responder_.get()] { (void)r->Serve(Background()); });
  });
  ASSERT_TRUE(responder_);
  const net::AddrPort answering = responder_->LocalAddr();
  // An address nobody advertises, so only these probes reach it.
  const net::AddrPort dropped = net::AddrPort::MustParse(StrCat(kDroppedAddr2, ":", kPort));

  const struct {
    const char* name;
    std::vector<net::AddrPort> candidates;
    std::string type;
    net::AddrPort endpoint;  // the confirmed one; invalid: none
  } cases[] = {
      {"dropped, then the responder", {dropped, answering}, std::string(kPathDirect), answering},
      {"only the dropped one", {dropped}, std::string(kPathNone), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const types::Key key = types::GenerateKey().value().Public().value();
    std::shared_ptr<magicsock::PeerPath> path = magicsock::NewPeerPath(key);
    path->SetCandidates(c.candidates);
    const long dropped_before = DroppedAt(*relay_ns_, kDroppedAddr2);
    // Submitted from inside, where the probe pool's threads and the probe's socket then live.
    a_.ns->Do([&] { DaemonTestAccess::probes(*a_.d)->Submit(a_.d->legacyDiscoProbe(path, key)); });
    auto type = [&] {
      auto lock = DaemonTestAccess::LockMu(*a_.d);
      auto& types = DaemonTestAccess::pathBook(*a_.d).pathType;
      auto it = types.find(key);
      return it == types.end() ? std::string() : it->second;
    };
    auto done = WaitUntil([&] { return !type().empty(); }, kLegacyProbeTimeout + 2s);
    ASSERT_TRUE(done) << "no outcome recorded";
    EXPECT_EQ(type(), c.type);
    const magicsock::PathChoice now = path->Current();
    if (c.endpoint.IsValid()) {
      EXPECT_EQ(now.kind, kPathDirect);
      EXPECT_EQ(now.endpoint, c.endpoint);
    } else {
      EXPECT_NE(now.kind, kPathDirect);
    }
    EXPECT_GT(DroppedAt(*relay_ns_, kDroppedAddr2), dropped_before);
  }
}

TEST_F(PathsNetns, FallbackToTheRelayAndReconnectAfterItDropsTheClients) {
  // Only the side whose direct sends go unanswered first switches: the other then gets its
  // handshakes over the relay, answers where they came from and stays on its direct attempt.
  // a also advertises three dropped addresses, so b rotates through them and a switches first.
  StartMesh(true, {StrCat(kDroppedAddr2, ":", kPort), StrCat(kDroppedAddr3, ":", kPort),
                   StrCat(kDroppedAddr4, ":", kPort)});
  if (HasFatalFailure()) return;
  // When a first tried b directly.
  Time attempt{};
  auto relayed = WaitUntil(
      [&] {
        if (attempt == Time{}) {
          auto lock = DaemonTestAccess::LockMu(*a_.d);
          auto& links = DaemonTestAccess::relay(*a_.d).links;
          if (auto it = links.find(b_.d->PublicKey()); it != links.end()) {
            attempt = it->second.directSince;
          }
        }
        return a_.PathTo(b_) == kPathRelay;
      },
      kRelayLimit + kRelaySwitchInterval);
  ASSERT_TRUE(relayed) << "a -> b: " << a_.PathTo(b_) << ", b -> a: " << b_.PathTo(a_) << "\n"
                       << a_.Log();
  ASSERT_NE(attempt, Time{});
  const Duration to_relay = RealClock().Now() - attempt;
  std::printf(
      "[ paths ] relay %.1f s after a first tried b directly, %.1f s after the mesh was up\n",
      std::chrono::duration<double>(to_relay).count(), Seconds(Steady::now() - mesh_up_));
  EXPECT_LE(to_relay, kRelayLimit);
  const size_t forwarded = relay_->forwarded();
  // Every datagram between them is dropped, so this handshake is the relay's.
  auto shook = WaitUntil([&] { return a_.HandshakeWith(b_); }, kHandshakeLimit);
  ASSERT_TRUE(shook) << a_.Log();
  std::printf("[ paths ] handshake over the relay %.1f s after the switch\n", Seconds(*shook));
  EXPECT_TRUE(a_.Ping(b_));
  EXPECT_GT(relay_->forwarded(), forwarded);

  const size_t connected_a = a_.Count(kMsgRelayConnected);
  const size_t connected_b = b_.Count(kMsgRelayConnected);
  const auto closed = Steady::now();
  relay_->CloseClients();
  // Usable again once the relay lists both and each side applied its map over its new
  // connection: a's engine then sends to its new bridge, and b's bridge lets a's packets in.
  auto back = WaitUntil(
      [&] {
        return a_.Count(kMsgRelayConnected) > connected_a &&
               b_.Count(kMsgRelayConnected) > connected_b && a_.PathTo(b_) == kPathRelay &&
               relay_->IsAdmitted(a_.d->PublicKey()) && relay_->IsAdmitted(b_.d->PublicKey()) &&
               a_.AppliedAfter(kMsgRelayConnected) && b_.AppliedAfter(kMsgRelayConnected);
      },
      kRecoverLimit);
  ASSERT_TRUE(back) << "a:\n" << a_.Log() << "b:\n" << b_.Log();
  std::printf("[ paths ] relay reconnected %.1f s after it dropped the clients\n",
              Seconds(Steady::now() - closed));
  EXPECT_EQ(a_.Count(kMsgRelayLost), 1u);
  EXPECT_EQ(a_.Count(kMsgRelayConnected), connected_a + 1);
  EXPECT_TRUE(a_.Ping(b_));

  // With every datagram between them dropped, no candidate of b ever confirms.
  EXPECT_EQ(a_.Count(kMsgConfirmed), 0u);
}

TEST_F(PathsNetns, WatcherRecoversOnAPhysicalAddressOnly) {
  StartMesh(false);
  if (HasFatalFailure()) return;
  const size_t registrations = coord_->registrations();

  // A tunnel-like interface and a mesh-range address are not the host moving.
  Error dummy = AddDummy(*a_.ns, "wg0");
  ASSERT_TRUE(dummy.ok()) << dummy.message();
  for (const auto& args : {std::vector<std::string>{"addr", "add", "10.232.7.1/24", "dev", "wg0"},
                           {"link", "set", "wg0", "up"},
                           {"addr", "add", "100.127.77.1/32", "dev", "en0"}}) {
    auto r = a_.ns->Ip(args);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::this_thread::sleep_for(kQuietFor);
  EXPECT_EQ(a_.Count(kMsgAddressChanged), 0u);
  EXPECT_EQ(a_.Count("rebuilding WireGuard socket"), 0u);
  EXPECT_EQ(coord_->registrations(), registrations);

  auto r = a_.ns->Ip({"addr", "add", "10.232.1.77/24", "dev", "en0"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto recovered = WaitUntil([&] { return a_.Count(kMsgRecovered) == 1; }, kRecoverLimit);
  ASSERT_TRUE(recovered) << a_.Log();
  ASSERT_TRUE(WaitUntil([&] { return coord_->registrations() > registrations; }, kRecoverLimit));
  std::printf("[ paths ] recovery completed %.1f s after the new address\n", Seconds(*recovered));
  // Another watcher tick sees the same signature.
  std::this_thread::sleep_for(kNetworkPathInterval + 500ms);
  EXPECT_EQ(a_.Count(kMsgAddressChanged), 1u);
  EXPECT_EQ(a_.Count(kMsgRecovered), 1u);
  EXPECT_EQ(coord_->registrations(), registrations + 1);
  // The rebuilt device starts without a session; its keepalive starts a handshake at once.
  auto shook = WaitUntil([&] { return a_.HandshakeWith(b_); }, kHandshakeLimit);
  ASSERT_TRUE(shook) << a_.Log();
  EXPECT_TRUE(a_.Ping(b_));
}

}  // namespace
}  // namespace qv::daemon
