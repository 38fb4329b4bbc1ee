// Applying a network map at 1,000 and 10,000 peers, with an exit selected, the kill switch on and
// post-quantum sessions required: the first application (every session checked and
// decapsulated), the committed map applied again (what the relay loop does every 3 s), and a map in
// which one peer moved. Next to them, in the same run, the two references the application must
// stay within: parsing the map's JSON (R_parse) and the session checks alone (R_pq: verify,
// decapsulate and derive for every peer). The run fails when a function grows more than
// kMaxRatio from 1,000 to 10,000 peers, when a re-application or one moved peer costs more than
// R_parse, or when a first application costs more than R_pq + R_parse.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/bench_mesh.h"
#include "bench/growth_reporter.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/probe_pool.h"
#include "internal/daemon/state_dir.h"
#include "internal/pqcrypto/psk.h"
#include "internal/pqcrypto/session.h"
#include "internal/types/records.h"
#include "internal/wgengine/stub_engine.h"
#include "platform/base/bytes.h"
#include "platform/proc/runner.h"
#include "test/support/daemon_fakes.h"

namespace qv::daemon {

using namespace std::chrono_literals;

// 10 times the peers; n log n gives about 13.3, so 12 leaves no room for anything worse.
constexpr double kMaxRatio = 12.0;

namespace {

using bench::Folder;

// One daemon and its map of n peers, made once per size: making the sessions signs n of them.
// Peer 0 is the selected exit. The log-only engine keeps only the last configuration, so the
// runs do not pile up copies of it.
struct Mesh {
  Folder dir;
  std::shared_ptr<proc::FakeRunner> tools = std::make_shared<proc::FakeRunner>();
  std::unique_ptr<Daemon> d;
  types::Netmap map;
  std::string json;

  explicit Mesh(uint32_t n) {
    tools->Script({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
                  {.output = "  \"IOPlatformUUID\" = \"6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4\"\n"});
    if (writeStateFile(dir.path, kNodeIDFile, "n-self").ok() == false) return;
    if (!writeStateFile(dir.path, kPreferredExitFile, "gw").ok()) return;
    Config cfg;
    cfg.CoordURL = "https://coord.example.test";
    cfg.StateDir = dir.path;
    cfg.KillSwitch = true;
    cfg.RequirePQC = true;
    cfg.Engine = wgengine::NewStub(nullptr);
    cfg.Logger = log::Logger::Discard();
    cfg.tools = tools;
    cfg.legacyProbe = testsupport::SilentLegacyProber();  // no disco ping leaves the machine
    cfg.lookupHost = [](const Context&, std::string_view) -> Result<std::vector<net::IPAddr>> {
      return std::vector{net::IPAddr::MustParse("192.0.2.10")};
    };
    auto made = New(std::move(cfg));
    if (!made.ok()) return;
    d = std::move(*made);

    // Peer 0 is the exit, with the default routes.
    map = bench::MeshMapFor(*d, n, [](uint32_t u, types::Node& peer) {
      if (u != 0) return;
      peer.Name = "gw";
      peer.Role = "exit";
      peer.AllowedIPs.push_back("0.0.0.0/0");
      peer.AllowedIPs.push_back("::/0");
    });
    map.Relays = {"relay.example.test:443"};
    json = types::ToJSON(map);
  }

  // Forgets the committed map and everything learnt with it, as a fresh start would.
  void Forget() {
    auto lock = DaemonTestAccess::LockApply(*d);
    auto mu = DaemonTestAccess::LockMu(*d);
    DaemonTestAccess::lastNetmap(*d) = {};
    DaemonTestAccess::memo(*d) = {};
    DaemonTestAccess::pathBook(*d).epSeen.clear();
  }
};

// Released by main before the libraries' own statics go, which the daemons still use.
std::map<uint32_t, std::unique_ptr<Mesh>>& Meshes() {
  static auto* meshes = new std::map<uint32_t, std::unique_ptr<Mesh>>();
  return *meshes;
}

Mesh& MeshOf(uint32_t n) {
  auto& m = Meshes()[n];
  if (!m) m = std::make_unique<Mesh>(n);
  return *m;
}

// Waits, untimed, until what the last application started on other threads is done: its
// probes and its write of the cached map. Applications come seconds apart, by when both are;
// back to back, a round of 10,000 probes or the encoding of the map would share the processors
// with the next application and be counted in its time.
void AfterBackgroundWork(benchmark::State& state, Mesh& m) {
  state.PauseTiming();
  m.d->flushCachedNetmap();
  while (!DaemonTestAccess::probes(*m.d)->Idle()) std::this_thread::sleep_for(1ms);
  state.ResumeTiming();
}

bool Ready(benchmark::State& state, Mesh& m) {
  if (!m.d || m.map.Peers.empty()) {
    state.SkipWithError("mesh not made");
    return false;
  }
  return true;
}

void BM_ParseNetmap(benchmark::State& state) {
  Mesh& m = MeshOf(static_cast<uint32_t>(state.range(0)));
  if (!Ready(state, m)) return;
  for (auto _ : state) {
    auto parsed = types::FromJSON<types::Netmap>(m.json);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.json.size()));
}

void BM_SessionChecks(benchmark::State& state) {
  Mesh& m = MeshOf(static_cast<uint32_t>(state.range(0)));
  if (!Ready(state, m)) return;
  const auto& keys = DaemonTestAccess::pqKeys(*m.d);
  for (auto _ : state) {
    for (size_t i = 0; i < m.map.Peers.size(); ++i) {
      const types::Node& peer = m.map.Peers[i];
      const types::PQSession& s = m.map.PQSessions[i];
      bool ok = pqcrypto::VerifySession(peer.PQSigningPublicKey, s.InitiatorID, s.RecipientID,
                                        s.Ciphertext, s.Signature);
      auto secret = keys->Decapsulate(s.Ciphertext);
      types::Key psk =
          pqcrypto::DeriveWireGuardPSK(secret->view(), s.InitiatorID, s.RecipientID, peer.Key,
                                       m.map.Self.Key, m.map.Self.PQKEMPublicKey);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(psk);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.map.Peers.size()));
}

void BM_ApplyFirst(benchmark::State& state) {
  Mesh& m = MeshOf(static_cast<uint32_t>(state.range(0)));
  if (!Ready(state, m)) return;
  for (auto _ : state) {
    AfterBackgroundWork(state, m);
    state.PauseTiming();
    m.Forget();
    types::Netmap copy = m.map;
    state.ResumeTiming();
    if (Error err = m.d->applyNetmap(std::move(copy)); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}

void BM_ApplyIdentical(benchmark::State& state) {
  Mesh& m = MeshOf(static_cast<uint32_t>(state.range(0)));
  if (!Ready(state, m)) return;
  m.Forget();
  if (!m.d->applyNetmap(m.map).ok()) {
    state.SkipWithError("first application failed");
    return;
  }
  for (auto _ : state) {
    AfterBackgroundWork(state, m);
    if (Error err = m.d->applyCommittedNetmap(); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}

void BM_ApplyOnePeerMoved(benchmark::State& state) {
  Mesh& m = MeshOf(static_cast<uint32_t>(state.range(0)));
  if (!Ready(state, m)) return;
  m.Forget();
  if (!m.d->applyNetmap(m.map).ok()) {
    state.SkipWithError("first application failed");
    return;
  }
  uint64_t version = m.map.Version;
  uint32_t port = 1;
  for (auto _ : state) {
    AfterBackgroundWork(state, m);
    state.PauseTiming();
    types::Netmap next = m.map;
    next.Version = ++version;
    next.Peers[next.Peers.size() / 2].Endpoints[0] = StrCat("203.0.113.9:", port++ % 60000 + 1);
    state.ResumeTiming();
    if (Error err = m.d->applyNetmap(std::move(next)); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}

#define QV_SIZES ->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(3)
BENCHMARK(BM_ParseNetmap) QV_SIZES;
BENCHMARK(BM_SessionChecks) QV_SIZES;
BENCHMARK(BM_ApplyFirst) QV_SIZES->Iterations(3);
BENCHMARK(BM_ApplyIdentical) QV_SIZES;
BENCHMARK(BM_ApplyOnePeerMoved) QV_SIZES;

bool Within(const GrowthReporter& r, const char* fn, double bound, const char* what, int64_t n) {
  const double t = r.Time(fn, n);
  if (t <= 0 || bound <= 0) {
    std::printf("%s/%lld: no result\n", fn, static_cast<long long>(n));
    return false;
  }
  std::printf("%s/%lld = %.1f ms, %.2f x %s (bound 1)%s\n", fn, static_cast<long long>(n), t,
              t / bound, what, t > bound ? " EXCEEDS THE BOUND" : "");
  return t <= bound;
}

}  // namespace
}  // namespace qv::daemon

int main(int argc, char** argv) {
  GrowthReporter reporter;
  if (!RunBenchmarks(argc, argv, reporter)) return 1;
  qv::daemon::Meshes().clear();
  using qv::daemon::Within;
  bool ok = reporter.Check({"BM_ParseNetmap", "BM_SessionChecks", "BM_ApplyFirst",
                            "BM_ApplyIdentical", "BM_ApplyOnePeerMoved"},
                           qv::daemon::kMaxRatio, GrowthReporter::Missing::kFail);
  for (int64_t n : {1000, 10000}) {
    const double parse = reporter.Time("BM_ParseNetmap", n);
    const double pq = reporter.Time("BM_SessionChecks", n);
    ok = Within(reporter, "BM_ApplyIdentical", parse, "R_parse", n) && ok;
    ok = Within(reporter, "BM_ApplyOnePeerMoved", parse, "R_parse", n) && ok;
    ok = Within(reporter, "BM_ApplyFirst", pq + parse, "(R_pq + R_parse)", n) && ok;
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
