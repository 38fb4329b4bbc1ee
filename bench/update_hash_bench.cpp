// Hashing an update package: UpdateSecurity::sha256 over a 200 MiB file against
// `openssl dgst -sha256` on the same file in the same run. The ratio benchmark times both in one
// loop and fails when ours is slower than 0.9 of openssl's rate, or when hashing grows the
// process's peak memory by more than a few read buffers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_folder.h"
#include "menubar-app/core/update_security.h"
#include "platform/proc/command.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr size_t kPackageSize = 200u << 20;
constexpr double kMinRatio = 0.9;
// Peak memory growth allowed while hashing: the 1 MiB read buffer and some slack.
constexpr long kMaxPeakGrowthKiB = 8 << 10;

struct Package {
  Package() {
    path = folder.path + "/package.pkg";
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t done = 0; done < kPackageSize; done += chunk.size()) {
      for (char& c : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  bench::Folder folder;
  std::string path;
};

Package& package() {
  static Package p;
  return p;
}

long peakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

Clock::duration ours(std::string* digest = nullptr) {
  const std::string& path = package().path;
  const auto start = Clock::now();
  auto d = app::UpdateSecurity::sha256(path);
  const auto took = Clock::now() - start;
  if (!d.ok()) {
    std::fprintf(stderr, "sha256: %s\n", d.error().message().c_str());
    std::abort();
  }
  if (digest) *digest = *d;
  return took;
}

Clock::duration openssl(std::string* digest = nullptr) {
  proc::Command cmd;
  cmd.path = "/usr/bin/openssl";
  cmd.args = {"dgst", "-sha256", "-r", package().path};
  const auto start = Clock::now();
  auto out = proc::Run(Background(), cmd);
  const auto took = Clock::now() - start;
  if (!out.ok()) {
    std::fprintf(stderr, "openssl: %s\n", out.error().message().c_str());
    std::abort();
  }
  if (digest) *digest = out->output.substr(0, 64);
  return took;
}

void BM_Sha256OfPackage(benchmark::State& state) {
  ours();  // makes the file and brings it into the page cache
  for (auto _ : state) state.SetIterationTime(std::chrono::duration<double>(ours()).count());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

void BM_OpensslDgst(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(std::chrono::duration<double>(openssl()).count());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

// Both in the same loop over the same cached file, so the ratio compares like with like.
void BM_HashAgainstOpenssl(benchmark::State& state) {
  package();
  // Taken before the first hash of this process, so a hash that held the file would show.
  const long before = peakKiB();
  std::string a, b;
  ours(&a);  // brings the file into the page cache for both
  openssl(&b);
  if (a != b) state.SkipWithError("the digests differ");
  Clock::duration o{}, s{};
  for (auto _ : state) {
    o += ours();
    s += openssl();
  }
  const long growth = peakKiB() - before;
  const double ratio =
      std::chrono::duration<double>(s).count() / std::chrono::duration<double>(o).count();
  state.counters["ours_per_openssl"] = ratio;
  state.counters["peak_growth_KiB"] = static_cast<double>(growth);
  if (ratio < kMinRatio) state.SkipWithError("hashing is slower than 0.9 of openssl's rate");
  if (growth > kMaxPeakGrowthKiB) state.SkipWithError("hashing grew the peak memory");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize * 2));
}

// The ratio first, so its peak memory is measured before any other hash ran.
BENCHMARK(BM_HashAgainstOpenssl)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256OfPackage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpensslDgst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
