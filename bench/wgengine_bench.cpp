// The engine's configuration texts at mesh sizes: the replace form, the incremental form with
// one peer changed, and parsing the device's statistics; the full route plan over a runner that
// starts nothing; and whole reconfigurations of an engine that is up; each at 1,000 and 10,000
// peers. Each runs once per network-map change or statistics pass, so it must grow no faster
// than n log n: the run ends with t(10,000)/t(1,000) of each, from the fastest of three
// repetitions, and fails when one exceeds kMaxRatio. A switch of the exit runs a number of tool
// commands that must not grow with the peers at all: the run fails when it does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "bench/growth_reporter.h"
#include "internal/wgengine/real_engine.h"
#include "internal/wgengine/uapi.h"
#include "platform/base/bytes.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/wireguard/memory_bind.h"
#include "platform/wireguard/memory_tun.h"

namespace {

using namespace qv::wgengine;

// 10 times the peers; n log n gives about 13.3, so 12 leaves no room for anything worse.
constexpr double kMaxRatio = 12.0;

Key KeyOf(uint32_t i, uint8_t salt) {
  std::array<uint8_t, 32> b{};
  // Spread the bytes so the keys' texts do not arrive already sorted.
  uint64_t x = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull ^ salt;
  for (size_t k = 0; k < b.size(); ++k) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    b[k] = static_cast<uint8_t>(x >> 56);
  }
  return Key(b);
}

Config MeshConfig(int n) {
  Config c{.PrivateKey = KeyOf(0, 1), .ListenPort = 41641};
  c.Peers.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    uint32_t u = static_cast<uint32_t>(i);
    std::string ip = qv::StrCat("100.", 64 + (u >> 16) % 64, ".", (u >> 8) & 0xff, ".", u & 0xff);
    c.Peers.push_back(Peer{KeyOf(u + 1, 2),
                           KeyOf(u + 1, 3),
                           {qv::StrCat("198.51.", (u >> 8) & 0xff, ".", u & 0xff, ":41641")},
                           {qv::net::IPPrefix::MustParse(ip + "/32")},
                           5});
  }
  return c;
}

std::string StatsText(int n) {
  std::string s = "private_key=" + qv::HexEncode(KeyOf(0, 1).bytes()) + "\nlisten_port=41641\n";
  for (int i = 0; i < n; ++i) {
    uint32_t u = static_cast<uint32_t>(i);
    s += qv::StrCat("public_key=", qv::HexEncode(KeyOf(u + 1, 2).bytes()), "\n",
                    "preshared_key=", qv::HexEncode(KeyOf(u + 1, 3).bytes()), "\n",
                    "protocol_version=1\nendpoint=198.51.", (u >> 8) & 0xff, ".", u & 0xff,
                    ":41641\nlast_handshake_time_sec=1765800000\nlast_handshake_time_nsec=",
                    u * 1000, "\ntx_bytes=", u * 3, "\nrx_bytes=", u * 5,
                    "\npersistent_keepalive_interval=5\nallowed_ip=100.64.0.1/32\n");
  }
  return s + "errno=0\n";
}

void BM_UAPIConfig(benchmark::State& state) {
  Config c = MeshConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(UAPIConfig(c));
}

void BM_UAPIConfigUpdate(benchmark::State& state) {
  Config prev = MeshConfig(static_cast<int>(state.range(0)));
  Config next = prev;
  next.Peers[next.Peers.size() / 2].Endpoints = {"203.0.113.1:1"};
  for (auto _ : state) benchmark::DoNotOptimize(UAPIConfigUpdate(prev, next));
}

void BM_parseUAPIPeerStats(benchmark::State& state) {
  std::string text = StatsText(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parseUAPIPeerStats(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_UAPIConfig)->Arg(1000)->Arg(10000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UAPIConfigUpdate)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parseUAPIPeerStats)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

// Answers like a Mac without running anything: deletes find nothing, adds succeed, look-ups
// name en0 through a gateway; it counts the commands, which may come from several threads.
class CountingRunner final : public qv::proc::CommandRunner {
 public:
  qv::Result<qv::proc::Output> Run(const qv::Context&, const qv::proc::Command& cmd) override {
    count.fetch_add(1, std::memory_order_relaxed);
    qv::proc::Output out;
    const std::string& verb = cmd.args.size() > 1 ? cmd.args[1] : cmd.path;
    if (verb == "delete") out.exit_code = 1;
    if (verb == "get") out.output = "    gateway: 192.168.50.1\n  interface: en0\n";
    return out;
  }
  std::atomic<size_t> count{0};
};

// Tool commands per iteration of the benchmarks that must not run more of them with more peers,
// by benchmark and peer count.
std::map<std::string, std::map<int64_t, double>>& CommandsPerRun() {
  static std::map<std::string, std::map<int64_t, double>> m;
  return m;
}

// The whole route plan of a fresh engine for an exit and n peers of one /32 each.
void BM_applyRoutes(benchmark::State& state) {
  Config c = MeshConfig(static_cast<int>(state.range(0)));
  c.Peers[0].AllowedIPs.push_back(qv::net::IPPrefix::MustParse("0.0.0.0/0"));
  CountingRunner runner;
  for (auto _ : state) {
    RealEngine e(nullptr, runner);
    e.setInterfaceForTest("utun4");
    benchmark::DoNotOptimize(e.applyRoutesForTest(c));
  }
  state.counters["commands"] = benchmark::Counter(static_cast<double>(runner.count.load()),
                                                  benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_applyRoutes)->Arg(1000)->Arg(10000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// A whole engine over an in-memory tunnel and network, up, with a runner that starts nothing.
struct MemoryEngine {
  MemoryEngine() {
    EngineOptions o;
    o.tun_factory = []() -> qv::Result<std::unique_ptr<qv::wireguard::Tun>> {
      return std::unique_ptr<qv::wireguard::Tun>(
          std::make_unique<qv::wireguard::MemoryTun>("utun4"));
    };
    o.bind_factory = [net = net] {
      return std::unique_ptr<qv::wireguard::Bind>(std::make_unique<qv::wireguard::SharedBind>(
          net->NewBind(qv::net::IPAddr::MustParse("10.0.0.1"))));
    };
    engine = New(qv::log::Logger::Discard(), runner, std::move(o));
    (void)engine->Up();
  }
  std::shared_ptr<qv::wireguard::MemoryNetwork> net = qv::wireguard::MemoryNetwork::New();
  CountingRunner runner;
  std::unique_ptr<RealEngine> engine;
};

// The first configuration of an engine that is up: the replace form, addresses and routes.
void BM_engineFirstReconfigure(benchmark::State& state) {
  Config c = MeshConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<MemoryEngine>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(m->engine->Reconfigure(c));
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}

// The same map again with one endpoint moved (back and forth).
void BM_engineReapplyEndpoint(benchmark::State& state) {
  Config c = MeshConfig(static_cast<int>(state.range(0)));
  MemoryEngine m;
  (void)m.engine->Reconfigure(c);
  Config moved = c;
  moved.Peers[7].Endpoints = {"203.0.113.7:41641"};
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.engine->Reconfigure((flip = !flip) ? moved : c));
  }
}

// The map with one peer more, and without it again, in turn.
void BM_engineAddPeer(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Config c = MeshConfig(n);
  Config more = MeshConfig(n + 1);
  MemoryEngine m;
  (void)m.engine->Reconfigure(c);
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.engine->Reconfigure((flip = !flip) ? more : c));
  }
}

// The map as the daemon gives it while exit `exit` is ready: every peer's endpoint kept outside
// the tunnel, a direct and a blocked prefix, the kill switch armed.
Config ExitMeshConfig(int n, int exit) {
  Config c = MeshConfig(n);
  c.KillSwitch = true;
  for (const char* d : {"0.0.0.0/0", "::/0"}) {
    c.Peers[static_cast<size_t>(exit)].AllowedIPs.push_back(qv::net::IPPrefix::MustParse(d));
  }
  for (const auto& p : c.Peers) {
    c.PhysicalEndpoints.push_back(qv::net::ParseAddrPort(p.Endpoints.front())->Addr());
  }
  c.DirectRoutes = {qv::net::IPPrefix::MustParse("203.0.113.0/24")};
  c.BlockRoutes = {qv::net::IPPrefix::MustParse("198.18.0.0/15")};
  return c;
}

// The exit moves from one peer to another and back, nothing else changes: no peer's route or
// pin is touched, so the tool commands per switch are as many at 10,000 peers as at 1,000.
void BM_engineSwitchExit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Config a = ExitMeshConfig(n, 0);
  const Config b = ExitMeshConfig(n, 1);
  MemoryEngine m;
  (void)m.engine->Reconfigure(a);
  const size_t start = m.runner.count.load();
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.engine->Reconfigure((flip = !flip) ? b : a));
  }
  const double per =
      static_cast<double>(m.runner.count.load() - start) / static_cast<double>(state.iterations());
  state.counters["commands"] = per;
  double& most = CommandsPerRun()["BM_engineSwitchExit"][n];
  most = std::max(most, per);
}

// One statistics pass over the device's get operation.
void BM_enginePeerStats(benchmark::State& state) {
  Config c = MeshConfig(static_cast<int>(state.range(0)));
  MemoryEngine m;
  (void)m.engine->Reconfigure(c);
  for (auto _ : state) benchmark::DoNotOptimize(m.engine->PeerStats());
}

BENCHMARK(BM_engineFirstReconfigure)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engineReapplyEndpoint)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engineAddPeer)->Arg(1000)->Arg(10000)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engineSwitchExit)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_enginePeerStats)->Arg(1000)->Arg(10000)->Repetitions(3)->Unit(benchmark::kMillisecond);

// Prints the commands per run at each size; false when a larger mesh ran more of them.
bool CheckCommandsDoNotGrow() {
  bool ok = true;
  for (const auto& [fn, by_size] : CommandsPerRun()) {
    if (by_size.size() < 2) continue;
    const double small = by_size.begin()->second;
    const double large = by_size.rbegin()->second;
    const bool grew = large > small;
    std::printf("%s: %.1f commands at %lld peers, %.1f at %lld%s\n", fn.c_str(), small,
                static_cast<long long>(by_size.begin()->first), large,
                static_cast<long long>(by_size.rbegin()->first),
                grew ? " GROWS WITH THE PEERS" : "");
    if (grew) ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  GrowthReporter reporter;
  if (!RunBenchmarks(argc, argv, reporter)) return 1;
  bool ok =
      reporter.Check({"BM_UAPIConfig", "BM_UAPIConfigUpdate", "BM_parseUAPIPeerStats",
                      "BM_applyRoutes", "BM_engineFirstReconfigure", "BM_engineReapplyEndpoint",
                      "BM_engineAddPeer", "BM_engineSwitchExit", "BM_enginePeerStats"},
                     kMaxRatio, GrowthReporter::Missing::kFail);
  ok = CheckCommandsDoNotGrow() && ok;
  return ok ? 0 : 1;
}
