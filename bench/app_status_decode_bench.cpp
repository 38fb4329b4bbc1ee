// The menu-bar app decodes every status answer of its 2 s poll. A status of 1,000 peers and 100
// exit clients written by the daemon's own encoder is decoded, next to the daemon's encoding of
// the same record in the same run; the run fails when a decode takes longer than kMaxDecodeMs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/growth_reporter.h"
#include "internal/daemon/status/status.h"
#include "internal/daemon/status/status_json.h"
#include "menubar-app/core/mesh_status.h"
#include "platform/json/codec.h"

namespace {

constexpr int kPeers = 1000;
constexpr int kExitClients = 100;
// The poll runs on the app's main thread, which also draws the panel.
constexpr double kMaxDecodeMs = 2.0;

qv::daemon::Status bigStatus() {
  qv::daemon::Status s;
  s.State = "Running";
  s.CoordURL = "https://coord.example.test";
  s.Version = 4711;
  s.Self = {.Name = "office-mac", .MeshIP = "100.64.0.1", .KeyShort = "a1b2c3d4", .Role = "exit"};
  for (int i = 0; i < kPeers; ++i) {
    const std::string n = std::to_string(i);
    s.Peers.push_back(
        {.Name = "peer-" + n + "-laptop",
         .MeshIP = "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250),
         .KeyShort = "k" + n,
         .Role = i % 10 == 0 ? "exit" : "plain",
         .Platform = i % 3 == 0 ? "" : "macOS",
         .RemoteAccessAllowed = i % 4 == 0,
         .Online = i % 2 == 0,
         .PathType = i % 2 == 0 ? "direct" : "relay"});
  }
  s.ActiveExit = s.SelectedExit = "peer-10-laptop";
  s.ExitTrafficVerified = true;
  s.KillSwitch = true;
  s.InternetFallback = true;
  s.DNS = "100.100.100.100";
  for (int i = 0; i < kExitClients; ++i) {
    auto seen = qv::ParseRFC3339("2026-03-01T10:00:00.120000000+09:00");
    s.ExitClients.push_back({.Name = "client-" + std::to_string(i),
                             .MeshIP = "100.65.0." + std::to_string(i + 2),
                             .State = i % 3 == 0 ? "offline" : "active",
                             .Online = i % 3 != 0,
                             .LastSeen = seen.ok() ? *seen : qv::OffsetTime{}});
  }
  return s;
}

void BM_decodeMeshStatus(benchmark::State& state) {
  const std::string text = qv::json::Marshal(bigStatus());
  for (auto _ : state) {
    auto got = qv::app::decodeMeshStatus(text);
    if (!got.ok() || got->peers.size() != kPeers || got->exitClients.size() != kExitClients) {
      state.SkipWithError("the status did not decode whole");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_marshalDaemonStatus(benchmark::State& state) {
  const qv::daemon::Status record = bigStatus();
  for (auto _ : state) {
    std::string text = qv::json::Marshal(record);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_decodeMeshStatus)->Arg(kPeers)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_marshalDaemonStatus)->Arg(kPeers)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  GrowthReporter reporter;
  if (!RunBenchmarks(argc, argv, reporter)) return 1;
  const double decode = reporter.Time("BM_decodeMeshStatus", kPeers);
  const double encode = reporter.Time("BM_marshalDaemonStatus", kPeers);
  std::printf("decode %.3f ms (goal %.1f ms), the daemon's encoding %.3f ms\n", decode,
              kMaxDecodeMs, encode);
  if (decode <= 0 || decode > kMaxDecodeMs) {
    std::printf("decode %s\n", decode <= 0 ? "has no result" : "EXCEEDS THE GOAL");
    return 1;
  }
  return 0;
}
