// The panel is built afresh whenever the daemon client or the updater publishes, at least every
// two seconds, on the main thread that also draws it. A status of n peers (one in ten an exit,
// one in four open to remote access) and 100 exit clients is built into the panel's tree and
// dumped; the run fails when one rebuild at 1,000 peers takes longer than half a 60 Hz frame, or
// when ten times the peers costs more than kMaxGrowth times the time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/growth_reporter.h"
#include "menubar-app/core/panel_test_util.h"

namespace {

using qv::app::MeshStatus;
using qv::app::testing::PanelRig;
using qv::app::testing::peer;

constexpr int kExitClients = 100;
constexpr double kMaxRebuildMs = 8.0;
// From 100 to 1,000 peers: linear, with room for the fixed part and cache effects.
constexpr double kMaxGrowth = 12.0;

MeshStatus bigStatus(int peers) {
  MeshStatus s;
  s.state = "Running";
  s.selfNode = {"office-mac", "100.64.0.1", "exit"};
  const char* platforms[] = {"linux", "windows", "macos", "freebsd"};
  for (int i = 0; i < peers; ++i) {
    const std::string n = std::to_string(i);
    s.peers.push_back(peer(
        "peer-" + n + "-laptop",
        i % 2 == 0 ? "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250)
                   : "fd7a:115c:a1e0::" + n,
        i % 10 == 0 ? "exit" : "plain", platforms[i % 4], i % 4 == 0));
  }
  s.activeExit = s.selectedExit = "peer-10-laptop";
  s.exitTrafficVerified = true;
  s.killSwitch = true;
  s.internetFallback = true;
  for (int i = 0; i < kExitClients; ++i) {
    s.exitClients.push_back({"client-" + std::to_string(i), "100.65.0." + std::to_string(i + 2),
                             i % 3 == 0 ? "offline" : "active", i % 3 != 0,
                             "2026-03-01T10:00:00Z"});
  }
  return s;
}

void BM_panelRebuildAndDump(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  PanelRig rig;
  rig.serve(bigStatus(peers));
  rig.open();
  rig.panel->appear();
  rig.ex.runUntilIdle();
  size_t bytes = 0;
  for (auto _ : state) {
    qv::app::view::ViewNode tree = rig.panel->build();
    std::string text = qv::app::view::dump(tree);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  if (rig.panel->state().picked != "peer-10-laptop" || bytes == 0) {
    state.SkipWithError("the panel did not show the status");
  }
  state.counters["dump_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_panelRebuildAndDump)
    ->Arg(100)
    ->Arg(1000)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  GrowthReporter reporter;
  if (!RunBenchmarks(argc, argv, reporter)) return 1;
  const double small = reporter.Time("BM_panelRebuildAndDump", 100);
  const double large = reporter.Time("BM_panelRebuildAndDump", 1000);
  if (small <= 0 || large <= 0) {
    std::printf("the rebuild has no result\n");
    return 1;
  }
  const double growth = large / small;
  std::printf(
      "rebuild and dump at 1,000 peers %.3f ms (goal %.1f ms); t(1000)/t(100) = %.2f "
      "(bound %.0f)\n",
      large, kMaxRebuildMs, growth, kMaxGrowth);
  bool ok = true;
  if (large > kMaxRebuildMs) {
    std::printf("rebuild EXCEEDS THE GOAL\n");
    ok = false;
  }
  if (growth > kMaxGrowth) {
    std::printf("growth EXCEEDS THE BOUND\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
