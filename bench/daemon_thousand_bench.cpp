// One real quorvalend in a namespace of its own, with the stand-in tools in translate mode, given
// a map of 1,000 peers (each with a real ML-KEM key, a mesh address and an endpoint) by the
// fixture coordinator in a second namespace, with a STUN server beside it. Reports the time from
// the map's arrival to the engine's "wg: reconfigured" line with every peer (and to the peers'
// post-quantum sessions published, which that waits for), the tool runs that took, the resident
// memory with no peers and after the map, the CPU the idle daemon uses over 30 s, the resident
// memory's growth over a window, and SIGTERM to exit with the tool runs of the shutdown. Exits 1
// when a goal is missed (configure within 10 s, exit within 5 s, resident memory and its growth
// within their bounds), 77 when it cannot run here (not root, no namespaces, no turnserver,
// programs not built).
//
// Environment:
//   QV_THOUSAND_BENCH_PEERS        peers in the map (1000)
//   QV_THOUSAND_BENCH_SECONDS      the window over which memory must stay flat (60; 1800 gives
//                                  the 30-minute figure)
//   QV_THOUSAND_BENCH_RSS_MIB      bound on resident memory after the map (48)
//   QV_THOUSAND_BENCH_GROWTH_MIB   bound on its growth over the window (2)
//   QV_THOUSAND_BENCH_LOG          a file to keep the daemon's log in
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/bench_process.h"
#include "internal/daemon/localapi_client.h"
#include "internal/daemon/status/status.h"
#include "internal/magicsock/coturn_testing.h"
#include "internal/types/key.h"
#include "internal/types/records.h"
#include "platform/base/bytes.h"
#include "platform/pq/ml_kem.h"
#include "test/demo/scenario.h"
#include "test/fixtures/coord_server.h"
#include "test/support/child.h"
#include "test/support/netns.h"
#include "test/support/temp_dir.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kWanAddr = "198.18.0.1";
constexpr const char* kMacAddr = "198.18.0.11";
constexpr int kCoordPort = 8080;
constexpr int kSTUNPort = 3478;
constexpr double kConfigureGoal = 10.0;  // seconds
constexpr double kExitGoal = 5.0;        // seconds
constexpr auto kIdleWindow = 30s;
constexpr auto kSettle = 10s;

// How many lines of a file there are, and those of them from line `from` on that hold every
// needle.
struct LogScan {
  size_t lines = 0;
  size_t matching = 0;
};
LogScan Scan(const std::string& path, size_t from, const std::vector<std::string>& needles) {
  std::ifstream in(path);
  std::string line;
  LogScan s;
  while (std::getline(in, line)) {
    if (s.lines++ < from) continue;
    if (std::all_of(needles.begin(), needles.end(),
                    [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
      ++s.matching;
    }
  }
  return s;
}

// The stand-in's calls from line `from` of its log on, counted by tool and verb ("route add").
std::map<std::string, size_t> ToolCalls(const std::string& log, size_t from, size_t* lines) {
  std::ifstream in(log);
  std::string line;
  std::map<std::string, size_t> out;
  size_t n = 0;
  while (std::getline(in, line)) {
    if (n++ < from) continue;
    const size_t tool = line.find("\"tool\":\"");
    const size_t args = line.find("\"args\":[\"");
    if (tool == std::string::npos || args == std::string::npos) continue;
    std::string name = line.substr(tool + 8, line.find('"', tool + 8) - tool - 8);
    name = name.substr(name.rfind('/') + 1);
    // The verb is the first argument that is not an option ("-n").
    std::string verb;
    size_t at = args + 8;
    for (int k = 0; k < 3 && line[at] == '"'; ++k) {
      const size_t end = line.find('"', at + 1);
      std::string a = line.substr(at + 1, end - at - 1);
      at = end + 2;
      if (!a.empty() && a[0] != '-') {
        verb = a;
        break;
      }
    }
    ++out[name + (name == "route" ? " " + verb : "")];
  }
  if (lines) *lines = n;
  return out;
}

std::string CallsText(const std::map<std::string, size_t>& calls) {
  std::string s;
  for (const auto& [name, n] : calls) s += StrCat(s.empty() ? "" : ", ", name, " ", n);
  return s.empty() ? "none" : s;
}

// The daemon: SIGTERM, then SIGKILL, on every path that leaves it running.
struct Daemon {
  pid_t pid = -1;
  ~Daemon() {
    if (pid > 0) testsupport::EndChild(pid, 3s);
  }
};

Error WaitUntil(Clock::duration limit, const std::string& what, const std::function<bool()>& cond) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return Error::New(what + " did not happen");
    if (!Nap(20ms)) return Interrupted();
  }
  return {};
}

struct Figures {
  double configure = -1, sessions = -1, exit = -1;
  long rss_empty = -1, rss_map = -1, rss_first = -1, rss_last = -1, rss_max = -1;
  double idle_cpu = -1;  // share of one core
  double window = 0;
  int exit_status = -1;
  std::map<std::string, size_t> apply_calls, stop_calls;
};

Error Run(const demo::Programs& programs, size_t peers, Figures& f) {
  testsupport::TempDir turn("qv-bench-turn");  // outlives the namespaces and so the server
  auto wan = testsupport::Netns::Create("wan");
  if (!wan.ok()) return wan.error();
  auto mac = testsupport::Netns::Create("mac");
  if (!mac.ok()) return mac.error();
  QV_RETURN_IF_ERROR(testsupport::Veth(**mac, "en0", {StrCat(kMacAddr, "/24")}, **wan, "vmac",
                                       {StrCat(kWanAddr, "/24")}));
  if (auto r = (*mac)->Ip({"route", "add", "default", "via", kWanAddr}); !r.ok()) {
    return r.error();
  }

  // The coordinator in this process, listening inside the wan namespace.
  std::unique_ptr<fixtures::CoordServer> coord;
  Error started;
  (*wan)->Do([&] {
    auto s = fixtures::CoordServer::Start(StrCat(kWanAddr, ":", kCoordPort), {});
    if (s.ok()) {
      coord = std::move(*s);
    } else {
      started = s.error();
    }
  });
  QV_RETURN_IF_ERROR(started);

  // The STUN server the daemon is given: with nothing answering there, each poll would first wait
  // out the discovery's time-out, which is no part of applying a map.
  (*wan)->Start(testsupport::SystemTool("turnserver"),
                magicsock::TurnserverArgs({kWanAddr}, kSTUNPort, turn.path()));
  bool answered = false;
  (*wan)->Do([&] {
    answered =
        !magicsock::WaitForSTUN(net::AddrPort::MustParse(StrCat(kWanAddr, ":", kSTUNPort))).empty();
  });
  if (!answered) return Error::New("the STUN server did not answer");

  Folder dir;
  if (dir.path.empty()) return Error::New("cannot make a scratch folder");
  namespace fs = std::filesystem;
  const std::string tools = dir.path + "/tools";
  std::error_code ec;
  fs::copy(programs.tool_folder, tools,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return Error::New("copy the tool folder: " + ec.message());
  fs::remove(tools + "/standin/log.jsonl", ec);
  std::ofstream(tools + "/standin/state/network.json")
      << R"({"services": [{"name": "Wi-Fi", "port": "Wi-Fi", "device": "en0", "dhcp_dns": [")"
      << kWanAddr << R"("]}]})";
  std::ofstream(tools + "/standin/state/IOPlatformUUID") << "D3E0C0DE-0000-4000-8000-000000001000";
  const std::string log = dir.path + "/daemon.log";
  const std::string calls = tools + "/standin/log.jsonl";
  const std::string sock = dir.path + "/sock";

  // The daemon's log outlives the folder when asked for.
  struct KeepLog {
    const std::string& from;
    ~KeepLog() {
      if (const char* to = std::getenv("QV_THOUSAND_BENCH_LOG"); to && *to) {
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
      }
    }
  } keep{log};
  Daemon d;
  d.pid = testsupport::SpawnLogged(
      {testsupport::SystemTool("ip"), "netns", "exec", (*mac)->name(), programs.quorvalend,
       "-coord", StrCat("http://", kWanAddr, ":", kCoordPort), "-state", dir.path + "/state",
       "-socket", sock, "-hostname", "mac-bench", "-stun", StrCat(kWanAddr, ":", kSTUNPort)},
      log, {{"QV_TOOL_ROOT", tools}});
  if (d.pid <= 0) return Error::New("cannot start quorvalend");
  auto report = [&](Error e) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cerr << "--- daemon log (last 3000 bytes)\n"
              << text.substr(text.size() > 3000 ? text.size() - 3000 : 0) << "\n";
    return e;
  };

  Error up = WaitUntil(30s, "Running with no peers", [&] {
    auto s = daemon::FetchStatus(Background(), sock);
    return s.ok() && s->State == daemon::kStateRunning;
  });
  if (!up.ok()) return report(up);
  if (!Nap(3s)) return Interrupted();
  f.rss_empty = RssKiB(d.pid);

  // The peers, made before the clock starts.
  std::vector<types::Node> nodes;
  nodes.reserve(peers);
  for (size_t i = 0; i < peers; ++i) {
    auto key = types::GenerateKey();
    if (!key.ok()) return key.error();
    auto pub = key->Public();
    if (!pub.ok()) return pub.error();
    auto kem = pq::MlKem768GenerateKeyPair();
    if (!kem.ok()) return kem.error();
    types::Node n;
    n.Name = StrCat("peer-", i + 1);
    n.Key = *pub;
    n.PQKEMPublicKey.assign(kem->ek.begin(), kem->ek.end());
    const std::string mesh = Quad(100, (65u << 16) + static_cast<uint32_t>(i) + 1);
    n.MeshIPs = {mesh};
    n.AllowedIPs = {mesh + "/32"};
    n.Endpoints = {Quad(10, static_cast<uint32_t>(i) + 1) + ":41641"};
    n.Online = true;
    nodes.push_back(std::move(n));
  }
  size_t log_from = Scan(log, 0, {}).lines;
  size_t calls_from = 0;
  (void)ToolCalls(calls, 0, &calls_from);
  const std::string done_marker = StrCat("peers=", peers);

  const auto t0 = Clock::now();
  coord->AddNodes(std::move(nodes));
  Error configured = WaitUntil(600s, "wg: reconfigured with every peer", [&] {
    if (f.sessions < 0 && coord->Sessions().size() >= peers)
      f.sessions = Seconds(Clock::now() - t0);
    return Scan(log, log_from, {"wg: reconfigured", done_marker}).matching > 0;
  });
  if (!configured.ok()) return report(configured);
  f.configure = Seconds(Clock::now() - t0);
  size_t calls_after = 0;
  f.apply_calls = ToolCalls(calls, calls_from, &calls_after);

  // Settled: the maps that follow the sessions' publication applied.
  if (!Nap(kSettle)) return Interrupted();
  f.rss_map = RssKiB(d.pid);
  const double window = std::max(EnvNumber("QV_THOUSAND_BENCH_SECONDS", 60),
                                 std::chrono::duration<double>(kIdleWindow).count());
  f.window = window;
  const auto w0 = Clock::now();
  const double cpu0 = CpuSeconds(d.pid);
  f.rss_first = f.rss_max = RssKiB(d.pid);
  bool idle_taken = false;
  while (Seconds(Clock::now() - w0) < window) {
    if (!Nap(1s)) return Interrupted();
    if (::waitpid(d.pid, nullptr, WNOHANG) == d.pid) {
      d.pid = -1;
      return report(Error::New("the daemon exited while idle"));
    }
    if (!idle_taken && Clock::now() - w0 >= kIdleWindow) {
      f.idle_cpu = (CpuSeconds(d.pid) - cpu0) / Seconds(Clock::now() - w0);
      idle_taken = true;
    }
    f.rss_last = RssKiB(d.pid);
    f.rss_max = std::max(f.rss_max, f.rss_last);
  }

  size_t stop_from = 0;
  (void)ToolCalls(calls, 0, &stop_from);
  const auto s0 = Clock::now();
  ::kill(d.pid, SIGTERM);
  int st = 0;
  pid_t r = 0;
  while ((r = ::waitpid(d.pid, &st, WNOHANG)) == 0 && Clock::now() - s0 < 300s && !gStop) {
    std::this_thread::sleep_for(5ms);
  }
  f.exit = Seconds(Clock::now() - s0);
  if (gStop) return Interrupted();
  if (r != d.pid) return report(Error::New("the daemon did not exit within 300 s of SIGTERM"));
  d.pid = -1;
  f.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  f.stop_calls = ToolCalls(calls, stop_from, nullptr);
  coord->Close();
  return {};
}

}  // namespace
}  // namespace qv::bench

int main() {
  using namespace qv::bench;
  if (std::string why = StartNamespaceBench(); !why.empty()) {
    std::cerr << "daemon_thousand_bench: skipped: " << why << "\n";
    return 77;
  }
  if (qv::testsupport::SystemTool("turnserver").empty()) {
    std::cerr << "daemon_thousand_bench: skipped: turnserver (Debian coturn) is not installed; run "
                 "scripts/bootstrap\n";
    return 77;
  }
  const qv::demo::Programs programs = qv::demo::BuiltPrograms();
  for (const std::string* p : {&programs.quorvalend, &programs.tool_folder}) {
    if (::access(p->c_str(), R_OK) != 0) {
      std::cerr << "daemon_thousand_bench: skipped: " << *p << " is not built\n";
      return 77;
    }
  }
  const size_t peers = static_cast<size_t>(EnvNumber("QV_THOUSAND_BENCH_PEERS", 1000));
  const double rss_bound = EnvNumber("QV_THOUSAND_BENCH_RSS_MIB", 48);
  const double growth_bound = EnvNumber("QV_THOUSAND_BENCH_GROWTH_MIB", 2);

  Figures f;
  if (qv::Error e = Run(programs, peers, f); !e.ok()) {
    std::cerr << "daemon_thousand_bench: " << e.message() << "\n";
    return gStop ? 130 : 1;
  }
  std::printf("peers                          %zu\n", peers);
  std::printf("map arrival to sessions stored %8.2f s\n", f.sessions);
  std::printf("map arrival to configured      %8.2f s   (goal <= %.0f s)\n", f.configure,
              kConfigureGoal);
  std::printf("  of it after sessions stored  %8.2f s\n", f.configure - f.sessions);
  std::printf("  tool runs until configured   %s\n", CallsText(f.apply_calls).c_str());
  std::printf("RSS with no peers              %8.1f MiB\n", MiB(f.rss_empty));
  std::printf("RSS after the map              %8.1f MiB (goal <= %.0f MiB; %.1f KiB per peer)\n",
              MiB(f.rss_map), rss_bound,
              static_cast<double>(f.rss_map - f.rss_empty) / static_cast<double>(peers));
  std::printf("CPU while idle                 %8.2f %% of one core over %lld s\n", 100 * f.idle_cpu,
              static_cast<long long>(kIdleWindow.count()));
  std::printf("RSS over %4.0f s                %8.1f -> %.1f MiB, max %.1f (goal growth <= %.1f)\n",
              f.window, MiB(f.rss_first), MiB(f.rss_last), MiB(f.rss_max), growth_bound);
  std::printf("SIGTERM to exit                %8.2f s   (goal <= %.0f s), status %d\n", f.exit,
              kExitGoal, f.exit_status);
  std::printf("  tool runs at shutdown        %s\n", CallsText(f.stop_calls).c_str());

  bool missed = false;
  auto miss = [&](bool bad, const std::string& what) {
    if (!bad) return;
    std::printf("daemon_thousand_bench: goal missed: %s\n", what.c_str());
    missed = true;
  };
  miss(f.configure > kConfigureGoal, "configure within 10 s");
  miss(f.exit > kExitGoal, "exit within 5 s of SIGTERM");
  miss(f.exit_status != 0, "exit status 0");
  char text[96];
  std::snprintf(text, sizeof text, "RSS after the map within %.1f MiB (QV_THOUSAND_BENCH_RSS_MIB)",
                rss_bound);
  miss(MiB(f.rss_map) > rss_bound, text);
  std::snprintf(text, sizeof text, "RSS growth within %.1f MiB (QV_THOUSAND_BENCH_GROWTH_MIB)",
                growth_bound);
  miss(MiB(f.rss_last - f.rss_first) > growth_bound, text);
  return missed ? 1 : 0;
}
