// The store against the daemon's own loopback listener: its route table behind its browser guard
// on a port of the test's own, in front of a daemon that serves a status snapshot. Every request
// the server saw is recorded before the guard, with the answer the guard or the route gave.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/localapi.h"
#include "menubar-app/core/defaults.h"
#include "menubar-app/core/manual_executor.h"
#include "menubar-app/core/platform_http_client.h"
#include "menubar-app/core/seam_fakes.h"
#include "menubar-app/core/store.h"
#include "platform/base/mutex.h"
#include "platform/http/client.h"
#include "platform/net/tcp.h"
#include "test/support/localapi_fake.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, path, query, host;
  bool origin = false, fetchSite = false;
  size_t body = 0;
  int status = 0;
};

// Passes everything on and keeps the status the handler (or the guard) answered with.
class StatusWriter final : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  Error Flush() override { return w_.Flush(); }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

class GuardedListener {
 public:
  explicit GuardedListener(daemon::LocalAPIDaemon& d) : d_(d) {}
  ~GuardedListener() { stop(); }

  void start() {
    listener_ = std::move(net::ListenTCP("127.0.0.1:" + port_).value());
    port_ = std::to_string(net::TCPListenerAddr(*listener_).Port());
    run_ = WithCancel(Background());
    http::ServerOptions o = daemon::serveGUIHandler(mux_.AsHandler());
    o.handler = [this, next = std::move(o.handler)](http::ResponseWriter& w,
                                                    const http::Request& r) {
      StatusWriter sw(w);
      next(sw, r);
      qv::MutexLock lock(mu_);
      seen_.push_back({r.method, r.path, r.query, r.host, r.header.Has("Origin"),
                       r.header.Has("Sec-Fetch-Site"), r.body.size(), sw.status()});
    };
    serving_ = std::thread([this, o = std::move(o)]() mutable {
      served_ = daemon::serveListener(run_.ctx, *listener_, std::move(o));
    });
  }
  void stop() {
    if (!serving_.joinable()) return;
    run_.cancel();
    serving_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + port_; }
  std::vector<Seen> seen() {
    qv::MutexLock lock(mu_);
    return seen_;
  }
  size_t count() {
    qv::MutexLock lock(mu_);
    return seen_.size();
  }

 private:
  daemon::LocalAPIDaemon& d_;
  // The handler refers to it.
  http::Mux mux_ = daemon::buildMux(d_);
  std::string port_ = "0";
  std::unique_ptr<net::Listener> listener_;
  CancelContext run_;
  std::thread serving_;
  Error served_;
  qv::Mutex mu_;
  std::vector<Seen> seen_;
};

daemon::Status firstStatus() {
  daemon::Status s;
  s.State = std::string(daemon::kStateRunning);
  s.Self = {.Name = "mac", .MeshIP = "100.64.0.1", .Role = "plain"};
  s.Peers = {{.Name = "nyc",
              .MeshIP = "100.64.0.2",
              .Role = "exit",
              .Online = true,
              .PathType = "direct"}};
  return s;
}

TEST(StoreLoopback, PollsChangesAndLocationsPassTheRealGuardAndRoutes) {
  // The production Host passes the same check as the test's port does.
  ASSERT_TRUE(daemon::loopbackRequestHost("127.0.0.1:8088"));
  testsupport::SnapshotDaemon d(firstStatus());
  GuardedListener server(d);
  server.start();

  ManualExecutor ex;
  PlatformHttpClient http(ex);
  MemoryDefaults defaults;
  testing::FixedLanguages languages;
  testing::RecordingWorkspace workspace;
  testing::ScriptedAlerts alerts;
  AppEnv env{ex, defaults, languages, workspace, alerts, http, {}};
  auto store = Store::create(env, server.base());

  // The first poll.
  ASSERT_TRUE(ex.runUntil([&] { return store->status.get().has_value(); }));
  EXPECT_TRUE(store->reachable.get());
  EXPECT_EQ(store->status.get()->selfNode.name, "mac");
  ASSERT_EQ(store->status.get()->peers.size(), 1u);
  EXPECT_EQ(store->status.get()->peers[0].role, "exit");

  // A changed snapshot shows in the next tick's poll.
  d.Edit([](daemon::Status& s) { s.ActiveExit = s.SelectedExit = "nyc"; });
  ex.advance(2s);
  ASSERT_TRUE(ex.runUntil([&] { return store->status.get()->activeExit == "nyc"; }));

  // Changes: each accepted one is followed by a poll, then the request clears.
  struct Change {
    std::string path;
    std::vector<QueryItem> query;
  };
  const std::vector<Change> changes = {
      {"/localapi/exit/use", {{"name", "nyc +1&x=y"}}},
      {"/localapi/exit/clear", {}},
      {"/localapi/settings/internet-fallback", {{"enabled", "true"}}},
      {"/localapi/settings/internet-fallback", {{"enabled", "false"}}},
  };
  for (const auto& c : changes) {
    store->requestedExit.set("nyc");
    const size_t before = server.count();
    store->mutate(c.path, c.query);
    ASSERT_TRUE(ex.runUntil([&] { return !store->requestedExit.get().has_value(); })) << c.path;
    EXPECT_TRUE(store->reachable.get()) << c.path;
    EXPECT_EQ(server.count(), before + 2) << c.path << ": the change and one poll";
  }
  const size_t before_location = server.count();
  store->reportSystemLocation({0.5, -122.0});
  ASSERT_TRUE(ex.runUntil([&] { return server.count() == before_location + 1; }));

  // A refused change: the daemon's 400 makes the store unreachable until the next poll.
  store->requestedExit.set("x");
  store->mutate("/localapi/settings/internet-fallback", {{"enabled", "yes"}});
  ASSERT_TRUE(ex.runUntil([&] { return !store->requestedExit.get().has_value(); }));
  EXPECT_FALSE(store->reachable.get());
  ex.advance(2s);
  ASSERT_TRUE(ex.runUntil([&] { return store->reachable.get(); }));

  // The guard is live: a cross-origin change from a browser page is refused at the same server.
  {
    http::Client c({});
    http::Request r;
    r.method = "POST";
    r.url = server.base() + "/localapi/exit/clear";
    r.header.Set("Origin", "http://attacker.example");
    auto resp = c.Do(Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 403);
  }

  const auto seen = server.seen();
  std::cout << "request lines the loopback listener saw:\n";
  for (const auto& s : seen) {
    std::cout << "  " << s.method << " " << s.path << (s.query.empty() ? "" : "?") << s.query
              << "  Host: " << s.host << (s.origin ? "  Origin" : "")
              << (s.fetchSite ? "  Sec-Fetch-Site" : "") << "  body " << s.body << " -> "
              << s.status << "\n";
  }
  ASSERT_GE(seen.size(), 2u);
  const std::string host = server.base().substr(std::string("http://").size());
  for (size_t i = 0; i + 1 < seen.size(); ++i) {  // the last is the browser's
    const Seen& s = seen[i];
    EXPECT_EQ(s.host, host) << i;
    EXPECT_FALSE(s.origin) << i;
    EXPECT_FALSE(s.fetchSite) << i;
    EXPECT_EQ(s.body, 0u) << i;
    EXPECT_NE(s.status, 403) << i << " " << s.path;
    if (s.method == "GET") {
      EXPECT_EQ(s.path, "/localapi/status") << i;
      EXPECT_EQ(s.query, "") << i;
      EXPECT_EQ(s.status, 200) << i;
    }
  }
  auto find = [&](const std::string& path, const std::string& query) -> const Seen* {
    for (const auto& s : seen) {
      if (s.method == "POST" && s.path == path && s.query == query) return &s;
    }
    return nullptr;
  };
  const Seen* use = find("/localapi/exit/use", "name=nyc%20%2B1%26x%3Dy");
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->status, 204);
  // The daemon's own query reader gives back the name as the user picked it.
  EXPECT_EQ(daemon::queryValue(use->query, "name"), "nyc +1&x=y");
  const Seen* clear = find("/localapi/exit/clear", "");
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->status, 204);
  EXPECT_NE(find("/localapi/settings/internet-fallback", "enabled=true"), nullptr);
  EXPECT_NE(find("/localapi/settings/internet-fallback", "enabled=false"), nullptr);
  const Seen* loc = find("/localapi/location/system", "latitude=0.5&longitude=-122.0");
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(loc->status, 204);
  const Seen* refused = find("/localapi/settings/internet-fallback", "enabled=yes");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(seen.back().status, 403);

  // The daemon goes away: unreachable, the last status kept, the timer still running; back
  // when it listens again on the same port.
  const MeshStatus last = *store->status.get();
  server.stop();
  ex.advance(2s);
  ASSERT_TRUE(ex.runUntil([&] { return !store->reachable.get(); }));
  EXPECT_EQ(store->status.get(), last);
  EXPECT_EQ(ex.pendingTimed(), 1u);
  d.Edit([](daemon::Status& s) { s.ActiveExit = s.SelectedExit = ""; });
  server.start();
  ex.advance(2s);
  ASSERT_TRUE(ex.runUntil([&] { return store->reachable.get(); }, 10s));
  EXPECT_EQ(store->status.get()->activeExit, "");
}

}  // namespace
}  // namespace qv::app
