// The built menu-bar app left alone with a status of 100 peers (root). It runs in a namespace of
// its own on the offscreen Qt platform, with settings in a scratch folder, and polls a server
// there that answers GET /localapi/status on 127.0.0.1:8088 with one fixed record written by the
// daemon's encoder: Running, an exit in use and verified, this node an exit with clients of its
// own. Once it has settled, its resident memory and processor time are sampled over a window.
// Reports the resident memory after settling and its maximum over the window, the CPU share of
// one core, the polls answered, and the exit status after SIGTERM. Exits 1 when a goal is missed
// (resident memory within 80 MiB, CPU under 1 % of one core, exit status 0) or the app polled
// less often than its interval gives, 77 when it cannot run here (not root, no namespaces, the
// app not built).
//
// Environment:
//   QV_APP_IDLE_BENCH_SECONDS   the window sampled (30)
//   QV_APP_IDLE_BENCH_LOG       a file to keep the app's output in
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_folder.h"
#include "bench/bench_process.h"
#include "internal/daemon/status/status.h"
#include "internal/daemon/status/status_json.h"
#include "menubar-app/core/location_reporter.h"
#include "menubar-app/core/mesh_status.h"
#include "menubar-app/core/store.h"
#include "platform/base/bytes.h"
#include "platform/http/server.h"
#include "platform/json/codec.h"
#include "platform/net/tcp.h"
#include "test/support/child.h"
#include "test/support/netns.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kStatusAddr = "127.0.0.1:8088";  // where the app's store polls
constexpr size_t kPeers = 100;
constexpr size_t kExits = 10;        // every tenth peer offers itself as an exit
constexpr size_t kExitClients = 10;  // peers using this node as their exit
constexpr double kRssGoalMiB = 80;
constexpr double kCpuGoal = 0.01;  // share of one core
constexpr auto kSettle = 10s;
constexpr auto kWindow = 30s;
constexpr auto kSample = 500ms;
constexpr auto kExitWait = 5s;

daemon::Status IdleStatus() {
  daemon::Status s;
  s.State = std::string(daemon::kStateRunning);
  s.CoordURL = "https://coord.example.test";
  s.Version = 42;
  s.Self = {.Name = "office-mac",
            .MeshIP = "100.64.0.1",
            .KeyShort = "a1b2c3d4",
            .Role = "exit",
            .Platform = "macos",
            .Online = true,
            .PathType = std::string(daemon::kPathNone)};
  static constexpr const char* kPlatforms[] = {"linux", "macos", "windows", ""};
  for (size_t i = 0; i < kPeers; ++i) {
    const std::string n = std::to_string(i);
    s.Peers.push_back(
        {.Name = "peer-" + n + "-laptop",
         .MeshIP = StrCat("100.64.", 1 + i / 250, ".", 2 + i % 250),
         .KeyShort = "k" + n,
         .Role = i % (kPeers / kExits) == 0 ? "exit" : "plain",
         .Platform = kPlatforms[i % 4],
         .RemoteAccessAllowed = i % 2 == 0,
         .Online = i % 5 != 4,
         .PathType = std::string(i % 3 == 0 ? daemon::kPathRelay : daemon::kPathDirect)});
  }
  s.ActiveExit = s.SelectedExit = s.Peers[0].Name;
  s.Peers[0].PathType = std::string(daemon::kPathExit);
  s.ExitTrafficVerified = true;
  s.KillSwitch = true;
  s.DNS = "100.100.100.100";
  auto seen = ParseRFC3339("2026-03-01T10:00:00Z");
  for (size_t i = 0; i < kExitClients; ++i) {
    s.ExitClients.push_back(
        {.Name = "client-" + std::to_string(i),
         .MeshIP = StrCat("100.65.0.", i + 2),
         .State = std::string(i % 4 == 3 ? daemon::kClientConnecting : daemon::kClientActive),
         .Online = true,
         .LastSeen = seen.ok() ? *seen : OffsetTime{}});
  }
  return s;
}

// Answers every GET /localapi/status with the same text and counts the answers; anything else
// gets a 404 and is counted apart.
class StatusServer {
 public:
  // Listens on kStatusAddr inside ns.
  static Result<std::unique_ptr<StatusServer>> Start(testsupport::Netns& ns, std::string body) {
    auto s = std::unique_ptr<StatusServer>(new StatusServer(std::move(body)));
    Error started;
    ns.Do([&] {
      auto l = net::ListenTCP(kStatusAddr);
      if (!l.ok()) {
        started = l.error();
        return;
      }
      s->listener_ = std::move(*l);
      s->thread_ = std::thread([p = s.get()] { (void)p->server_.Serve(*p->listener_); });
    });
    if (!started.ok()) return started;
    return s;
  }
  ~StatusServer() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  size_t polls() const { return polls_.load(); }
  size_t others() const { return others_.load(); }

 private:
  explicit StatusServer(std::string body)
      : body_(std::move(body)), server_(http::ServerOptions{.handler = [this](auto& w, auto& r) {
          if (r.method != "GET" || r.path != "/localapi/status") {
            others_.fetch_add(1);
            http::ReplyError(w, "404 page not found", 404);
            return;
          }
          w.header().Set("Content-Type", "application/json");
          (void)w.Write(body_);
          polls_.fetch_add(1);
        }}) {}

  const std::string body_;
  std::atomic<size_t> polls_{0};
  std::atomic<size_t> others_{0};
  http::Server server_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

// The app: SIGTERM, then SIGKILL, on every path that leaves it running.
struct App {
  pid_t pid = -1;
  ~App() {
    if (pid > 0) testsupport::EndChild(pid, 3s);
  }
};

struct Figures {
  size_t status_bytes = 0;
  long rss_settled = -1, rss_max = -1;
  double cpu = -1;  // share of one core over the window
  double cpu_per_poll_ms = -1;
  double window = 0;
  size_t polls_settle = 0, polls_window = 0, others = 0;
  size_t polls_expected_settle = 0, polls_expected_window = 0;
  int exit_status = -1;
  double exit_seconds = -1;
};

// Polls the interval gives over that many seconds, less one for where its ticks fall.
size_t ExpectedPolls(double seconds) {
  const double interval = std::chrono::duration<double>(app::Store::kPollInterval).count();
  return static_cast<size_t>(std::max(0.0, seconds / interval - 1));
}

Error Run(const std::string& program, Figures& f) {
  auto ns = testsupport::Netns::Create("appidle");
  if (!ns.ok()) return ns.error();
  const std::string body = json::Marshal(IdleStatus()) + "\n";
  f.status_bytes = body.size();
  // A record the app would not take whole would leave it idle on a smaller panel.
  auto decoded = app::decodeMeshStatus(body);
  if (!decoded.ok()) return Wrap(decoded.error(), "the app's decoder refuses the status");
  if (decoded->peers.size() != kPeers || decoded->exitClients.size() != kExitClients)
    return Error::New("the app's decoder does not see every peer and exit client");
  auto server = StatusServer::Start(**ns, body);
  if (!server.ok()) return server.error();

  // Settings, caches, data and a runtime folder of its own, with the launch reminder (a modal
  // alert) dismissed.
  Folder dir;
  if (dir.path.empty()) return Error::New("cannot make a scratch folder");
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir.path + "/config/Quorvalen", ec);
  if (ec) return Error::New("make the settings folder: " + ec.message());
  // Qt takes a runtime folder only when it is the user's alone.
  fs::create_directories(dir.path + "/runtime", ec);
  fs::permissions(dir.path + "/runtime", fs::perms::owner_all, ec);
  if (ec) return Error::New("make the runtime folder: " + ec.message());
  std::ofstream(dir.path + "/config/Quorvalen/QuorvalenMenuApp.json")
      << "{\"" << app::LocationPrivacyReminder::kDismissedKey << "\": true}\n";
  const std::string log = dir.path + "/app.log";
  struct KeepLog {
    const std::string& from;
    ~KeepLog() {
      if (const char* to = std::getenv("QV_APP_IDLE_BENCH_LOG"); to && *to) {
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
      }
    }
  } keep{log};
  auto report = [&](Error e) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cerr << "--- app output (last 3000 bytes)\n"
              << text.substr(text.size() > 3000 ? text.size() - 3000 : 0) << "\n";
    return e;
  };

  // Spawned from the namespace's own thread, so the app's PID is the one measured.
  App a;
  (*ns)->Do([&] {
    a.pid = testsupport::SpawnLogged({program}, log,
                                     {{"QT_QPA_PLATFORM", "offscreen"},
                                      {"HOME", dir.path},
                                      {"XDG_CONFIG_HOME", dir.path + "/config"},
                                      {"XDG_CACHE_HOME", dir.path + "/cache"},
                                      {"XDG_DATA_HOME", dir.path + "/data"},
                                      {"XDG_RUNTIME_DIR", dir.path + "/runtime"},
                                      {"LANGUAGE", "en"}});
  });
  if (a.pid <= 0) return Error::New("cannot start " + program);
  auto exited = [&] {
    if (::waitpid(a.pid, nullptr, WNOHANG) != a.pid) return false;
    a.pid = -1;
    return true;
  };

  if (!Nap(kSettle)) return Interrupted();
  if (exited()) return report(Error::New("the app exited while settling"));
  f.polls_settle = (*server)->polls();
  f.polls_expected_settle = ExpectedPolls(Seconds(kSettle));
  if (f.polls_settle < f.polls_expected_settle) {
    return report(
        Error::New(StrCat("the app polled ", f.polls_settle, " times in ", Seconds(kSettle),
                          " s of settling, expected at least ", f.polls_expected_settle)));
  }
  f.rss_settled = f.rss_max = RssKiB(a.pid);

  f.window = std::max(
      1.0, EnvNumber("QV_APP_IDLE_BENCH_SECONDS", std::chrono::duration<double>(kWindow).count()));
  const size_t polls0 = (*server)->polls();
  const double cpu0 = CpuSeconds(a.pid);
  const auto w0 = Clock::now();
  while (Seconds(Clock::now() - w0) < f.window) {
    if (!Nap(kSample)) return Interrupted();
    if (exited()) return report(Error::New("the app exited while idle"));
    f.rss_max = std::max(f.rss_max, RssKiB(a.pid));
  }
  const double cpu = CpuSeconds(a.pid) - cpu0;
  f.cpu = cpu / Seconds(Clock::now() - w0);
  f.polls_window = (*server)->polls() - polls0;
  f.polls_expected_window = ExpectedPolls(f.window);
  if (f.polls_window > 0) f.cpu_per_poll_ms = 1000 * cpu / static_cast<double>(f.polls_window);
  f.others = (*server)->others();
  if (f.polls_window < f.polls_expected_window) {
    return report(Error::New(StrCat("the app polled ", f.polls_window, " times in the ", f.window,
                                    " s window, expected at least ", f.polls_expected_window)));
  }

  const auto s0 = Clock::now();
  ::kill(a.pid, SIGTERM);
  int st = 0;
  pid_t r = 0;
  while ((r = ::waitpid(a.pid, &st, WNOHANG)) == 0 && Clock::now() - s0 < kExitWait && !gStop)
    std::this_thread::sleep_for(5ms);
  if (gStop) return Interrupted();
  if (r != a.pid) return report(Error::New("the app did not exit within 5 s of SIGTERM"));
  a.pid = -1;
  f.exit_seconds = Seconds(Clock::now() - s0);
  f.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (f.exit_status != 0) (void)report({});
  return {};
}

}  // namespace
}  // namespace qv::bench

int main() {
  using namespace qv::bench;
  if (std::string why = StartNamespaceBench(); !why.empty()) {
    std::cerr << "app_idle_bench: skipped: " << why << "\n";
    return 77;
  }
  const std::string program = QV_APP_BUNDLE "/Contents/MacOS/QuorvalenMenuApp";
  if (::access(program.c_str(), X_OK) != 0) {
    std::cerr << "app_idle_bench: skipped: " << program << " is not built\n";
    return 77;
  }

  Figures f;
  if (qv::Error e = Run(program, f); !e.ok()) {
    std::cerr << "app_idle_bench: " << e.message() << "\n";
    return gStop ? 130 : 1;
  }
  std::printf("peers                          %zu (%zu exits, %zu exit clients; %zu bytes)\n",
              kPeers, kExits, kExitClients, f.status_bytes);
  std::printf(
      "polls answered                 %zu while settling (%.0f s), %zu over the window "
      "(at least %zu expected)\n",
      f.polls_settle, Seconds(kSettle), f.polls_window, f.polls_expected_window);
  std::printf("other requests                 %zu\n", f.others);
  std::printf("RSS after settling             %8.1f MiB (goal <= %.0f MiB)\n", MiB(f.rss_settled),
              kRssGoalMiB);
  std::printf("RSS max over %4.0f s            %8.1f MiB (goal <= %.0f MiB)\n", f.window,
              MiB(f.rss_max), kRssGoalMiB);
  std::printf(
      "CPU while idle                 %8.2f %% of one core over %.0f s (goal < %.0f %%; "
      "%.2f ms a poll)\n",
      100 * f.cpu, f.window, 100 * kCpuGoal, f.cpu_per_poll_ms);
  std::printf("SIGTERM to exit                %8.2f s, status %d\n", f.exit_seconds, f.exit_status);

  bool missed = false;
  auto miss = [&](bool bad, const std::string& what) {
    if (!bad) return;
    std::printf("app_idle_bench: goal missed: %s\n", what.c_str());
    missed = true;
  };
  miss(MiB(f.rss_settled) > kRssGoalMiB, "RSS after settling within 80 MiB");
  miss(MiB(f.rss_max) > kRssGoalMiB, "RSS over the window within 80 MiB");
  miss(f.cpu >= kCpuGoal, "CPU while idle under 1 % of one core");
  miss(f.exit_status != 0, "exit status 0 after SIGTERM");
  return missed ? 1 : 0;
}
