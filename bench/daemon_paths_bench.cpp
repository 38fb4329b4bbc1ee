// The relay switch loop's pass and the probe round at 1,000 and 10,000 peers. The pass runs on
// the statistics the engine's text gives every 3 s, so it is measured next to parsing that text
// and must cost at most half of it; a probe round with a prober that answers at once shows the
// pool's overhead. The run prints t(10,000)/t(1,000) of each, the pass against the parse, the
// most threads seen during the probe rounds, and fails when a bound is exceeded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/growth_reporter.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/probe_pool.h"
#include "internal/daemon/timing.h"
#include "internal/wgengine/uapi.h"
#include "platform/base/bytes.h"
#include "platform/base/encoding.h"
#include "platform/proc/runner.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {

constexpr double kMaxRatio = 12.0;         // 10 times the peers
constexpr double kMaxPassOverParse = 0.5;  // the pass against parsing the same statistics

namespace {

using bench::Folder;
using bench::Quad;

types::Key KeyOf(uint32_t u) {
  std::array<uint8_t, types::Key::kSize> b{};
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>((u * 2654435761u) >> (i % 4 * 8)) ^ static_cast<uint8_t>(i * 31);
  b[4] = static_cast<uint8_t>(u);
  b[5] = static_cast<uint8_t>(u >> 8);
  b[6] = static_cast<uint8_t>(u >> 16);
  return types::Key(b);
}

// A daemon on fakes whose last applied map has n peers with two endpoints each.
struct Bench {
  Folder dir;
  std::shared_ptr<proc::FakeRunner> tools = std::make_shared<proc::FakeRunner>();
  std::shared_ptr<testsupport::FakeEngine> engine;
  std::unique_ptr<Daemon> d;
  std::vector<types::Node> peers;

  Bench(uint32_t n, uint32_t caps) : engine(testsupport::NewFakeEngine(caps)) {
    tools->Script({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
                  {.output = "  \"IOPlatformUUID\" = \"6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4\"\n"});
    Config cfg;
    cfg.CoordURL = "https://coord.example.test";
    cfg.StateDir = dir.path;
    cfg.Engine = engine;
    cfg.Logger = log::Logger::Discard();
    cfg.tools = tools;
    cfg.legacyProbe = testsupport::SilentLegacyProber();  // no disco ping leaves the machine
    auto made = New(std::move(cfg));
    if (!made.ok()) return;
    d = std::move(*made);
    for (uint32_t u = 0; u < n; ++u) {
      types::Node p;
      p.Name = StrCat("mac-", u);
      p.Key = KeyOf(u);
      p.MeshIPs = {Quad(100, (64u << 16) | u)};
      p.Endpoints = {Quad(198, u) + ":41641", Quad(10, u) + ":41641"};
      peers.push_back(std::move(p));
    }
  }
};

// What the device's get operation answers for these peers: half of them receive, half only
// send, as on a mesh where some peers went away.
std::string StatsText(const std::vector<types::Node>& peers, int64_t round) {
  std::string out = "private_key=" + std::string(64, 'a') + "\nlisten_port=41641\n";
  for (size_t i = 0; i < peers.size(); ++i) {
    out += "public_key=" + HexEncode(peers[i].Key.bytes()) + "\n";
    out += "endpoint=" + peers[i].Endpoints[0] + "\n";
    out += "allowed_ips=" + peers[i].MeshIPs[0] + "/32\n";
    out += StrCat("last_handshake_time_sec=", i % 2 == 0 ? 1767225600 + round : 0, "\n");
    out += "last_handshake_time_nsec=0\n";
    out += StrCat("rx_bytes=", i % 2 == 0 ? 1000 * round : 0, "\n");
    out += StrCat("tx_bytes=", 1500 * round, "\n");
    out += "persistent_keepalive_interval=5\nprotocol_version=1\n";
  }
  return out + "errno=0\n";
}

void BM_ParseUAPIPeerStats(benchmark::State& state) {
  Bench b(static_cast<uint32_t>(state.range(0)), testsupport::kCapPeerStats);
  const std::string text = StatsText(b.peers, 5);
  for (auto _ : state) {
    wgengine::PeerStatMap stats = wgengine::parseUAPIPeerStats(text);
    benchmark::DoNotOptimize(stats);
  }
}

void BM_CheckRelayTransitions(benchmark::State& state) {
  Bench b(static_cast<uint32_t>(state.range(0)), testsupport::kCapPeerStats);
  if (!b.d) {
    state.SkipWithError("daemon not made");
    return;
  }
  {
    auto lock = DaemonTestAccess::LockMu(*b.d);
    types::Netmap& m = DaemonTestAccess::lastNetmap(*b.d);
    m.Version = 1;
    m.Peers = b.peers;
  }
  // The counters grow from tick to tick as they do on a live mesh: half the peers receive,
  // half only send.
  wgengine::PeerStatMap stats = wgengine::parseUAPIPeerStats(StatsText(b.peers, 5));
  Time now = std::chrono::system_clock::from_time_t(1767225600);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& [key, st] : stats) {
      if (st.RxBytes != 0) {
        st.RxBytes += 1000;
        st.LatestHandshake = now;
      }
      st.TxBytes += 1500;
    }
    now += kRelaySwitchInterval;
    state.ResumeTiming();
    relayTransitions moved = b.d->checkRelayTransitions(stats, now);
    benchmark::DoNotOptimize(moved);
  }
}

std::atomic<size_t> g_max_threads{0};          // the probe pool's
std::atomic<size_t> g_max_process_threads{0};  // every thread the rounds added to the process

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One probe round over every peer, until each peer's probe has ended.
void BM_RefreshPaths(benchmark::State& state) {
  Bench b(static_cast<uint32_t>(state.range(0)), testsupport::kCapProber);
  if (!b.d) {
    state.SkipWithError("daemon not made");
    return;
  }
  for (const types::Node& p : b.peers) {
    b.engine->SetProbeReply(net::AddrPort::MustParse(p.Endpoints[0]),
                            {testsupport::ProbeReply::Kind::kSuccess});
  }
  const size_t base_threads = ThreadCount();
  for (auto _ : state) {
    b.d->refreshPaths(b.peers);
    for (;;) {
      g_max_threads = std::max(g_max_threads.load(), DaemonTestAccess::probes(*b.d)->threads());
      g_max_process_threads = std::max(g_max_process_threads.load(), ThreadCount() - base_threads);
      auto lock = DaemonTestAccess::LockMu(*b.d);
      if (DaemonTestAccess::pathBook(*b.d).probing.empty()) break;
      lock.unlock();
      std::this_thread::yield();
    }
  }
}

BENCHMARK(BM_ParseUAPIPeerStats)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckRelayTransitions)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshPaths)->Arg(1000)->Arg(10000)->Repetitions(5)->Unit(benchmark::kMillisecond);

// Keeps every run's time for the comparison of the pass with the parse.
class PathsReporter : public GrowthReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      if (r.repetitions > 1 && r.repetition_index == 0) continue;  // the warm-up
      std::string name = r.run_name.function_name + "/" + r.run_name.args;
      double t = r.GetAdjustedRealTime();
      auto it = best_.find(name);
      if (it == best_.end() || t < it->second) best_[name] = t;
    }
    GrowthReporter::ReportRuns(runs);
  }

  bool CheckPassAgainstParse() const {
    bool ok = true;
    for (const char* n : {"1000", "10000"}) {
      auto pass = best_.find(std::string("BM_CheckRelayTransitions/") + n);
      auto parse = best_.find(std::string("BM_ParseUAPIPeerStats/") + n);
      if (pass == best_.end() || parse == best_.end() || parse->second <= 0) {
        std::printf("pass against parse at %s peers: no result\n", n);
        ok = false;
        continue;
      }
      const double r = pass->second / parse->second;
      std::printf("checkRelayTransitions / parseUAPIPeerStats at %s peers = %.2f (bound %.1f)%s\n",
                  n, r, kMaxPassOverParse, r > kMaxPassOverParse ? " EXCEEDS THE BOUND" : "");
      if (r > kMaxPassOverParse) ok = false;
    }
    return ok;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace
}  // namespace qv::daemon

int main(int argc, char** argv) {
  qv::daemon::PathsReporter reporter;
  if (!RunBenchmarks(argc, argv, reporter)) return 1;
  bool ok = reporter.Check({"BM_CheckRelayTransitions", "BM_RefreshPaths"}, qv::daemon::kMaxRatio,
                           GrowthReporter::Missing::kFail);
  ok = reporter.CheckPassAgainstParse() && ok;
  const size_t threads = qv::daemon::g_max_threads.load();
  std::printf("probe threads at most %zu (pool %zu)%s; threads added to the process at most %zu\n",
              threads, qv::daemon::kProbeWorkers,
              threads > qv::daemon::kProbeWorkers ? " EXCEEDS THE POOL" : "",
              qv::daemon::g_max_process_threads.load());
  return ok && threads <= qv::daemon::kProbeWorkers ? 0 : 1;
}
