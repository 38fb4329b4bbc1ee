#include "menubar-app/core/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "menubar-app/core/defaults.h"
#include "menubar-app/core/manual_executor.h"
#include "menubar-app/core/platform_http_client.h"
#include "menubar-app/core/platform_seams.h"
#include "menubar-app/core/scripted_server_test_util.h"
#include "menubar-app/core/seam_fakes.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// ---- the double and query texts ----

struct DoubleCase {
  double value;
  const char* text;
};

TEST(StoreText, DoubleDescriptionIsTheShortestRoundTripInThePlatformsForm) {
  const DoubleCase cases[] = {
      {0.5, "0.5"},
      {-122.0, "-122.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},  // the smallest plain exponent
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},  // exponent form, two exponent digits
      {1.5e-05, "1.5e-05"},
      {-3.25e-07, "-3.25e-07"},
      {5e-324, "5e-324"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {37.7749, "37.7749"},
      {-45.123456789, "-45.123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},  // 2^53: still written out
      {9007199254740994.0, "9.007199254740994e+15"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-180.0, "-180.0"},
      {90.0, "90.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doubleDescription(c.value), c.text) << "value " << c.text;
  }
}

TEST(StoreText, DoubleDescriptionReadsBackAsTheSameValue) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> degrees(-180, 180);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    double v = i % 2 == 0 ? degrees(rng) : std::bit_cast<double>(bits(rng));
    if (!std::isfinite(v)) continue;
    const std::string text = doubleDescription(v);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // Always visibly a floating-point text.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

struct QueryCase {
  const char* name;
  std::vector<QueryItem> items;
  const char* query;
};

TEST(StoreText, QueryItemsAreJoinedInOrderAndEncoded) {
  const QueryCase cases[] = {
      {"none", {}, ""},
      {"one plain", {{"name", "nyc-exit"}}, "name=nyc-exit"},
      {"order kept",
       {{"latitude", "0.5"}, {"longitude", "-122.0"}},
       "latitude=0.5&longitude=-122.0"},
      {"plus is encoded, not left to read as a space", {{"name", "a+b"}}, "name=a%2Bb"},
      {"space", {{"name", "exit one"}}, "name=exit%20one"},
      {"item separators", {{"name", "a&b=c"}}, "name=a%26b%3Dc"},
      {"percent and fragment", {{"name", "50%#1"}}, "name=50%25%231"},
      {"bytes a query may hold stay",
       {{"name", "x/y?z:@!$'()*,;~._-"}},
       "name=x/y?z:@!$'()*,;~._-"},
      {"non-ASCII as UTF-8 bytes", {{"name", "\xC3\xBC"}}, "name=%C3%BC"},
      {"brackets, quotes, controls", {{"n", "[\"]\n"}}, "n=%5B%22%5D%0A"},
      {"names are encoded too", {{"a b", "1"}}, "a%20b=1"},
      {"empty value", {{"name", ""}}, "name="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncodedQuery(c.items), c.query) << c.name;
  }
}

// ---- Store on the manual executor with a scripted HTTP client ----

// Holds every request until the test completes it, in any order; completions go through the
// executor as a real client's do.
class FakeHttp final : public HttpClient {
 public:
  explicit FakeHttp(MainExecutor& ex) : ex_(ex) {}
  struct Sent {
    HttpRequest request;
    HttpCompletion done;
    bool completed = false;
  };
  void send(HttpRequest request, HttpCompletion done) override {
    sent_.push_back({std::move(request), std::move(done)});
  }
  size_t count() const { return sent_.size(); }
  const HttpRequest& request(size_t i) const { return sent_.at(i).request; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& s : sent_) out.push_back(s.request.method + " " + s.request.url);
    return out;
  }
  void answer(size_t i, int status, std::string body = "") {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    complete(i, std::move(r));
  }
  void fail(size_t i, const std::string& why = "connection refused") {
    complete(i, Error::New(why));
  }
  size_t open() const {
    size_t n = 0;
    for (const auto& s : sent_) n += s.completed ? 0 : 1;
    return n;
  }

 private:
  void complete(size_t i, Result<HttpResponse> r) {
    Sent& s = sent_.at(i);
    ASSERT_FALSE(s.completed) << "request " << i << " completed twice";
    s.completed = true;
    // Handed over, as a real client drops its completion once it ran.
    ex_.post([done = std::move(s.done), r = std::move(r)] { done(r); });
  }
  MainExecutor& ex_;
  std::deque<Sent> sent_;
};

// A location service whose authorisation and fixes the test sets.
class FakeLocationManager final : public LocationManager {
 public:
  LocationManagerDelegate* delegate = nullptr;
  double accuracy = 0;
  int requests = 0;
  LocationAuthorization auth = LocationAuthorization::authorized;
  void setDelegate(LocationManagerDelegate* d) override { delegate = d; }
  void setDesiredAccuracyMeters(double m) override { accuracy = m; }
  LocationAuthorization authorizationStatus() const override { return auth; }
  void requestLocation() override { ++requests; }
  void requestWhenInUseAuthorization() override {}
};

constexpr const char* kStatusA =
    R"({"state":"Running","self":{"name":"mac","meshIP":"100.64.0.1"},"activeExit":"",)"
    R"("killSwitch":false})";
constexpr const char* kStatusB =
    R"({"state":"Running","self":{"name":"mac","meshIP":"100.64.0.1"},"activeExit":"nyc",)"
    R"("selectedExit":"nyc","killSwitch":true})";

MeshStatus decoded(const char* json) { return decodeMeshStatus(json).value(); }

struct Snapshot {
  std::optional<std::string> state;  // status's state, none when no status
  std::string activeExit;
  bool reachable = true;
  std::optional<std::string> requestedExit;
  bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Snapshot& s) {
  return o << "{" << s.state.value_or("none") << " exit=" << s.activeExit
           << " reachable=" << s.reachable << " requested=" << s.requestedExit.value_or("none")
           << "}";
}

class StoreTest : public ::testing::Test {
 protected:
  ManualExecutor ex;
  FakeHttp http{ex};
  MemoryDefaults defaults;
  testing::FixedLanguages languages;
  testing::RecordingWorkspace workspace;
  testing::ScriptedAlerts alerts;
  FakeLocationManager* location = nullptr;  // owned by the store's reporter
  AppEnv env{ex, defaults, languages, workspace, alerts, http, {}};
  std::shared_ptr<Store> store;
  // What the store held at each change announcement, that is just before each assignment.
  std::vector<Snapshot> seen;

  void make() {
    store = Store::create(env);
    // The raw pointer: a test may drop its own reference while the store lives on.
    store->observe([this, watched = store.get()] { seen.push_back(snap(*watched)); });
  }
  static Snapshot snap(const Store& store) {
    Snapshot s;
    if (store.status.get()) {
      s.state = store.status.get()->state;
      s.activeExit = store.status.get()->activeExit;
    }
    s.reachable = store.reachable.get();
    s.requestedExit = store.requestedExit.get();
    return s;
  }
};

TEST_F(StoreTest, StartsWithOnePollThenPollsEveryTwoSecondsWithoutWaitingForEarlierOnes) {
  make();
  EXPECT_FALSE(store->status.get().has_value());
  EXPECT_TRUE(store->reachable.get());
  EXPECT_FALSE(store->requestedExit.get().has_value());
  EXPECT_EQ(http.count(), 0u);  // the start-up poll is a task of its own
  ex.runUntilIdle();
  ASSERT_EQ(http.count(), 1u);
  EXPECT_EQ(http.request(0).method, "GET");
  EXPECT_EQ(http.request(0).url, "http://127.0.0.1:8088/localapi/status");
  EXPECT_EQ(http.request(0).timeout, Duration{});  // the client's default
  EXPECT_TRUE(http.request(0).headers.empty());
  EXPECT_TRUE(http.request(0).body.empty());
  ex.advance(1999ms);
  EXPECT_EQ(http.count(), 1u);
  ex.advance(1ms);
  EXPECT_EQ(http.count(), 2u);
  ex.advance(4s);
  EXPECT_EQ(http.count(), 4u);
  EXPECT_EQ(http.open(), 4u);  // none answered, still a poll per tick
}

TEST_F(StoreTest, LastPollToFinishWinsWhateverOrderTheyWereSentIn) {
  make();
  ex.runUntilIdle();
  ex.advance(2s);
  ex.advance(2s);
  ASSERT_EQ(http.count(), 3u);
  // The newest poll ends first, then the oldest with an older record: the oldest wins.
  http.answer(2, 200, kStatusB);
  ex.runUntilIdle();
  EXPECT_EQ(store->status.get()->activeExit, "nyc");
  http.answer(0, 200, kStatusA);
  ex.runUntilIdle();
  EXPECT_EQ(store->status.get()->activeExit, "");
  // A failure ending last wins too, and keeps the status.
  http.fail(1);
  ex.runUntilIdle();
  EXPECT_FALSE(store->reachable.get());
  EXPECT_EQ(*store->status.get(), decoded(kStatusA));
}

TEST_F(StoreTest, PublishesStatusBeforeReachable) {
  make();
  ex.runUntilIdle();
  http.fail(0);
  ex.runUntilIdle();
  seen.clear();
  ex.advance(2s);
  http.answer(1, 200, kStatusA);
  ex.runUntilIdle();
  // Announced before each assignment: the second announcement sees the new status while
  // reachable is still false.
  EXPECT_EQ(seen, (std::vector<Snapshot>{{std::nullopt, "", false, std::nullopt},
                                         {"Running", "", false, std::nullopt}}));
  EXPECT_TRUE(store->reachable.get());
}

struct PollCase {
  const char* name;
  int status;  // 0: a transport failure
  std::string body;
};

TEST_F(StoreTest, AnythingButADecodable200MarksTheDaemonUnreachableAndKeepsTheStatus) {
  const PollCase cases[] = {
      {"204", 204, ""},
      {"500", 500, "boom\n"},
      {"301 that reached the app", 301, ""},
      {"404", 404, "404 page not found\n"},
      {"201 with a good body", 201, kStatusA},
      {"refused", 0, ""},
      {"malformed JSON", 200, R"({"state":"Running",)"},
      {"wrong types", 200,
       R"({"state":1,"self":{"name":"mac","meshIP":"100.64.0.1"},"activeExit":"",)"
       R"("killSwitch":false})"},
      {"required key missing", 200, R"({"state":"Running","activeExit":"","killSwitch":false})"},
      {"an HTML page", 200, "<!doctype html><html><body>status</body></html>"},
      {"empty 200", 200, ""},
      {"huge body", 200, std::string(size_t{8} << 20, ' ')},
  };
  make();
  ex.runUntilIdle();
  http.answer(0, 200, kStatusB);
  ex.runUntilIdle();
  ASSERT_TRUE(store->reachable.get());
  size_t next = 1;
  for (const auto& c : cases) {
    ex.advance(2s);
    ASSERT_EQ(http.count(), next + 1) << c.name;
    if (c.status == 0) {
      http.fail(next);
    } else {
      http.answer(next, c.status, c.body);
    }
    ex.runUntilIdle();
    EXPECT_FALSE(store->reachable.get()) << c.name;
    EXPECT_EQ(store->status.get(), decoded(kStatusB)) << c.name;
    // The next good poll brings it back.
    ex.advance(2s);
    http.answer(next + 1, 200, kStatusB);
    ex.runUntilIdle();
    EXPECT_TRUE(store->reachable.get()) << c.name;
    next += 2;
  }
  // The timer kept going through every failure.
  EXPECT_EQ(ex.pendingTimed(), 1u);
}

TEST_F(StoreTest, BeforeAnyGoodPollTheStatusStaysNone) {
  make();
  ex.runUntilIdle();
  http.fail(0);
  ex.advance(2s);
  http.answer(1, 500);
  ex.runUntilIdle();
  EXPECT_FALSE(store->status.get().has_value());
  EXPECT_FALSE(store->reachable.get());
}

TEST_F(StoreTest, AcceptedChangeIsFollowedByOnePollBeforeTheRequestClears) {
  make();
  ex.runUntilIdle();
  http.answer(0, 200, kStatusA);
  ex.runUntilIdle();
  store->requestedExit.set("nyc");
  seen.clear();
  store->mutate("/localapi/exit/use", {{"name", "nyc"}});
  EXPECT_EQ(http.count(), 1u);  // sent from a task of its own
  ex.runUntilIdle();
  ASSERT_EQ(http.count(), 2u);
  EXPECT_EQ(http.request(1).method, "POST");
  EXPECT_EQ(http.request(1).url, "http://127.0.0.1:8088/localapi/exit/use?name=nyc");
  EXPECT_EQ(http.request(1).timeout, 60s);
  EXPECT_TRUE(http.request(1).body.empty());
  EXPECT_TRUE(http.request(1).headers.empty());
  http.answer(1, 204, "ignored body");
  ex.runUntilIdle();
  ASSERT_EQ(http.count(), 3u);
  EXPECT_EQ(http.request(2).url, "http://127.0.0.1:8088/localapi/status");
  EXPECT_EQ(store->requestedExit.get(), "nyc");  // still pending while the poll runs
  http.answer(2, 200, kStatusB);
  ex.runUntilIdle();
  // The new status is published while the change still shows as pending.
  EXPECT_EQ(seen, (std::vector<Snapshot>{{"Running", "", true, "nyc"},
                                         {"Running", "nyc", true, "nyc"},
                                         {"Running", "nyc", true, "nyc"}}));
  EXPECT_FALSE(store->requestedExit.get().has_value());
}

TEST_F(StoreTest, AcceptedChangeWhoseFollowUpPollFailsClearsTheRequestUnreachable) {
  make();
  ex.runUntilIdle();
  http.answer(0, 200, kStatusA);
  ex.runUntilIdle();
  store->requestedExit.set("");
  store->mutate("/localapi/exit/clear");
  ex.runUntilIdle();
  http.answer(1, 200);
  ex.runUntilIdle();
  http.fail(2);
  ex.runUntilIdle();
  EXPECT_FALSE(store->reachable.get());
  EXPECT_FALSE(store->requestedExit.get().has_value());
  EXPECT_EQ(store->status.get(), decoded(kStatusA));
}

struct RefusedCase {
  const char* name;
  int status;  // 0: transport failure
};

TEST_F(StoreTest, RefusedOrFailedChangeSetsUnreachableThenClearsTheRequestWithoutAPoll) {
  const RefusedCase cases[] = {{"400", 400}, {"500", 500}, {"302", 302}, {"daemon stopped", 0}};
  make();
  ex.runUntilIdle();
  http.answer(0, 200, kStatusA);
  ex.runUntilIdle();
  for (const auto& c : cases) {
    store->requestedExit.set("nyc");
    seen.clear();
    const size_t before = http.count();
    store->mutate("/localapi/exit/use", {{"name", "nyc"}});
    ex.runUntilIdle();
    ASSERT_EQ(http.count(), before + 1) << c.name;
    if (c.status == 0) {
      http.fail(before);
    } else {
      http.answer(before, c.status, "no exit matches \"nyc\"\n");
    }
    ex.runUntilIdle();
    EXPECT_EQ(http.count(), before + 1) << c.name << ": no poll follows a refusal";
    EXPECT_EQ(seen,
              (std::vector<Snapshot>{{"Running", "", true, "nyc"}, {"Running", "", false, "nyc"}}))
        << c.name;
    EXPECT_FALSE(store->requestedExit.get().has_value()) << c.name;
    // The next tick's good poll makes it reachable again.
    ex.advance(2s);
    http.answer(http.count() - 1, 200, kStatusA);
    ex.runUntilIdle();
    EXPECT_TRUE(store->reachable.get()) << c.name;
  }
}

TEST_F(StoreTest, ChangeRequestLines) {
  make();
  ex.runUntilIdle();
  store->mutate("/localapi/exit/clear", {});
  store->mutate("/localapi/settings/internet-fallback", {{"enabled", "true"}});
  store->mutate("/localapi/settings/internet-fallback", {{"enabled", "false"}});
  store->mutate("/localapi/exit/use", {{"name", "a+b c"}});
  store->reportSystemLocation({0.5, -122.0});
  store->reportSystemLocation({-33.8688, 151.2093});
  store->reportSystemLocation({1e-05, -0.0});
  ex.runUntilIdle();
  const std::string b = "http://127.0.0.1:8088";
  EXPECT_EQ(http.lines(),
            (std::vector<std::string>{
                "GET " + b + "/localapi/status",
                "POST " + b + "/localapi/exit/clear",
                "POST " + b + "/localapi/settings/internet-fallback?enabled=true",
                "POST " + b + "/localapi/settings/internet-fallback?enabled=false",
                "POST " + b + "/localapi/exit/use?name=a%2Bb%20c",
                "POST " + b + "/localapi/location/system?latitude=0.5&longitude=-122.0",
                "POST " + b + "/localapi/location/system?latitude=-33.8688&longitude=151.2093",
                "POST " + b + "/localapi/location/system?latitude=1e-05&longitude=-0.0",
            }));
  for (size_t i = 1; i < http.count(); ++i) {
    EXPECT_EQ(http.request(i).timeout, 60s) << i;
    EXPECT_TRUE(http.request(i).body.empty()) << i;
    EXPECT_TRUE(http.request(i).headers.empty()) << i;
  }
}

TEST_F(StoreTest, LocationAnswersChangeNothing) {
  make();
  ex.runUntilIdle();
  http.answer(0, 200, kStatusA);
  ex.runUntilIdle();
  store->requestedExit.set("nyc");
  seen.clear();
  store->reportSystemLocation({0.5, -122.0});
  store->reportSystemLocation({0.5, -122.0});
  ex.runUntilIdle();
  http.answer(1, 400, "invalid system location\n");
  http.fail(2);
  ex.runUntilIdle();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(http.count(), 3u);
  EXPECT_TRUE(store->reachable.get());
  EXPECT_EQ(store->requestedExit.get(), "nyc");
}

TEST_F(StoreTest, ReleasedStoreStopsItsTimerAndIgnoresPollsStillRunning) {
  make();
  ex.runUntilIdle();
  http.answer(0, 200, kStatusA);
  ex.runUntilIdle();
  ex.advance(2s);  // a tick's poll, left hanging
  ASSERT_EQ(http.count(), 2u);
  std::weak_ptr<Store> weak = store;
  store.reset();
  EXPECT_TRUE(weak.expired()) << "a tick's poll must not keep the store";
  EXPECT_EQ(ex.pendingTimed(), 0u);
  ex.advance(10s);
  EXPECT_EQ(http.count(), 2u);
  http.answer(1, 200, kStatusB);  // finds the store gone
  ex.runUntilIdle();
}

TEST_F(StoreTest, StartUpPollAndChangesHoldTheStoreUntilTheyEnd) {
  make();
  std::weak_ptr<Store> weak = store;
  store->mutate("/localapi/exit/clear");
  store.reset();
  ex.runUntilIdle();
  ASSERT_FALSE(weak.expired());
  ASSERT_EQ(http.count(), 2u);  // the start-up poll and the change
  http.answer(0, 200, kStatusA);
  ex.runUntilIdle();
  EXPECT_EQ(weak.lock()->status.get(), decoded(kStatusA));
  http.answer(1, 204);
  ex.runUntilIdle();
  ASSERT_EQ(http.count(), 3u);  // the change's own poll, still holding
  http.answer(2, 200, kStatusB);
  ex.runUntilIdle();
  EXPECT_TRUE(weak.expired());
  ex.advance(10s);
  EXPECT_EQ(http.count(), 3u);
}

TEST_F(StoreTest, RefreshRunsItsContinuationAfterWriting) {
  make();
  ex.runUntilIdle();
  bool done = false;
  store->refresh([&] {
    done = true;
    EXPECT_EQ(store->status.get(), decoded(kStatusB));
  });
  ASSERT_EQ(http.count(), 2u);
  http.answer(1, 200, kStatusB);
  ex.runUntilIdle();
  EXPECT_TRUE(done);
}

TEST_F(StoreTest, LocationReporterIsStartedAndForwardsFixesWhileTheStoreLives) {
  env.makeLocationManager = [this] {
    auto m = std::make_unique<FakeLocationManager>();
    location = m.get();
    return m;
  };
  make();
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->accuracy, 3000);
  EXPECT_EQ(location->requests, 1);
  ASSERT_NE(location->delegate, nullptr);
  ex.runUntilIdle();
  location->delegate->didUpdateLocations(*location, {{0.5, -122.0}});
  ex.runUntilIdle();
  ASSERT_EQ(http.count(), 2u);
  EXPECT_EQ(http.request(1).url,
            "http://127.0.0.1:8088/localapi/location/system?latitude=0.5&longitude=-122.0");
}

// ---- Store through the real client against a scripted loopback server ----

struct BadServerCase {
  const char* name;
  testing::ScriptedServer::Script script;
};

TEST(StoreOverTheRealClient, BadAnswersLeaveTheLastStatusUnreachableAndTheTimerRunning) {
  using testing::ScriptedServer;
  const BadServerCase cases[] = {
      {"a 200 with an HTML page",
       ScriptedServer::answer(200, "<html><body>hello</body></html>", "text/html")},
      {"malformed JSON", ScriptedServer::answer(200, R"({"state":"Running","self":)")},
      {"wrong types",
       ScriptedServer::answer(200, R"({"state":"Running","self":{"name":7,"meshIP":"100.64.0.1"},)"
                                   R"("activeExit":"","killSwitch":"no"})")},
      {"a huge body", ScriptedServer::answer(200, std::string(size_t{8} << 20, '['))},
      {"a hung server", ScriptedServer::hang()},
      {"a closed connection", ScriptedServer::closeAtOnce()},
      {"not HTTP at all", ScriptedServer::reply("\x16\x03\x01\x00\x05hello\r\n\r\n")},
      {"a redirect loop", ScriptedServer::reply("HTTP/1.1 301 Moved\r\nLocation: "
                                                "/localapi/status\r\nConnection: close\r\n\r\n")},
  };
  ScriptedServer server(ScriptedServer::answer(200, kStatusB));
  ManualExecutor ex;
  PlatformHttpClient http(ex, {.workers = 2, .default_timeout = 300ms});
  MemoryDefaults defaults;
  testing::FixedLanguages languages;
  testing::RecordingWorkspace workspace;
  testing::ScriptedAlerts alerts;
  AppEnv env{ex, defaults, languages, workspace, alerts, http, {}};
  auto store = Store::create(env, server.url(""));
  ASSERT_TRUE(ex.runUntil([&] { return store->status.get().has_value(); }));
  ASSERT_EQ(store->status.get(), decoded(kStatusB));
  for (const auto& c : cases) {
    server.setScript(c.script);
    ex.advance(2s);
    EXPECT_TRUE(ex.runUntil([&] { return !store->reachable.get(); })) << c.name;
    EXPECT_EQ(store->status.get(), decoded(kStatusB)) << c.name;
    EXPECT_EQ(ex.pendingTimed(), 1u) << c.name;
    server.setScript(ScriptedServer::answer(200, kStatusA));
    ex.advance(2s);
    EXPECT_TRUE(ex.runUntil([&] { return store->reachable.get(); })) << c.name;
    EXPECT_EQ(store->status.get(), decoded(kStatusA)) << c.name;
    server.setScript(ScriptedServer::answer(200, kStatusB));
    ex.advance(2s);
    EXPECT_TRUE(ex.runUntil([&] { return store->status.get() == decoded(kStatusB); })) << c.name;
  }
}

}  // namespace
}  // namespace qv::app
