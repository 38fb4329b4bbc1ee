// The daemon's per-map work that grows with the mesh, at 1,000 and 10,000 peers: the status
// record copied and written as JSON (every local-API status request), and the kill-switch
// policy with the physical endpoints built over every peer's endpoints (every map application;
// underlay hosts come from the name cache). The run ends by printing t(10,000)/t(1,000) per
// function and fails when one exceeds kMaxRatio, which a quadratic duplicate scan would.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/growth_reporter.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/status/status_json.h"
#include "internal/daemon/underlay.h"
#include "platform/base/bytes.h"
#include "platform/json/codec.h"
#include "platform/proc/runner.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {

// 10 times the peers; n log n gives about 13.3, so 12 leaves no room for anything worse.
constexpr double kMaxRatio = 12.0;

namespace {

using bench::Folder;
using bench::Quad;

// A daemon on the log-only engine and enforcer, with ioreg and name lookups answered in memory.
struct Bench {
  Folder dir;
  std::shared_ptr<proc::FakeRunner> tools = std::make_shared<proc::FakeRunner>();
  std::unique_ptr<Daemon> d;

  Bench() {
    tools->Script({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
                  {.output = "  \"IOPlatformUUID\" = \"6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4\"\n"});
    Config cfg;
    cfg.CoordURL = "https://coord.example.test";
    cfg.StateDir = dir.path;
    cfg.STUNAddr = "stun.example.test:3478";
    cfg.KillSwitch = true;
    cfg.Engine = testsupport::NewFakeEngine(testsupport::kCapPeerStats);
    cfg.Logger = log::Logger::Discard();
    cfg.tools = tools;
    cfg.legacyProbe = testsupport::SilentLegacyProber();  // no disco ping leaves the machine
    cfg.lookupHost = [](const Context&, std::string_view host) -> Result<std::vector<net::IPAddr>> {
      if (host == "coord.example.test") return std::vector{net::IPAddr::MustParse("192.0.2.10")};
      if (host == "stun.example.test") return std::vector{net::IPAddr::MustParse("192.0.2.11")};
      return std::vector{net::IPAddr::MustParse("198.51.100.1")};
    };
    auto made = New(std::move(cfg));
    if (made.ok()) d = std::move(*made);
  }
};

void BM_StatusJSON(benchmark::State& state) {
  Bench b;
  if (!b.d) {
    state.SkipWithError("daemon not made");
    return;
  }
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  {
    auto lock = DaemonTestAccess::LockMu(*b.d);
    Status& s = DaemonTestAccess::status(*b.d);
    s.Version = 42;
    for (uint32_t u = 0; u < n; ++u) {
      s.Peers.push_back({.Name = StrCat("mac-", u, " <&>"),
                         .MeshIP = Quad(100, (64u << 16) | u),
                         .KeyShort = "AQEBAQEB\u2026",
                         .Role = "plain",
                         .Platform = "macos",
                         .Online = true,
                         .PathType = "direct"});
      if (u % 10 == 0) {
        s.ExitClients.push_back({.Name = StrCat("mac-", u), .State = "active", .Online = true});
      }
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::Marshal(b.d->Status());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Every peer advertises a public IPv4, an IPv6 and a private endpoint; a tenth of them go
// through the relay bridge's loopback endpoint instead, and the engine's statistics repeat
// every direct one, as the map application hands them over.
void BM_KillSwitchPolicy(benchmark::State& state) {
  Bench b;
  if (!b.d) {
    state.SkipWithError("daemon not made");
    return;
  }
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<std::string> texts;
  texts.reserve(n * 4);
  for (uint32_t u = 0; u < n; ++u) {
    if (u % 10 == 0) {
      texts.push_back(StrCat("127.0.0.1:", 20000 + u % 40000));
      continue;
    }
    texts.push_back(Quad(198, u) + ":41641");
    texts.push_back(StrCat("[2001:db8::", u, "]:41641"));
    texts.push_back(Quad(10, u) + ":41641");
  }
  for (uint32_t u = 1; u < n; u += 10) texts.push_back(Quad(198, u) + ":41641");
  const std::vector<std::string> specs = {"relay.example.test:443|wss|relay.example.test",
                                          "192.0.2.40:443"};
  for (auto _ : state) {
    netguard::Policy p = b.d->killSwitchPolicy(true, texts, false, specs);
    std::vector<net::IPAddr> physical = b.d->exitPhysicalEndpoints(specs);
    std::vector<net::IPAddr> transport = physicalTransportAddrs(texts);
    physical.insert(physical.end(), transport.begin(), transport.end());
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(physical);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

BENCHMARK(BM_StatusJSON)->Arg(1000)->Arg(10000)->Repetitions(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KillSwitchPolicy)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::daemon

int main(int argc, char** argv) {
  GrowthReporter reporter;
  if (!RunBenchmarks(argc, argv, reporter)) return 1;
  return reporter.Check({"BM_StatusJSON", "BM_KillSwitchPolicy"}, qv::daemon::kMaxRatio,
                        GrowthReporter::Missing::kFail)
             ? 0
             : 1;
}
