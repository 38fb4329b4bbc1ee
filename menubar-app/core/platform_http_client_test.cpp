#include "menubar-app/core/platform_http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "menubar-app/core/loop_executor.h"
#include "menubar-app/core/manual_executor.h"
#include "menubar-app/core/scripted_server_test_util.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

struct ClientCase {
  const char* name;
  ScriptedServer::Script script;
  Duration timeout;
  int status;         // expected; 0: a transport error
  std::string body;   // expected when status is set
  std::string error;  // part of the expected error text
};

TEST(PlatformHttpClient, AnswersAndTransportFailuresComeBackOnTheMainExecutor) {
  const std::string big(size_t{5} << 20, 'x');
  const ClientCase cases[] = {
      {"200", ScriptedServer::answer(200, "{}"), 0s, 200, "{}", ""},
      {"204", ScriptedServer::reply("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"), 0s,
       204, "", ""},
      {"500 with its text", ScriptedServer::answer(500, "boom\n", "text/plain"), 0s, 500, "boom\n",
       ""},
      {"closed before answering", ScriptedServer::closeAtOnce(), 0s, 0, "", ""},
      {"not HTTP", ScriptedServer::reply("SSH-2.0-x\r\n\r\n"), 0s, 0, "", "malformed"},
      {"body over the bound", ScriptedServer::answer(200, big), 0s, 0, "", ""},
      {"hung: the request's own time-out", ScriptedServer::hang(), 200ms, 0, "", "deadline"},
  };
  ScriptedServer server(ScriptedServer::hang());
  ManualExecutor ex;
  PlatformHttpClient client(ex, {.workers = 2, .default_timeout = 5s});
  for (const auto& c : cases) {
    server.setScript(c.script);
    std::optional<Result<HttpResponse>> got;
    std::thread::id ran_on;
    const auto t0 = std::chrono::steady_clock::now();
    client.send({.method = "GET", .url = server.url("/localapi/status"), .timeout = c.timeout},
                [&](Result<HttpResponse> r) {
                  got = std::move(r);
                  ran_on = std::this_thread::get_id();
                });
    ASSERT_TRUE(ex.runUntil([&] { return got.has_value(); }, 10s)) << c.name;
    EXPECT_EQ(ran_on, std::this_thread::get_id()) << c.name;
    if (c.status == 0) {
      ASSERT_FALSE(got->ok()) << c.name << ": status " << (*got)->status;
      EXPECT_NE(got->error().message().find(c.error), std::string::npos)
          << c.name << ": " << got->error().message();
    } else {
      ASSERT_TRUE(got->ok()) << c.name << ": " << got->error().message();
      EXPECT_EQ((*got)->status, c.status) << c.name;
      EXPECT_EQ((*got)->body, c.body) << c.name;
    }
    if (c.timeout > 0s) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.name;
    }
  }
}

TEST(PlatformHttpClient, SendsNoOriginAndTheURLsHostWithoutABody) {
  ScriptedServer server(
      ScriptedServer::reply("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"));
  ManualExecutor ex;
  PlatformHttpClient client(ex);
  int done = 0;
  client.send({.method = "GET", .url = server.url("/localapi/status")},
              [&](Result<HttpResponse>) { ++done; });
  ASSERT_TRUE(ex.runUntil([&] { return done == 1; }));
  client.send({.method = "POST", .url = server.url("/localapi/exit/clear")},
              [&](Result<HttpResponse>) { ++done; });
  ASSERT_TRUE(ex.runUntil([&] { return done == 2; }));
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /localapi/status HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("POST /localapi/exit/clear HTTP/1.1\r\n")) << heads[1];
  for (const auto& h : heads) {
    EXPECT_NE(h.find("\r\nHost: " + server.addr() + "\r\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("Origin"), std::string::npos) << h;
    EXPECT_EQ(h.find("Sec-Fetch"), std::string::npos) << h;
  }
  EXPECT_NE(heads[1].find("Content-Length: 0\r\n"), std::string::npos) << heads[1];
}

TEST(PlatformHttpClient, RefusesSchemesItCannotSpeakAndPortsNobodyListensOn) {
  ManualExecutor ex;
  PlatformHttpClient client(ex);
  std::vector<std::string> errors;
  std::string closed_port;
  {
    ScriptedServer gone(ScriptedServer::hang());
    closed_port = gone.addr();
  }
  for (std::string url : {"https://" + closed_port + "/", "http://" + closed_port + "/"}) {
    client.send({.url = url}, [&](Result<HttpResponse> r) {
      errors.push_back(r.ok() ? "ok" : r.error().message());
    });
  }
  ASSERT_TRUE(ex.runUntil([&] { return errors.size() == 2; }));
  std::sort(errors.begin(), errors.end());
  EXPECT_NE(errors[0].find("refused"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("scheme https not supported"), std::string::npos) << errors[1];
}

TEST(PlatformHttpClient, MoreRequestsThanWorkersAreAllAnsweredNoneLost) {
  ScriptedServer server([](net::Conn& c, const std::string&, const Context& stop) {
    std::this_thread::sleep_for(20ms);
    (void)c.Write(stop,
                  AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  });
  ManualExecutor ex;
  PlatformHttpClient client(ex, {.workers = 2});
  int ok = 0;
  for (int i = 0; i < 12; ++i) {
    client.send({.url = server.url("/")}, [&](Result<HttpResponse> r) { ok += r.ok() ? 1 : 0; });
  }
  EXPECT_TRUE(ex.runUntil([&] { return ok == 12; }, 10s)) << ok;
}

TEST(PlatformHttpClient, DestroyedClientCancelsWhatRunsAndRunsNoCompletionAfterwards) {
  ScriptedServer hung(ScriptedServer::hang());
  ScriptedServer quick(ScriptedServer::answer(200, "{}"));
  ManualExecutor ex;
  int ran = 0;
  const auto t0 = std::chrono::steady_clock::now();
  {
    PlatformHttpClient client(ex, {.workers = 2, .default_timeout = 60s});
    // One answered, its completion posted to the executor but not yet run...
    client.send({.url = quick.url("/")}, [&](auto) { ++ran; });
    for (int i = 0; i < 400 && quick.heads().empty(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    // ... two hanging in the workers and one waiting behind them.
    for (int i = 0; i < 3; ++i) client.send({.url = hung.url("/")}, [&](auto) { ++ran; });
    for (int i = 0; i < 400 && hung.heads().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(hung.heads().size(), 2u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s)
      << "the hanging requests were not cancelled";
  EXPECT_GE(ex.runUntilIdle(), 1u);  // the posted completion, which now does nothing
  EXPECT_EQ(ran, 0);
}

TEST(LoopExecutor, RunsPostsFromOtherThreadsTimersInDueOrderAndStops) {
  LoopExecutor ex;
  std::vector<std::string> ran;
  const auto t0 = ex.continuousNow();
  ex.postAfter(30ms, [&] { ran.push_back("30ms"); });
  ex.postAfter(10ms, [&] { ran.push_back("10ms"); });
  int ticks = 0;
  TaskHandle rep;
  rep = ex.repeatEvery(5ms, [&] {
    if (++ticks == 3) rep.cancel();
  });
  TaskHandle cancelled = ex.postAfter(1ms, [&] { ran.push_back("cancelled"); });
  cancelled.cancel();
  std::thread other([&] {
    ex.post([&] {
      ran.push_back("from another thread");
      EXPECT_TRUE(ex.onMainThread());
    });
  });
  // Queued before the loop runs, so it goes ahead of the timers however late the loop starts.
  other.join();
  ex.postAfter(60ms, [&] { ex.stop(); });
  ex.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"from another thread", "10ms", "30ms"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_GE(ex.continuousNow() - t0, 60ms);
  EXPECT_FALSE(ex.onMainThread());

  // A stop before run makes it return at once; what is queued stays for the next run.
  ex.stop();
  ex.post([&] { ran.push_back("later"); });
  ex.run();
  EXPECT_EQ(ran.size(), 3u);
  ex.post([&] { ex.stop(); });
  ex.run();
  EXPECT_EQ(ran.back(), "later");
  // Wall time is the system's.
  EXPECT_LT(std::chrono::abs(ex.wallNow() - std::chrono::system_clock::now()), 1s);
}

}  // namespace
}  // namespace qv::app
