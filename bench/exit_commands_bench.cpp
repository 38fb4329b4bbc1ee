// How long the exit and internet-fallback commands take to answer, through the command-line client
// and the local API socket, against real daemons in the demo's three-node mesh (the macOS tools
// carried out by the stand-in in its namespaces). Each round: `exit use mac-b`, wait until the exit
// carries traffic, fallback on and off while it does, `exit clear`. Prints the median, 95th
// percentile and worst answer per command; exits 1 when a 95th percentile passes
// QV_EXIT_BENCH_BOUND seconds (default 1.0), 77 when the mesh cannot run here (not root, no
// namespaces).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/daemon/localapi_client.h"
#include "test/demo/scenario.h"

namespace qv::demo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 12;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The command's answer time; an error when it failed.
Result<double> Timed(const std::function<Result<ClientRun>()>& run, const std::string& what) {
  const auto start = Clock::now();
  auto r = run();
  const double took = Seconds(Clock::now() - start);
  if (!r.ok()) return Wrap(r.error(), what);
  if (r->status != 0) {
    return Error::New(what + ": exit status " + std::to_string(r->status) + ": " + r->output);
  }
  return took;
}

// The fallback switch as a client of the local API would send it, through curl on the socket.
Result<ClientRun> Fallback(Mesh& m, bool on) {
  auto out = m.Run("a", "/usr/bin/curl",
                   {"-sS", "-f", "-m", "3", "--unix-socket", m.Socket("a"), "-X", "POST",
                    std::string("http://localapi/localapi/settings/internet-fallback?enabled=") +
                        (on ? "true" : "false")});
  if (!out.ok()) return out.error();
  return ClientRun{0, *out};
}

Error WaitActive(Mesh& m) {
  return WaitFor(20s, 100ms, "exit mac-b active", [&](std::string& last) {
    auto s = daemon::FetchStatus(Background(), m.Socket("a"));
    if (!s.ok()) {
      last = s.error().message();
      return false;
    }
    last = "active " + (s->ActiveExit.empty() ? std::string("-") : s->ActiveExit);
    return s->ActiveExit == "mac-b";
  });
}

std::map<std::string, std::vector<double>> gTimes;

Error Rounds(Mesh& m) {
  for (int i = 0; i < kRounds; ++i) {
    const struct {
      const char* name;
      std::function<Result<ClientRun>()> run;
    } commands[] = {
        {"exit use",
         [&] {
           return m.Quorvalen("a", {"exit", "use", "mac-b"});
         }},
        {"fallback on", [&] { return Fallback(m, true); }},
        {"fallback off", [&] { return Fallback(m, false); }},
        {"exit clear",
         [&] {
           return m.Quorvalen("a", {"exit", "clear"});
         }},
    };
    for (const auto& c : commands) {
      auto took = Timed(c.run, c.name);
      if (!took.ok()) return took.error();
      gTimes[c.name].push_back(*took);
      if (std::string(c.name) == "exit use") QV_RETURN_IF_ERROR(WaitActive(m));
    }
  }
  return {};
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace
}  // namespace qv::demo

int main() {
  using namespace qv::demo;
  const Programs programs = BuiltPrograms();
  if (std::string why = UnavailableReason(programs); !why.empty()) {
    std::cerr << "exit_commands_bench: cannot run here: " << why << "\n";
    return 77;
  }
  const char* bound_text = std::getenv("QV_EXIT_BENCH_BOUND");
  const double bound = bound_text ? std::atof(bound_text) : 1.0;
  Options opt;
  opt.last_step = 3;
  opt.while_running = ExtraStep{"exit commands timed", Rounds};
  std::ostringstream progress;
  const Report report = RunScenario(programs, progress, opt);
  if (!report.ok()) {
    std::cerr << progress.str() << SummaryTable(report);
    return 1;
  }
  std::printf("%-13s %5s %8s %8s %8s\n", "command", "runs", "p50 s", "p95 s", "max s");
  bool over = false;
  for (const auto& [name, times] : gTimes) {
    const double p95 = Percentile(times, 0.95);
    std::printf("%-13s %5zu %8.3f %8.3f %8.3f\n", name.c_str(), times.size(),
                Percentile(times, 0.5), p95, *std::max_element(times.begin(), times.end()));
    over = over || p95 > bound;
  }
  if (over) {
    std::printf("exit_commands_bench: a 95th percentile passed %.2f s\n", bound);
    return 1;
  }
  return 0;
}
