// The status and privacy pages in a real browser: Chromium, driven by puppeteer-core, with the
// loopback listener in front of a fake daemon, all inside a namespace that has only lo.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "internal/daemon/localapi.h"
#include "platform/base/mutex.h"
#include "platform/json/codec.h"
#include "platform/net/tcp.h"
#include "test/support/localapi_fake.h"
#include "test/support/netns.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using testsupport::FakeLocalDaemon;

constexpr std::string_view kAPIAddr = "127.0.0.1:8088";
constexpr std::string_view kCtlAddr = "127.0.0.1:8089";

Status Preset(std::string_view name) {
  Status s;
  s.State = "Running";
  s.CoordURL = "https://coord.example.test";
  s.Version = 7;
  s.Self = PeerStatus{.Name = "laptop",
                      .MeshIP = "100.64.0.1",
                      .KeyShort = "k1",
                      .Role = "plain",
                      .Online = true,
                      .PathType = "-"};
  s.Peers = {
      PeerStatus{.Name = "a b+c&d",
                 .MeshIP = "100.64.0.2",
                 .KeyShort = "k2",
                 .Role = "exit",
                 .Online = true,
                 .PathType = "direct"},
      PeerStatus{.Name = "gw",
                 .MeshIP = "100.64.0.3",
                 .KeyShort = "k3",
                 .Role = "exit",
                 .Online = false,
                 .PathType = "relay"},
      PeerStatus{.Name = "<img src=x onerror=\"window.pwned=1\">",
                 .MeshIP = "100.64.0.4",
                 .KeyShort = "k4",
                 .Role = "plain",
                 .Online = true,
                 .PathType = "-"},
  };
  if (name == "one") {
    s.Peers.resize(1);
  } else if (name == "dollar" || name == "dollar-connecting") {
    // Replacement patterns of String.prototype.replace, which the page must show as written.
    for (const char* n : {"x$&", "x$'"}) {
      s.Peers.push_back(PeerStatus{.Name = n,
                                   .MeshIP = StrCat("100.64.0.", s.Peers.size() + 2),
                                   .KeyShort = StrCat("k", s.Peers.size() + 2),
                                   .Role = "exit",
                                   .Online = true,
                                   .PathType = "direct"});
    }
    if (name == "dollar") {
      s.ActiveExit = "x$&";
      s.SelectedExit = "x$&";
      s.ExitTrafficVerified = true;
      s.KillSwitch = true;
    } else {
      s.SelectedExit = "x$'";
    }
  } else if (name == "armed" || name == "unarmed") {
    s.ActiveExit = "gw";
    s.SelectedExit = "gw";
    s.ExitTrafficVerified = true;
    s.KillSwitch = name == "armed";
  } else if (name == "connecting") {
    s.SelectedExit = "gw";
  } else if (name == "clients") {
    s.ExitClients = {
        ExitClientStatus{.Name = "phone", .MeshIP = "100.64.0.8", .State = "active"},
        ExitClientStatus{.MeshIP = "100.64.0.9", .State = "offline"},
        ExitClientStatus{.State = "connecting"},
    };
  }
  return s;
}

// The loopback listener, which the script may stop and start again, and the script's control
// server; both run on threads made inside the namespace.
class BrowserHarness {
 public:
  explicit BrowserHarness(FakeLocalDaemon& d) : d_(d), api_(NewLocalAPI(d, "")) {}
  ~BrowserHarness() {
    StopGUI();
    ctl_stop_.cancel();
    if (ctl_thread_.joinable()) ctl_thread_.join();
  }

  void Start() {
    StartGUI();
    ctl_mux_
        .Handle("POST /ctl/preset",
                [this](http::ResponseWriter& w, const http::Request& r) {
                  d_.SetStatus(Preset(queryValue(r.query, "name")));
                  w.WriteHeader(204);
                })
        .ok();
    ctl_mux_
        .Handle("POST /ctl/fail",
                [this](http::ResponseWriter& w, const http::Request& r) {
                  d_.Fail(queryValue(r.query, "method"), queryValue(r.query, "text"));
                  w.WriteHeader(204);
                })
        .ok();
    ctl_mux_
        .Handle("POST /ctl/stop",
                [this](http::ResponseWriter& w, const http::Request&) {
                  StopGUI();
                  w.WriteHeader(204);
                })
        .ok();
    ctl_mux_
        .Handle("POST /ctl/start",
                [this](http::ResponseWriter& w, const http::Request&) {
                  StartGUI();
                  w.WriteHeader(204);
                })
        .ok();
    ctl_mux_
        .Handle("POST /ctl/calls",
                [this](http::ResponseWriter& w, const http::Request&) {
                  w.Write(json::Marshal(d_.Calls())).ok();
                })
        .ok();
    ctl_mux_
        .Handle("POST /ctl/clearcalls",
                [this](http::ResponseWriter& w, const http::Request&) {
                  d_.ClearCalls();
                  w.WriteHeader(204);
                })
        .ok();
    auto l = net::ListenTCP(kCtlAddr);
    ASSERT_TRUE(l.ok()) << l.error().message();
    ctl_l_ = std::move(*l);
    ctl_thread_ = std::thread(
        [this, ctx = ctl_stop_.ctx] { serveListener(ctx, *ctl_l_, ctl_mux_.AsHandler()).ok(); });
  }

 private:
  void StartGUI() {
    qv::MutexLock lock(mu_);
    if (gui_thread_.joinable()) return;
    gui_stop_ = WithCancel(Background());
    gui_thread_ = std::thread([this, ctx = gui_stop_.ctx] {
      Error e = api_.ServeGUI(ctx, kAPIAddr);
      if (!e.ok()) ADD_FAILURE() << "ServeGUI: " << e.message();
    });
    // Serving once the port accepts.
    for (int i = 0; i < 2000 && !net::DialTCP(Background(), kAPIAddr).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void StopGUI() {
    qv::MutexLock lock(mu_);
    if (!gui_thread_.joinable()) return;
    gui_stop_.cancel();
    gui_thread_.join();
  }

  FakeLocalDaemon& d_;
  LocalAPI api_;
  qv::Mutex mu_;
  CancelContext gui_stop_;
  std::thread gui_thread_;
  http::Mux ctl_mux_;
  std::unique_ptr<net::Listener> ctl_l_;
  CancelContext ctl_stop_ = WithCancel(Background());
  std::thread ctl_thread_;
};

// Ends the browser the script started (it runs in a process group of its own) if it outlived
// the script.
void EndBrowser(const std::string& pidfile) {
  pid_t pid = std::atoi(testsupport::ReadFile(pidfile).c_str());
  if (pid <= 1) return;
  ::kill(-pid, SIGKILL);
}

TEST(LocalAPIBrowser, PagesInChromium) {
  if (std::string why = testsupport::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::string chromium = testsupport::SystemTool("chromium");
  std::string node = testsupport::SystemTool("node");
  std::string peers = testsupport::SourceDir() + "/test/peers";
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is not installed";
  if (!std::filesystem::exists(peers + "/node_modules/puppeteer-core")) {
    GTEST_SKIP() << "puppeteer-core is not installed (scripts/bootstrap)";
  }

  std::filesystem::path shots = QV_ARTIFACTS_DIR;
  std::filesystem::create_directories(shots);
  testsupport::TempDir tmp("qv-lapi-browser");
  std::string pidfile = tmp.File("browser.pid");

  auto ns = testsupport::Netns::Create("lapi");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  FakeLocalDaemon d;
  d.SetStatus(Preset("base"));
  auto h = std::make_unique<BrowserHarness>(d);
  (*ns)->Do([&] { h->Start(); });

  auto out = (*ns)->Run(
      node,
      {peers + "/localapi_browser.js", StrCat("--api=", kAPIAddr), StrCat("--ctl=", kCtlAddr),
       "--chromium=" + chromium, "--profile=" + tmp.File("profile"), "--shots=" + shots.string(),
       "--pidfile=" + pidfile},
      std::chrono::seconds(240));
  EndBrowser(pidfile);
  (*ns)->Do([&] { h.reset(); });
  ASSERT_TRUE(out.ok()) << out.error().message();

  std::istringstream lines(*out);
  std::string line;
  std::set<std::string> passed;
  bool done = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("ok ")) passed.insert(line.substr(3));
    if (line.starts_with("FAIL ")) ADD_FAILURE() << line;
    if (line == "done 0 failed") done = true;
  }
  EXPECT_TRUE(done) << *out;
  // The checks that carry the weight must have run, not only not failed.
  for (const char* must : {"summary: own address and name",
                           "exit selector lists the exit peers",
                           "PeerNameNeverRunsScript: no img element",
                           "PeerNameNeverRunsScript: script never ran",
                           "Chinese headings",
                           "buttons enabled once the daemon answered",
                           "count of one: 1 peer",
                           "count in Chinese",
                           "count of one in Chinese",
                           "dollar name: route line as written",
                           "dollar name: summary exit",
                           "dollar name: connecting line as written",
                           "exit clients by state",
                           "use posts the encoded name",
                           "daemon got the exact name",
                           "direct clears the exit",
                           "a 400 shows its text",
                           "unreachable notice",
                           "unreachable: use and direct disabled",
                           "unreachable: last state greyed",
                           "unreachable: last state kept",
                           "notice gone after restart",
                           "reachable again: buttons enabled",
                           "reachable again: not greyed",
                           "cross-site POST gets 403",
                           "cross-site POST never reaches the daemon",
                           "rebound name: forbidden host",
                           "privacy protection: armed",
                           "privacy protection: dollar",
                           "privacy protection: unarmed",
                           "privacy protection: connecting",
                           "privacy protection: base",
                           "privacy in Chinese"}) {
    EXPECT_TRUE(passed.count(must)) << must << "\n" << *out;
  }
  for (const char* shot : {"status-en.png", "status-zh.png", "status-unreachable.png",
                           "privacy-en.png", "privacy-zh.png"}) {
    EXPECT_GT(std::filesystem::file_size(shots / shot), 1000u) << shot;
  }
}

}  // namespace
}  // namespace qv::daemon
