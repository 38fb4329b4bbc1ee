// Saving and loading the cached network map at 1,000 and 10,000 peers. The save runs under the
// daemon's apply lock after every map that raised the version, so it must grow no faster than
// n log n: the run ends by printing t(10,000)/t(1,000) per function and fails when one exceeds
// kMaxRatio. Peers carry no post-quantum keys here: with them, 10,000 peers would be far above
// the cache's 8 MiB bound, and the load would refuse the file unread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_folder.h"
#include "bench/growth_reporter.h"
#include "internal/daemon/netmap_cache.h"
#include "platform/base/bytes.h"
#include "platform/base/time_text.h"

namespace {

using namespace qv;
using bench::Folder;

// 10 times the peers; n log n gives about 13.3, so 12 leaves no room for anything worse.
constexpr double kMaxRatio = 12.0;
constexpr std::string_view kCoord = "https://coord.example.net";

types::Key KeyOf(uint32_t i) {
  std::array<uint8_t, 32> b{};
  uint64_t x = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull;
  for (auto& byte : b) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    byte = static_cast<uint8_t>(x >> 56);
  }
  return types::Key(b);
}

types::Netmap MeshMap(const types::Key& priv, int n) {
  types::Netmap m;
  m.Version = 42;
  m.Self.ID = "self";
  m.Self.Key = priv.Public().value_or(types::Key());
  m.Self.MeshIPs = {"100.64.0.1"};
  const OffsetTime seen = *ParseRFC3339("2026-12-15T10:11:12.123456789+01:00");
  m.Peers.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const uint32_t u = static_cast<uint32_t>(i);
    types::Node p;
    p.ID = StrCat("node-", u);
    p.Name = StrCat("mac-", u, ".mesh");
    p.User = "user@example.net";
    p.Key = KeyOf(u);
    p.MeshIPs = {StrCat("100.", 64 + (u >> 16) % 64, ".", (u >> 8) & 0xff, ".", u & 0xff)};
    p.Endpoints = {StrCat("198.51.", (u >> 8) & 0xff, ".", u & 0xff, ":41641"),
                   StrCat("[2001:db8::", u, "]:41641")};
    p.AllowedIPs = p.MeshIPs;
    p.Role = "plain";
    p.Online = true;
    p.LastSeen = seen;
    m.Peers.push_back(std::move(p));
  }
  return m;
}

void BM_saveCachedNetmap(benchmark::State& state) {
  Folder dir;
  const types::Key priv = KeyOf(1 << 30);
  const types::Netmap m = MeshMap(priv, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (Error err = daemon::saveCachedNetmap(dir.path, kCoord, priv, "plain", m); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(
      state.iterations() *
      std::filesystem::file_size(std::filesystem::path(dir.path) / "netmap-lkg.json")));
}

void BM_loadCachedNetmap(benchmark::State& state) {
  Folder dir;
  const types::Key priv = KeyOf(1 << 30);
  const types::Netmap m = MeshMap(priv, static_cast<int>(state.range(0)));
  if (Error err = daemon::saveCachedNetmap(dir.path, kCoord, priv, "plain", m); !err.ok()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = daemon::loadCachedNetmap(dir.path, kCoord, "plain", priv);
    if (!got.ok()) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(BM_saveCachedNetmap)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_loadCachedNetmap)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  GrowthReporter reporter;
  if (!RunBenchmarks(argc, argv, reporter)) return 1;
  return reporter.Check({"BM_saveCachedNetmap", "BM_loadCachedNetmap"}, kMaxRatio,
                        GrowthReporter::Missing::kFail)
             ? 0
             : 1;
}
