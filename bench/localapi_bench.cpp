// Keep-alive requests per second to the local API's status route (a fake daemon with 50 peers),
// from 1 and 8 client threads, each on its own connection. Same-run references: the HTTP server
// alone serving the same body from a static route on a unix socket, and the route table on TCP
// without the browser guard. The run ends by printing the ratios and fails when the status route
// is below 0.7 of the bare server or the guarded listener below 0.9 of the unguarded one.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/daemon/localapi.h"
#include "internal/daemon/status/status_json.h"
#include "platform/base/bytes.h"
#include "platform/json/codec.h"
#include "platform/net/tcp.h"
#include "platform/net/unix_socket.h"
#include "test/support/localapi_fake.h"

namespace {

using namespace qv;

// Peer count for the fake daemon's status; FiftyPeers builds the route's snapshot and the
// reference body from it, so both routes serve the same data.
constexpr int kPeers = 50;
constexpr double kMinRouteRatio = 0.7;
constexpr double kMinGuardRatio = 0.9;

// Varied fields: peers 0, 3, 6 … 48 are offline (17 of 50), even indices take the relay path and
// odd ones direct, and only peer 0 has the exit role.
daemon::Status FiftyPeers() {
  daemon::Status s;
  s.State = "Running";
  s.CoordURL = "https://coord.example.net";
  s.Version = 42;
  s.Self = daemon::PeerStatus{.Name = "self.mesh",
                              .MeshIP = "100.64.0.1",
                              .KeyShort = "k0",
                              .Role = "plain",
                              .Online = true,
                              .PathType = "-"};
  for (int i = 0; i < kPeers; ++i) {
    s.Peers.push_back(daemon::PeerStatus{.Name = StrCat("mac-", i, ".mesh"),
                                         .MeshIP = StrCat("100.64.1.", i),
                                         .KeyShort = StrCat("key", i),
                                         .Role = i == 0 ? "exit" : "plain",
                                         .Platform = "macOS",
                                         .Online = i % 3 != 0,
                                         .PathType = i % 2 ? "direct" : "relay"});
  }
  s.DNS = "system";
  return s;
}

// The servers, started once for the whole run.
struct Servers {
  // Temporary directory holding both unix sockets; the destructor removes it with everything
  // inside.
  std::string dir;
  std::string api_sock, ref_sock, guarded_tcp, plain_tcp;
  testsupport::SnapshotDaemon d{FiftyPeers()};
  std::unique_ptr<daemon::LocalAPI> api;
  http::Mux mux;
  http::Mux ref_mux;
  CancelContext stop = WithCancel(Background());
  std::unique_ptr<net::Listener> ref_l, plain_l;
  std::vector<std::thread> threads;

  Servers() {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/qv-lapi-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    api_sock = dir + "/api.sock";
    ref_sock = dir + "/ref.sock";
    api = std::make_unique<daemon::LocalAPI>(daemon::NewLocalAPI(d, api_sock));
    mux = daemon::buildMux(d);

    std::string body = json::Marshal(FiftyPeers()) + "\n";
    ref_mux
        .Handle("GET /localapi/status",
                [body](http::ResponseWriter& w, const http::Request&) {
                  w.header().Set("Content-Type", "application/json");
                  w.Write(body).ok();
                })
        .ok();
    ref_l = std::move(net::ListenUnix(ref_sock).value());
    plain_l = std::move(net::ListenTCP("127.0.0.1:0").value());
    plain_tcp = plain_l->Addr();
    // Binds port 0 only to learn a free port, then closes it; ServeGUI opens its own listener on
    // that address inside its thread.
    auto probe = net::ListenTCP("127.0.0.1:0");
    guarded_tcp = (*probe)->Addr();
    (*probe)->Close().ok();

    // All four serve loops share one cancel context, so the destructor's single cancel stops every
    // one of them.
    Context ctx = stop.ctx;
    threads.emplace_back([this, ctx] { api->Serve(ctx).ok(); });
    threads.emplace_back([this, ctx] { api->ServeGUI(ctx, guarded_tcp).ok(); });
    threads.emplace_back(
        [this, ctx] { daemon::serveListener(ctx, *ref_l, ref_mux.AsHandler()).ok(); });
    threads.emplace_back(
        [this, ctx] { daemon::serveListener(ctx, *plain_l, mux.AsHandler()).ok(); });
    // The API socket and guarded port are opened inside their threads, unlike ref_l and plain_l,
    // which were bound above; this polls up to 2000 × 2 ms, about 4 s, until both accept. If time
    // runs out, construction still finishes and a later Dial fails with its error.
    for (int i = 0; i < 2000; ++i) {
      if (net::DialUnix(Background(), api_sock).ok() &&
          net::DialTCP(Background(), guarded_tcp).ok()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Servers() {
    // Cancel must come before join, or the serve loops never return and join blocks forever.
    stop.cancel();
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(dir);
  }
};

Servers& S() {
  // Function-local static: the servers start on the first Dial, from whichever benchmark thread
  // gets there first, and stop after main returns.
  static Servers s;
  return s;
}

enum Target { kRoute, kReference, kGuarded, kUnguarded };

// Called once per benchmark thread, so each of the 8 threads gets its own connection.
Result<std::unique_ptr<net::Conn>> Dial(Target t) {
  switch (t) {
    case kRoute:
      return net::DialUnix(Background(), S().api_sock);
    case kReference:
      return net::DialUnix(Background(), S().ref_sock);
    case kGuarded:
      return net::DialTCP(Background(), S().guarded_tcp);
    case kUnguarded:
      return net::DialTCP(Background(), S().plain_tcp);
  }
  // Reached only when t is outside the four enumerators.
  return Error::New("no target");
}

// One request and its whole answer on a kept-alive connection; false on any failure.
bool RoundTrip(net::Conn& c, const std::string& req, std::string& buf) {
  if (!c.Write(Background(), AsBytes(req)).ok()) return false;
  buf.clear();
  // need stays npos until the header end is seen, then becomes header size plus body length.
  // Example: "\r\n\r\n" at offset 120 with Content-Length 5000 gives need = 120 + 4 + 5000 = 5124.
  size_t need = std::string::npos;
  uint8_t tmp[16384];
  while (true) {
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The search is case-sensitive and expects exactly one space after the colon, so a chunked
        // reply or a header spelled another way fails the request. A match past end would be
        // inside the body, not a header.
        size_t cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        // 16 is the length of "Content-Length: ".
        need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      }
    }
    // Bytes beyond need would belong to no request on this connection, so receiving more than need
    // counts as failure, not success.
    if (need != std::string::npos && buf.size() >= need) return buf.size() == need;
    auto n = c.Read(Background(), MutableByteView(tmp, sizeof tmp));
    // A zero-byte read means the server closed the connection.
    if (!n.ok() || *n == 0) return false;
    buf.append(reinterpret_cast<const char*>(tmp), *n);
  }
}

void BM_Status(benchmark::State& state, Target t) {
  auto c = Dial(t);
  if (!c.ok()) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  // There is no Connection header because HTTP/1.1 keeps connections alive by default, which every
  // iteration relies on.
  const std::string req =
      "GET /localapi/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  std::string buf;
  for (auto _ : state) {
    if (!RoundTrip(**c, req, buf)) {
      state.SkipWithError("request failed");
      return;
    }
  }
  // Becomes the items_per_second counter that RateReporter reads.
  state.SetItemsProcessed(state.iterations());
}

// ReportAggregatesOnly(false) keeps each of the five repetitions in the runs passed to
// RateReporter, so it can keep the best one.
BENCHMARK_CAPTURE(BM_Status, route_unix, kRoute)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_Status, reference_unix, kReference)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_Status, guarded_tcp, kGuarded)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_Status, unguarded_tcp, kUnguarded)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

// The console table, keeping each run's requests per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Keys look like "BM_Status/route_unix/threads:8". operator[] starts a new key at 0, so the
  // first max takes the run's rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips aggregate rows (mean, median, stddev) and runs that called SkipWithError.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      // The best repetition: the one least disturbed by the rest of the machine.
      if (it != r.counters.end()) {
        double& best = rates_[StrCat(r.run_name.function_name, "/threads:", r.threads)];
        best = std::max(best, static_cast<double>(it->second));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Both thread counts must be present and at or above min. Example: 40000 against 50000 req/s
  // gives 0.80, which passes a 0.7 bound.
  bool Check(const char* name, const char* over, double min) const {
    for (int threads : {1, 8}) {
      std::string suffix = StrCat("/threads:", threads);
      auto a = rates_.find(StrCat("BM_Status/", name, suffix));
      auto b = rates_.find(StrCat("BM_Status/", over, suffix));
      // The b <= 0 test also guards the division below.
      if (a == rates_.end() || b == rates_.end() || b->second <= 0) {
        std::printf("%s / %s, %d threads: no result\n", name, over, threads);
        return false;
      }
      double ratio = a->second / b->second;
      std::printf("%s / %s, %d threads: %.0f / %.0f req/s = %.2f (at least %.1f)%s\n", name, over,
                  threads, a->second, b->second, ratio, min, ratio < min ? " BELOW" : "");
      if (ratio < min) return false;
    }
    return true;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool ok = reporter.Check("route_unix", "reference_unix", kMinRouteRatio);
  // Check comes before && ok, so the guard ratio is still printed when the route check failed.
  ok = reporter.Check("guarded_tcp", "unguarded_tcp", kMinGuardRatio) && ok;
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
