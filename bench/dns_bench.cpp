// The mesh name server's per-query work without sockets: respond for an A hit, an AAAA hit and
// an unknown name under the suffix in a zone of 1,000 names; respond, without upstreams, to a
// plain query and to hostile ones of the same question that make a careless parser follow
// compression pointers at length (each should cost at most a few microseconds more than the
// plain one); and rebuilding the zone from 1,000 and from 10,000 peers, which runs with every
// map change and so must grow no faster than n log n: the run ends with t(10,000)/t(1,000) of
// the rebuild and fails when it exceeds kMaxRatio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/growth_reporter.h"
#include "internal/dns/message.h"
#include "internal/dns/server.h"
#include "internal/dns/test_messages.h"
#include "internal/dns/zone.h"

namespace {

using namespace qv::dns;

// 10 times the peers; n log n gives about 13.3, so 12 leaves no room for anything worse.
constexpr double kMaxRatio = 12.0;

std::vector<qv::types::Node> Peers(int n) {
  std::vector<qv::types::Node> peers(n);
  for (int i = 0; i < n; ++i) {
    peers[i].Name = "Node " + std::to_string(i);
    peers[i].User = "user" + std::to_string(i % 10) + "@example.com";
    peers[i].MeshIPs = {"100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                        "fd7a:115c:a1e0::" + std::to_string(i + 1)};
  }
  return peers;
}

qv::Bytes Query(const std::string& name, uint16_t type) {
  qv::Bytes b = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  b.insert(b.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return b;
}

void RespondTo(benchmark::State& state, const qv::Bytes& q, std::vector<std::string> upstreams) {
  auto zone = NewZone("mesh.test");
  qv::types::Node self;
  self.Name = "self";
  zone->Rebuild(self, Peers(1000));
  auto server = NewServer(zone, "127.0.0.1:0", std::move(upstreams));
  if (!server.ok()) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = (*server)->respond(q);
    benchmark::DoNotOptimize(reply);
  }
}

void Respond(benchmark::State& state, const std::string& name, uint16_t type) {
  RespondTo(state, Query(name, type), {"127.0.0.1:9"});
}

void BM_RespondA(benchmark::State& state) {
  Respond(state, "node-500.user0example-com.mesh.test", kTypeA);
}
void BM_RespondAAAA(benchmark::State& state) {
  Respond(state, "node-500.user0example-com.mesh.test", kTypeAAAA);
}
void BM_RespondUnknown(benchmark::State& state) {
  Respond(state, "nobody.user0example-com.mesh.test", kTypeA);
}
BENCHMARK(BM_RespondA);
BENCHMARK(BM_RespondAAAA);
BENCHMARK(BM_RespondUnknown);

// Without upstreams every name gets a zone answer, so nothing here is forwarded.
void BM_RespondPlain(benchmark::State& state) { RespondTo(state, Query("ab.cd", kTypeA), {}); }
// 10,915 questions in 65,507 bytes, each a pointer to the one before.
void BM_RespondChainedQuestions(benchmark::State& state) {
  RespondTo(state, testing::ChainedQuestions(10915), {});
}
// One record name that follows 8,000 pointers, each to the one before.
void BM_RespondPointerChain(benchmark::State& state) {
  RespondTo(state, testing::PointerChainRecords(8000, 1), {});
}
// As many records as fit in 65,507 bytes, each named by a chain of 127 pointers.
void BM_RespondManyChains(benchmark::State& state) {
  const size_t records =
      (testing::kMaxUDPPayload4 - testing::PointerChainRecords(127, 0).size()) / 12;
  RespondTo(state, testing::PointerChainRecords(127, records), {});
}
// As many empty records as fit in 65,507 bytes.
void BM_RespondManyRecords(benchmark::State& state) {
  RespondTo(state, testing::RootRecords((testing::kMaxUDPPayload4 - 23) / 11), {});
}
BENCHMARK(BM_RespondPlain);
BENCHMARK(BM_RespondChainedQuestions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RespondPointerChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RespondManyChains)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RespondManyRecords)->Unit(benchmark::kMicrosecond);

void BM_Rebuild(benchmark::State& state) {
  const std::vector<qv::types::Node> peers = Peers(static_cast<int>(state.range(0)));
  qv::types::Node self;
  self.Name = "self";
  auto zone = NewZone("mesh.test");
  for (auto _ : state) zone->Rebuild(self, peers);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rebuild)->Arg(1000)->Arg(10000)->Repetitions(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  GrowthReporter reporter;
  if (!RunBenchmarks(argc, argv, reporter)) return 1;
  return reporter.Check({"BM_Rebuild"}, kMaxRatio, GrowthReporter::Missing::kFail) ? 0 : 1;
}
