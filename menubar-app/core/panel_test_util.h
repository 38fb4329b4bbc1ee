// The panel's tests drive the objects the app runs: the real daemon client and updater, over a
// scripted HTTP client, a held update session, in-memory defaults and the manual executor.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "menubar-app/core/manual_executor.h"
#include "menubar-app/core/panel_host.h"
#include "menubar-app/core/root_tool.h"
#include "menubar-app/core/update_test_util.h"
#include "menubar-app/core/view_testing.h"
#include "test/support/temp_dir.h"

namespace qv::app::testing {

// Holds every request until the test answers it; completions go through the executor.
class HeldHttp final : public HttpClient {
 public:
  explicit HeldHttp(MainExecutor& ex) : ex_(ex) {}
  struct Sent {
    HttpRequest request;
    HttpCompletion done;
  };
  void send(HttpRequest request, HttpCompletion done) override {
    sent.push_back({request, std::move(done)});
    log.push_back(request.method + " " + request.url);
  }
  // Answers the open requests of method in order, leaving the others open.
  size_t answer(const std::string& method, int status, const std::string& body = "") {
    size_t n = 0;
    for (auto it = sent.begin(); it != sent.end();) {
      if (it->request.method != method) {
        ++it;
        continue;
      }
      HttpResponse r;
      r.status = status;
      r.body = body;
      ex_.post([done = std::move(it->done), r] { done(r); });
      it = sent.erase(it);
      ++n;
    }
    return n;
  }
  size_t open(const std::string& method) const {
    size_t n = 0;
    for (const auto& s : sent) n += s.request.method == method;
    return n;
  }
  std::deque<Sent> sent;
  std::vector<std::string> log;  // every request line, in order

 private:
  MainExecutor& ex_;
};

// Holds the updater's fetches and downloads until the test answers them.
class HeldSession final : public UpdateSession {
 public:
  explicit HeldSession(MainExecutor& ex) : ex_(ex) {}
  void fetch(UpdateRequest r, size_t, std::function<void(Result<FetchResult>)> done) override {
    fetches.push_back({std::move(r.url), std::move(done)});
  }
  void download(UpdateRequest r, std::filesystem::path file, int64_t,
                std::function<void(Result<DownloadResult>)> done) override {
    downloads.push_back({std::move(r.url), std::move(file), std::move(done)});
  }
  void answerFetch(int status, std::string body) {
    auto f = std::move(fetches.front());
    fetches.pop_front();
    FetchResult r{{true, status, f.url}, std::move(body)};
    ex_.post([done = std::move(f.done), r] { done(r); });
  }
  void answerDownload(const std::string& body) {
    auto d = std::move(downloads.front());
    downloads.pop_front();
    writeFile(d.file, body);
    DownloadResult r{{true, 200, d.url}, false};
    ex_.post([done = std::move(d.done), r] { done(r); });
  }
  struct Fetch {
    std::string url;
    std::function<void(Result<FetchResult>)> done;
  };
  struct Download {
    std::string url;
    std::filesystem::path file;
    std::function<void(Result<DownloadResult>)> done;
  };
  std::deque<Fetch> fetches;
  std::deque<Download> downloads;

 private:
  MainExecutor& ex_;
};

inline std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The daemon's answer for status, in the keys the app reads.
inline std::string statusJSON(const MeshStatus& s) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string o = "{\"state\":" + jsonText(s.state) +
                  ",\"enrollmentRequired\":" + b(s.enrollmentRequired) +
                  ",\"self\":{\"name\":" + jsonText(s.selfNode.name) +
                  ",\"meshIP\":" + jsonText(s.selfNode.meshIP);
  if (s.selfNode.role) o += ",\"role\":" + jsonText(*s.selfNode.role);
  o += "},\"peers\":[";
  for (size_t i = 0; i < s.peers.size(); ++i) {
    const Peer& p = s.peers[i];
    if (i) o += ',';
    o += "{\"name\":" + jsonText(p.name) + ",\"meshIP\":" + jsonText(p.meshIP) +
         ",\"role\":" + jsonText(p.role) + ",\"online\":" + b(p.online) +
         ",\"pathType\":" + jsonText(p.pathType);
    if (p.platform) o += ",\"platform\":" + jsonText(*p.platform);
    if (p.remoteAccessAllowed) o += ",\"remoteAccessAllowed\":" + b(*p.remoteAccessAllowed);
    o += '}';
  }
  o += "],\"activeExit\":" + jsonText(s.activeExit) +
       ",\"selectedExit\":" + jsonText(s.selectedExit) +
       ",\"exitTrafficVerified\":" + b(s.exitTrafficVerified) +
       ",\"killSwitch\":" + b(s.killSwitch);
  if (s.internetFallback) o += ",\"internetFallback\":" + b(*s.internetFallback);
  o += ",\"exitClients\":[";
  for (size_t i = 0; i < s.exitClients.size(); ++i) {
    const ExitClient& c = s.exitClients[i];
    if (i) o += ',';
    o += "{\"name\":" + jsonText(c.name) + ",\"meshIP\":" + jsonText(c.meshIP) +
         ",\"state\":" + jsonText(c.state) + ",\"online\":" + b(c.online) +
         ",\"lastSeen\":" + jsonText(c.lastSeen) + '}';
  }
  return o + "]}";
}

inline Peer peer(std::string name, std::string ip, std::string role = "plain",
                 std::optional<std::string> platform = std::nullopt,
                 std::optional<bool> remote = std::nullopt) {
  Peer p;
  p.name = std::move(name);
  p.meshIP = std::move(ip);
  p.role = std::move(role);
  p.online = true;
  p.pathType = "direct";
  p.platform = std::move(platform);
  p.remoteAccessAllowed = remote;
  return p;
}

inline MeshStatus runningStatus() {
  MeshStatus s;
  s.state = "Running";
  s.selfNode = {"office-mac", "100.64.0.1", std::nullopt};
  s.killSwitch = true;
  return s;
}

// A folder of stand-in tools below the test binary's own folder: a tool run as administrator must
// be root's all the way up, which the system's temporary folder is not.
class RootFolder {
 public:
  RootFolder() {
    std::string base = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::string tmpl = base + "/panel-tools-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    [[maybe_unused]] int rc = ::chown(path_.c_str(), 0, 0);
    ::chmod(path_.c_str(), 0755);
    reason_ = checkRootOwnedTool(write("probe", "")).message();
  }
  ~RootFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Empty when tools here pass the ownership check.
  const std::string& unusableBecause() const { return reason_; }
  const std::string& path() const { return path_; }
  // A shell script with body, executable by its owner alone unless mode says otherwise.
  std::string write(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Runs its arguments as they are, as pkexec does once the administrator said yes.
  std::string launcher() { return write("pkexec", "exec \"$@\""); }

 private:
  std::string path_;
  std::string reason_ = "no folder";
};

// One app's worth of the panel's surroundings. The panel itself is made by open(), so a test
// chooses what the store holds at the panel's first drawing.
class PanelRig {
 public:
  explicit PanelRig(std::vector<std::string> systemLanguages = {"en-US"}) {
    languages.languages = std::move(systemLanguages);
    services.enrolledMarkerPath = dir.File("enrolled");
    services.version = "1.4.0";
    services.openHelp = [this] { events.push_back("help"); };
    services.terminate = [this] { events.push_back("terminate"); };
    store = Store::create(env);
    ex.runUntilIdle();
  }
  ~PanelRig() {
    panel.reset();
    store.reset();
    ex.runUntilIdle();
  }

  // The updater with options; made by open() with the defaults when not made before.
  void makeUpdater(UpdateStoreOptions o = {}) {
    if (!o.feedURL) o.feedURL = "https://" + std::string(UpdateSecurity::downloadHost()) + "/f";
    if (!o.currentVersion) o.currentVersion = "1.4.0";
    if (!o.cacheRoot) o.cacheRoot = std::filesystem::path(dir.path()) / "cache";
    if (!o.systemVersion) o.systemVersion = "14.0.0";
    o.session = session;
    o.scheduleAutomaticCheck = false;
    updater = std::make_shared<UpdateStore>(
        UpdateStoreEnv{ex, defaults, bundle, workspace, alerts, languages, log}, std::move(o));
  }

  PanelHost& open() {
    if (!updater) makeUpdater();
    panel = std::make_unique<PanelHost>(env, store, updater, services);
    panel->setRebuildHandler([this](const view::ViewNode&) { ++rebuilds; });
    ex.runUntilIdle();
    return *panel;
  }

  // Answers every open status poll with status, and lets everything settle.
  void serve(const MeshStatus& status) {
    ex.runUntilIdle();
    http.answer("GET", 200, statusJSON(status));
    ex.runUntilIdle();
  }
  void failPolls() {
    ex.runUntilIdle();
    http.answer("GET", 503);
    ex.runUntilIdle();
  }
  // The next poll, as the two-second timer makes it.
  void poll(const MeshStatus& status) {
    ex.advance(Store::kPollInterval);
    serve(status);
  }

  void setMarker(bool present) {
    if (present) {
      std::ofstream(services.enrolledMarkerPath) << "";
    } else {
      std::filesystem::remove(services.enrolledMarkerPath);
    }
  }

  const view::ViewNode& tree() {
    ex.runUntilIdle();
    return panel->tree();
  }
  std::string dump() { return view::dump(tree()); }

  ManualExecutor ex;
  MemoryDefaults defaults;
  FixedLanguages languages;
  RecordingWorkspace workspace;
  ScriptedAlerts alerts;
  HeldHttp http{ex};
  AppEnv env{ex, defaults, languages, workspace, alerts, http, {}};
  StaticBundle bundle;
  RecordingLog log;
  testsupport::TempDir dir{"qv-panel"};
  std::shared_ptr<HeldSession> session = std::make_shared<HeldSession>(ex);
  PanelServices services;
  std::shared_ptr<Store> store;
  std::shared_ptr<UpdateStore> updater;
  std::unique_ptr<PanelHost> panel;
  std::vector<std::string> events;
  int rebuilds = 0;
};

}  // namespace qv::app::testing
