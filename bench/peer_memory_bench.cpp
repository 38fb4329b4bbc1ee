// Memory per peer of what the daemon holds for 1,000 peers, piece by piece, in one process: the
// relay bridge with every peer relayed (each peer's socket has forwarded a handshake), the engine
// (the WireGuard device on an in-memory tunnel and network, with keep-alives and handshakes
// running), the same engine ten minutes of its clock later with nobody answering, and the
// daemon's own state after applying the map (maps, sessions, verdicts, status, the last-known-good
// copy written). Each piece reports the growth of resident memory and of the heap in use, per
// peer; the run fails when a piece, or the whole, grows by more than kMaxBytesPerPeer of resident
// memory per peer, or the aged engine by more than kMaxAgedBytesPerPeer. The process allocator is
// set as the daemon's main sets it.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/bench_mesh.h"
#include "internal/daemon/allocator.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/netmap_cache.h"
#include "internal/daemon/state_dir.h"
#include "internal/magicsock/relay_bridge.h"
#include "internal/types/records.h"
#include "internal/wgengine/real_engine.h"
#include "internal/wgengine/stub_engine.h"
#include "platform/net/udp.h"
#include "platform/proc/runner.h"
#include "platform/wireguard/memory_bind.h"
#include "platform/wireguard/memory_tun.h"
#include "test/fixtures/relay_server.h"
#include "test/support/daemon_fakes.h"

namespace qv {
namespace {

constexpr uint32_t kPeers = 1000;
constexpr size_t kMaxBytesPerPeer = 32 * 1024;
// What the engine may add per peer over its ten further minutes: a page per peer would be a
// leak.
constexpr size_t kMaxAgedBytesPerPeer = 1024;
// How long the engine runs on with nobody answering, in its clock's time.
constexpr int64_t kAgedSeconds = 10 * 60;

struct Usage {
  size_t rss = 0;   // resident bytes
  size_t heap = 0;  // bytes handed out by malloc
};

Usage Measure() {
  Usage u;
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  u.rss = resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const struct mallinfo2 mi = ::mallinfo2();
  u.heap = mi.uordblks + mi.hblkhd;
  return u;
}

// Waits for threads a piece started to settle.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

struct Piece {
  std::string name;
  size_t bound = kMaxBytesPerPeer;
  double rss_per_peer = 0;
  double heap_per_peer = 0;
};

Piece Report(std::string name, size_t bound, const Usage& before, const Usage& after) {
  Piece p{
      .name = std::move(name),
      .bound = bound,
      .rss_per_peer = (static_cast<double>(after.rss) - static_cast<double>(before.rss)) / kPeers,
      .heap_per_peer =
          (static_cast<double>(after.heap) - static_cast<double>(before.heap)) / kPeers};
  std::printf("%-18s rss %8.0f B/peer   heap %8.0f B/peer\n", p.name.c_str(), p.rss_per_peer,
              p.heap_per_peer);
  std::fflush(stdout);
  return p;
}

// Every tool call succeeds with no output, and nothing is recorded.
class QuietRunner final : public proc::CommandRunner {
 public:
  Result<proc::Output> Run(const Context&, const proc::Command&) override { return proc::Output{}; }
};

types::Key NewKey() { return types::GenerateKey().value(); }

// The relay bridge with every peer relayed: each peer gets its loopback socket, and WireGuard's
// handshake initiation has passed through it to the relay.
struct RelayPiece {
  std::unique_ptr<fixtures::RelayServer> relay;
  std::shared_ptr<relay::Client> client;
  std::unique_ptr<net::UDPConn> wg;
  std::shared_ptr<magicsock::RelayBridge> bridge;

  bool Setup() {
    auto r = fixtures::RelayServer::Start("127.0.0.1:0", {});
    if (!r.ok()) return false;
    relay = std::move(*r);
    auto c = relay::DialWithAdmission(Background(), relay->Addr(), nullptr, {}, NewKey());
    if (!c.ok() || !relay->WaitAdmitted((*c)->Self())) return false;
    client = std::move(*c);
    auto w = net::ListenUDP("127.0.0.1:0");
    if (!w.ok()) return false;
    wg = std::move(*w);
    bridge = magicsock::NewRelayBridge(Background(), client, wg->LocalAddr(),
                                       log::Logger::Discard(), nullptr);
    return true;
  }
  bool Fill() {
    const Bytes initiation(148, 0x01);
    for (uint32_t i = 0; i < kPeers; ++i) {
      auto ep = bridge->Endpoint(NewKey());
      if (!ep.ok()) return false;
      if (!wg->WriteTo(Background(), initiation, *ep).ok()) return false;
    }
    return true;
  }
  ~RelayPiece() {
    if (bridge) bridge->Close();
    if (client) (void)client->Close();
    bridge.reset();
    if (relay) relay->Close();
  }
};

// The engine with every peer configured as the daemon configures it: a preshared key, two
// endpoints (nobody answers there), a host prefix and the keep-alive.
struct EnginePiece {
  QuietRunner tools;
  std::shared_ptr<wireguard::MemoryNetwork> net = wireguard::MemoryNetwork::New();
  FakeClock clock;
  std::unique_ptr<wgengine::RealEngine> engine;
  wgengine::Config config;

  bool Setup() {
    wgengine::EngineOptions o;
    o.clock = &clock;
    o.tun_factory = []() -> Result<std::unique_ptr<wireguard::Tun>> {
      return std::unique_ptr<wireguard::Tun>(std::make_unique<wireguard::MemoryTun>("utun7"));
    };
    o.bind_factory = [this] {
      return std::unique_ptr<wireguard::Bind>(std::make_unique<wireguard::SharedBind>(
          net->NewBind(net::IPAddr::MustParse("10.0.0.1"))));
    };
    engine = wgengine::New(log::Logger::Discard(), tools, std::move(o));
    if (!engine->Up().ok()) return false;
    config.PrivateKey = NewKey();
    config.ListenPort = 51820;
    config.Addresses = {net::IPPrefix::MustParse("100.127.255.254/32")};
    for (uint32_t u = 0; u < kPeers; ++u) {
      wgengine::Peer p;
      p.PublicKey = *NewKey().Public();
      p.PresharedKey = NewKey();
      p.Endpoints = {bench::Quad(198, u) + ":41641", bench::Quad(10, u) + ":41641"};
      p.AllowedIPs = {net::IPPrefix::MustParse(
          StrCat("100.", 64 + ((u >> 16) & 0x3f), ".", (u >> 8) & 0xff, ".", u & 0xff, "/32"))};
      p.Keepalive = 5;
      config.Peers.push_back(std::move(p));
    }
    return true;
  }
  bool Fill() {
    wgengine::Config c = config;
    return engine->Reconfigure(c).ok();
  }
  // Keep-alives, handshake attempts and their retries for every peer, none answered.
  bool Age() {
    for (int64_t s = 0; s < kAgedSeconds; ++s) clock.Advance(std::chrono::seconds(1));
    return true;
  }
  ~EnginePiece() {
    if (engine) (void)engine->Down();
  }
};

// The same engine, kAgedSeconds later: what it holds must not grow.
struct AgedEnginePiece {
  EnginePiece& engine;
  bool Setup() { return engine.engine != nullptr; }
  bool Fill() { return engine.Age(); }
};

// The daemon's own state: a daemon over the log-only engine applies the map of kPeers peers,
// parsed from its JSON as it arrives, with post-quantum sessions required.
struct DaemonPiece {
  bench::Folder dir;
  std::shared_ptr<proc::FakeRunner> tools = std::make_shared<proc::FakeRunner>();
  std::unique_ptr<daemon::Daemon> d;
  std::string json;

  bool Setup() {
    tools->Script({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
                  {.output = "  \"IOPlatformUUID\" = \"6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4\"\n"});
    if (!daemon::writeStateFile(dir.path, daemon::kNodeIDFile, "n-self").ok()) return false;
    daemon::Config cfg;
    cfg.CoordURL = "https://coord.example.test";
    cfg.StateDir = dir.path;
    cfg.RequirePQC = true;
    cfg.Engine = wgengine::NewStub(nullptr);
    cfg.Logger = log::Logger::Discard();
    cfg.tools = tools;
    cfg.legacyProbe = testsupport::SilentLegacyProber();
    cfg.lookupHost = [](const Context&, std::string_view) -> Result<std::vector<net::IPAddr>> {
      return std::vector{net::IPAddr::MustParse("192.0.2.10")};
    };
    auto made = daemon::New(std::move(cfg));
    if (!made.ok()) return false;
    d = std::move(*made);

    const types::Netmap map = bench::MeshMapFor(*d, kPeers);
    json = types::ToJSON(map);
    return true;
  }
  bool Fill() {
    auto parsed = types::FromJSON<types::Netmap>(json);
    if (!parsed.ok()) return false;
    if (!d->applyNetmap(std::move(*parsed)).ok()) return false;
    // The last-known-good copy is written on a thread of its own from a copy of the map: what
    // stays is measured once it is done.
    const auto saved = std::filesystem::path(dir.path) / daemon::kNetmapCacheFile;
    for (int i = 0; i < 600 && !std::filesystem::exists(saved); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::filesystem::exists(saved);
  }
};

template <typename P>
bool Run(const char* name, P& piece, std::vector<Piece>& out, size_t bound = kMaxBytesPerPeer) {
  if (!piece.Setup()) {
    std::printf("%s: setup failed\n", name);
    return false;
  }
  Settle();
  const Usage before = Measure();
  if (!piece.Fill()) {
    std::printf("%s: failed\n", name);
    return false;
  }
  Settle();
  out.push_back(Report(name, bound, before, Measure()));
  return true;
}

}  // namespace
}  // namespace qv

// With arguments, only the pieces named ("relay", "engine", "daemon") are measured.
int main(int argc, char** argv) {
  using namespace qv;
  // As the daemon's main sets it.
  daemon::limitRetainedHeap();
  // Every relayed peer holds a socket.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  std::vector<Piece> pieces;
  auto relay = std::make_unique<RelayPiece>();
  auto engine = std::make_unique<EnginePiece>();
  auto daemon = std::make_unique<DaemonPiece>();
  AgedEnginePiece aged{*engine};
  bool ok = (!wanted("relay") || Run("relay bridge", *relay, pieces)) &&
            (!wanted("engine") || (Run("engine", *engine, pieces) &&
                                   Run("engine 10 min on", aged, pieces, kMaxAgedBytesPerPeer))) &&
            (!wanted("daemon") || Run("daemon state", *daemon, pieces));
  double total = 0;
  for (const Piece& p : pieces) {
    total += p.rss_per_peer;
    if (p.rss_per_peer > static_cast<double>(p.bound)) {
      std::printf("%s: EXCEEDS %zu B/peer\n", p.name.c_str(), p.bound);
      ok = false;
    }
  }
  std::printf("%-18s rss %8.0f B/peer (bound %zu)%s\n", "all", total, kMaxBytesPerPeer,
              total > kMaxBytesPerPeer ? " EXCEEDS THE BOUND" : "");
  if (total > kMaxBytesPerPeer) ok = false;
  std::fflush(stdout);
  // The daemons' threads still use the libraries' statics: leave without their destructors.
  daemon.reset();
  engine.reset();
  relay.reset();
  std::_Exit(ok ? 0 : 1);
}
