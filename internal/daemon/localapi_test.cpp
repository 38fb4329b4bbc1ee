#include "internal/daemon/localapi.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/daemon/status/status_json.h"
#include "internal/daemon/web_pages.h"
#include "platform/base/bytes.h"
#include "platform/http/client.h"
#include "platform/http/test_util.h"
#include "platform/json/codec.h"
#include "platform/net/tcp.h"
#include "platform/net/unix_socket.h"
#include "test/support/localapi_fake.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::FakeLocalDaemon;

struct RawResponse {
  int status = 0;
  http::Header header;
  std::string body;
};

// Splits a raw HTTP/1.1 answer with a Content-Length body (what the server sends for short
// answers) into its parts.
RawResponse ParseRaw(const std::string& raw) {
  RawResponse r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.header.Add(line.substr(0, colon), value);
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

Status SampleStatus() {
  Status s;
  s.State = "Running";
  s.CoordURL = "https://coord.example";
  s.Version = 7;
  s.Self = PeerStatus{.Name = "laptop",
                      .MeshIP = "100.64.0.1",
                      .KeyShort = "abcd1234",
                      .Role = "plain",
                      .Online = true,
                      .PathType = "-"};
  s.Peers = {
      PeerStatus{.Name = "<img src=x onerror=\"window.pwned=1\">",
                 .MeshIP = "100.64.0.2",
                 .KeyShort = "k2",
                 .Role = "exit",
                 .Online = true,
                 .PathType = "direct"},
      PeerStatus{.Name = std::string("bad\xff utf8 & more"),
                 .MeshIP = "100.64.0.3",
                 .KeyShort = "k3",
                 .Role = "plain",
                 .PathType = "relay"},
  };
  s.DNS = "system";
  return s;
}

enum Listener { kUnix, kGUI };

std::string Page(std::string_view name) {
  return std::string(FindEmbedded(WebPages(), name)->data);
}

// Every request on both listeners, and what it gets: the status, the Allow header, the content
// type, whether nosniff is set, the body, and the daemon call it caused (none when refused).
TEST(LocalAPI, RouteTableOnBothListeners) {
  const std::string status_json = json::Marshal(SampleStatus()) + "\n";
  const std::string kLocal = "127.0.0.1:8088";
  const std::string text = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "application/json";
  const std::string status_page = Page("status.html");
  const std::string privacy_page = Page("privacy.html");
  const std::string big_header = "X-Pad: " + std::string(17000, 'a') + "\r\n";

  // clang-format off
  struct Case {
    Listener listener;
    std::string method;
    std::string target;
    std::string host;     // "-": no Host header (HTTP/1.0)
    std::string headers;  // extra header lines, each ending in \r\n
    std::string fail;     // "Method=text": the daemon method fails with text
    int status;
    std::string allow;
    std::string type;
    bool nosniff;
    std::string body;
    std::vector<std::string> calls;
  } cases[] = {
      // Pages, and the 404 of the page route for every unrouted path.
      {kUnix, "GET", "/", kLocal, "", "", 200, "", html, false, status_page, {}},
      {kUnix, "GET", "/gui", kLocal, "", "", 200, "", html, false, status_page, {}},
      {kUnix, "HEAD", "/gui", kLocal, "", "", 200, "", html, false, "", {}},
      {kUnix, "GET", "/gui/", kLocal, "", "", 404, "", text, true, "404 page not found\n", {}},
      {kUnix, "GET", "/nothing", kLocal, "", "", 404, "", text, true, "404 page not found\n", {}},
      {kUnix, "GET", "/localapi/exit/use", kLocal, "", "", 404, "", text, true,
       "404 page not found\n", {}},
      {kUnix, "GET", "/privacy", kLocal, "", "", 200, "", html, false, privacy_page, {}},
      {kUnix, "GET", "/privacy?x=1", kLocal, "", "", 200, "", html, false, privacy_page, {}},
      // Status.
      {kUnix, "GET", "/localapi/status", kLocal, "", "", 200, "", js, false, status_json,
       {"Status"}},
      {kUnix, "HEAD", "/localapi/status", kLocal, "", "", 200, "", js, false, "", {"Status"}},
      // Wrong methods.
      {kUnix, "POST", "/localapi/status", kLocal, "", "", 405, "GET, HEAD", text, true,
       "Method Not Allowed\n", {}},
      {kUnix, "DELETE", "/nothing", kLocal, "", "", 405, "GET, HEAD", text, true,
       "Method Not Allowed\n", {}},
      {kUnix, "PUT", "/localapi/exit/use", kLocal, "", "", 405, "GET, HEAD, POST", text, true,
       "Method Not Allowed\n", {}},
      // Exit commands.
      {kUnix, "POST", "/localapi/exit/use?name=a%20b%2Bc%26d", kLocal, "", "", 204, "", "", false,
       "", {"SetExit(a b+c&d)"}},
      {kUnix, "POST", "/localapi/exit/use?name=a+b", kLocal, "", "", 204, "", "", false, "",
       {"SetExit(a b)"}},
      {kUnix, "POST", "/localapi/exit/use?name=x;y&name=%zz&name=b&name=c", kLocal, "", "", 204,
       "", "", false, "", {"SetExit(b)"}},
      {kUnix, "POST", "/localapi/exit/use", kLocal, "", "SetExit=no exit node matching \"\"", 400,
       "", text, true, "no exit node matching \"\"\n", {"SetExit()"}},
      {kUnix, "POST", "/localapi/exit/clear", kLocal, "", "", 204, "", "", false, "",
       {"ClearExit"}},
      {kUnix, "POST", "/localapi/exit/clear", kLocal, "", "ClearExit=state: disk full", 500, "",
       text, true, "state: disk full\n", {"ClearExit"}},
      // Settings.
      {kUnix, "POST", "/localapi/settings/internet-fallback?enabled=1", kLocal, "", "", 204, "",
       "", false, "", {"SetInternetFallback(true)"}},
      {kUnix, "POST", "/localapi/settings/internet-fallback?enabled=False", kLocal, "", "", 204,
       "", "", false, "", {"SetInternetFallback(false)"}},
      {kUnix, "POST", "/localapi/settings/internet-fallback?enabled=yes", kLocal, "", "", 400, "",
       text, true, "enabled must be true or false\n", {}},
      {kUnix, "POST", "/localapi/settings/internet-fallback", kLocal, "", "", 400, "", text, true,
       "enabled must be true or false\n", {}},
      {kUnix, "POST", "/localapi/settings/internet-fallback?enabled=true", kLocal, "",
       "SetInternetFallback=write failed", 500, "", text, true, "write failed\n",
       {"SetInternetFallback(true)"}},
      // Location.
      {kUnix, "POST", "/localapi/location/system?latitude=52.5&longitude=13.4", kLocal, "", "",
       204, "", "", false, "", {"SetSystemLocation(52.5,13.4)"}},
      {kUnix, "POST", "/localapi/location/system?latitude=0x1p-2&longitude=-1e1", kLocal, "", "",
       204, "", "", false, "", {"SetSystemLocation(0.25,-10)"}},
      {kUnix, "POST", "/localapi/location/system?latitude=NaN&longitude=0", kLocal, "",
       "SetSystemLocation=invalid system location", 400, "", text, true,
       "invalid system location\n", {"SetSystemLocation(nan,0)"}},
      {kUnix, "POST", "/localapi/location/system?latitude=1_0&longitude=0", kLocal, "", "", 400,
       "", text, true, "valid latitude and longitude are required\n", {}},
      {kUnix, "POST", "/localapi/location/system?latitude=1", kLocal, "", "", 400, "", text, true,
       "valid latitude and longitude are required\n", {}},
      {kUnix, "POST", "/localapi/location/system?latitude=1&longitude=1e400", kLocal, "", "", 400,
       "", text, true, "valid latitude and longitude are required\n", {}},
      // Resolve.
      {kUnix, "GET", "/localapi/resolve?name=laptop.mesh.", kLocal, "", "", 200, "", js, false,
       "{\"ip\":\"100.64.0.9\"}\n", {"Resolve(laptop.mesh.)"}},
      {kUnix, "GET", "/localapi/resolve?name=nobody", kLocal, "", "", 404, "", text, true,
       "NXDOMAIN\n", {"Resolve(nobody)"}},
      // Canonical paths first: nothing runs for a redirected request.
      {kUnix, "GET", "/localapi//status", kLocal, "", "", 301, "", text, true,
       "Moved Permanently\n", {}},
      {kUnix, "POST", "/localapi/exit/../exit/clear?x=1", kLocal, "", "", 301, "", text, true,
       "Moved Permanently\n", {}},
      // Limits, answered by the server before any route.
      {kUnix, "POST", "/localapi/exit/clear", kLocal, "Content-Length: 70000\r\n", "", 413, "",
       text, false, "Request Entity Too Large\n", {}},
      {kUnix, "GET", "/localapi/status", kLocal, big_header, "", 431, "", text, false,
       "Request Header Fields Too Large\n", {}},
      // The unix socket has no guard: any host, any origin.
      {kUnix, "GET", "/localapi/status", "evil.example", "", "", 200, "", js, false, status_json,
       {"Status"}},
      {kUnix, "POST", "/localapi/exit/clear", kLocal, "Sec-Fetch-Site: cross-site\r\n", "", 204,
       "", "", false, "", {"ClearExit"}},

      // The loopback listener: the guard's headers on every answer.
      {kGUI, "GET", "/", kLocal, "", "", 200, "", html, true, status_page, {}},
      {kGUI, "GET", "/nothing", kLocal, "", "", 404, "", text, true, "404 page not found\n", {}},
      {kGUI, "POST", "/localapi/status", kLocal, "", "", 405, "GET, HEAD", text, true,
       "Method Not Allowed\n", {}},
      {kGUI, "GET", "/localapi/status", kLocal, "", "", 200, "", js, true, status_json,
       {"Status"}},
      // Host check: names of this machine only (a rebound DNS name is refused).
      {kGUI, "GET", "/localapi/status", "evil.example:8088", "", "", 403, "", text, true,
       "forbidden host\n", {}},
      {kGUI, "GET", "/localapi/status", "LOCALHOST.:8088", "", "", 200, "", js, true, status_json,
       {"Status"}},
      {kGUI, "GET", "/localapi/status", "localhost", "", "", 200, "", js, true, status_json,
       {"Status"}},
      {kGUI, "GET", "/localapi/status", "[::1]:8088", "", "", 200, "", js, true, status_json,
       {"Status"}},
      {kGUI, "GET", "/localapi/status", "127.9.8.7", "", "", 200, "", js, true, status_json,
       {"Status"}},
      {kGUI, "GET", "/localapi/status", "localhost..:8088", "", "", 403, "", text, true,
       "forbidden host\n", {}},
      {kGUI, "GET", "/localapi/status", "127.0.0.1.:8088", "", "", 403, "", text, true,
       "forbidden host\n", {}},
      {kGUI, "GET", "/localapi/status", "0.0.0.0:8088", "", "", 403, "", text, true,
       "forbidden host\n", {}},
      {kGUI, "GET", "/localapi/status", "localhost.evil.example", "", "", 403, "", text, true,
       "forbidden host\n", {}},
      {kGUI, "GET", "/localapi/status", "-", "", "", 403, "", text, true, "forbidden host\n", {}},
      {kGUI, "GET", "http://evil.example/localapi/status", kLocal, "", "", 403, "", text, true,
       "forbidden host\n", {}},
      {kGUI, "POST", "/localapi/exit/clear", "evil.example", "", "", 403, "", text, true,
       "forbidden host\n", {}},
      // Cross-site and cross-origin commands.
      {kGUI, "POST", "/localapi/exit/clear", kLocal, "Sec-Fetch-Site: cross-site\r\n", "", 403,
       "", text, true, "cross-site request denied\n", {}},
      {kGUI, "POST", "/localapi/exit/use?name=x", kLocal,
       "Sec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1:8088\r\n", "", 403, "", text, true,
       "cross-site request denied\n", {}},
      {kGUI, "POST", "/localapi/exit/clear", kLocal, "Origin: http://localhost:8088\r\n", "", 403,
       "", text, true, "cross-origin request denied\n", {}},
      {kGUI, "POST", "/localapi/exit/clear", kLocal, "Origin: null\r\n", "", 403, "", text, true,
       "cross-origin request denied\n", {}},
      {kGUI, "POST", "/localapi/exit/clear", kLocal, "Origin: ftp://127.0.0.1:8088\r\n", "", 403,
       "", text, true, "cross-origin request denied\n", {}},
      {kGUI, "POST", "/localapi/exit/clear", kLocal, "Origin: http://127.0.0.1:9999\r\n", "", 403,
       "", text, true, "cross-origin request denied\n", {}},
      {kGUI, "POST", "/localapi/exit/clear", kLocal,
       "Origin: http://127.0.0.1:8088\r\nSec-Fetch-Site: same-origin\r\n", "", 204, "", "", true,
       "", {"ClearExit"}},
      {kGUI, "POST", "/localapi/exit/clear", kLocal, "Origin: HTTP://127.0.0.1:8088\r\n", "", 204,
       "", "", true, "", {"ClearExit"}},
      {kGUI, "POST", "/localapi/exit/clear", kLocal, "Origin: \r\n", "", 204, "", "", true, "",
       {"ClearExit"}},
      {kGUI, "POST", "/localapi/exit/clear", "LOCALHOST:8088", "Origin: http://localhost:8088\r\n",
       "", 204, "", "", true, "", {"ClearExit"}},
      {kGUI, "POST", "/localapi/exit/clear", "[::1]:8088", "Origin: https://[::1]:8088\r\n", "",
       204, "", "", true, "", {"ClearExit"}},
      // Only commands are checked for their origin.
      {kGUI, "GET", "/localapi/status", kLocal,
       "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", "", 200, "", js, true,
       status_json, {"Status"}},
      {kGUI, "OPTIONS", "/localapi/exit/clear", kLocal, "Sec-Fetch-Site: cross-site\r\n", "", 405,
       "GET, HEAD, POST", text, true, "Method Not Allowed\n", {}},
      {kGUI, "post", "/localapi/exit/clear", kLocal, "Sec-Fetch-Site: cross-site\r\n", "", 403, "",
       text, true, "cross-site request denied\n", {}},
  };
  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(StrCat(c.listener == kGUI ? "gui " : "unix ", c.method, " ", c.target, " Host ",
                        c.host, " ", c.headers.substr(0, 80)));
    FakeLocalDaemon d;
    d.SetStatus(SampleStatus());
    d.SetName("laptop.mesh.", "100.64.0.9");
    if (!c.fail.empty()) {
      size_t eq = c.fail.find('=');
      d.Fail(c.fail.substr(0, eq), c.fail.substr(eq + 1));
    }
    http::Mux mux = buildMux(d);
    http::Server server(c.listener == kGUI ? serveGUIHandler(mux.AsHandler())
                                           : serveHandler(mux.AsHandler()));

    std::string req =
        StrCat(c.method, " ", c.target, c.host == "-" ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    if (c.host != "-") req += "Host: " + c.host + "\r\n";
    req += c.headers + "Connection: close\r\n\r\n";
    RawResponse r = ParseRaw(http::testing::RawExchange(server, req));

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header.Get("Allow"), c.allow);
    EXPECT_EQ(r.header.Get("Content-Type"), c.type);
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), c.nosniff ? "nosniff" : "");
    if (c.status == 301) {
      EXPECT_THAT(r.header.Get("Location"),
                  ::testing::AnyOf("/localapi/status", "/localapi/exit/clear?x=1"));
    }
    bool guarded = c.listener == kGUI;
    EXPECT_EQ(r.header.Get("Content-Security-Policy"),
              guarded ? std::string(kContentSecurityPolicy) : "");
    EXPECT_EQ(r.header.Get("X-Frame-Options"), guarded ? "DENY" : "");
    EXPECT_EQ(r.header.Get("Referrer-Policy"), guarded ? "no-referrer" : "");
    if (c.method == "HEAD" || c.status == 204) {
      EXPECT_THAT(r.body, IsEmpty());
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(d.Calls(), c.calls);
  }
}

TEST(LocalAPI, StatusJSONEscapesMarkupAndInvalidUTF8) {
  FakeLocalDaemon d;
  d.SetStatus(SampleStatus());
  http::Mux mux = buildMux(d);
  http::Server server(serveHandler(browserGuard(mux.AsHandler())));
  RawResponse r = ParseRaw(http::testing::RawExchange(
      server, "GET /localapi/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("name":"\u003cimg src=x onerror=\"window.pwned=1\"\u003e")"));
  EXPECT_THAT(r.body, HasSubstr(R"("name":"bad\ufffd utf8 \u0026 more")"));
  EXPECT_EQ(r.body.find('<'), std::string::npos);
  EXPECT_EQ(r.body.find('&'), std::string::npos);
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << "no indentation";
}

// A held snapshot never changes; every edit is in the next one, and an unchanged record is
// shared rather than copied.
TEST(LocalAPI, SharedStatusSnapshotsStayAsTakenAndFollowEveryEdit) {
  SharedStatus st;
  st.edit() = SampleStatus();
  std::shared_ptr<const Status> before = st.snapshot();
  EXPECT_EQ(st.snapshot(), before);
  st.edit().SelectedExit = "gw";
  st.edit().Peers[1].PathType = "direct";
  EXPECT_EQ(*before, SampleStatus());
  std::shared_ptr<const Status> after = st.snapshot();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->SelectedExit, "gw");
  EXPECT_EQ(after->Peers[1].PathType, "direct");
  EXPECT_EQ(*after, st.get());
}

// The status text is kept while the snapshot is the same and never outlives a change.
TEST(LocalAPI, StatusRouteServesEachChangeOfASharedRecord) {
  testsupport::SnapshotDaemon d;
  d.Edit([](Status& s) { s = SampleStatus(); });
  http::Mux mux = buildMux(d);
  http::Server server(serveHandler(mux.AsHandler()));
  auto body = [&] {
    return ParseRaw(http::testing::RawExchange(
                        server,
                        "GET /localapi/status HTTP/1.1\r\nHost: localapi\r\nConnection: "
                        "close\r\n\r\n"))
        .body;
  };
  EXPECT_EQ(body(), json::Marshal(SampleStatus()) + "\n");
  EXPECT_EQ(body(), json::Marshal(SampleStatus()) + "\n");
  for (auto change : std::vector<std::function<void(Status&)>>{
           [](Status& s) { s.SelectedExit = "gw"; },
           [](Status& s) { s.Peers[0].PathType = "relay"; },
           [](Status& s) { s.Peers.pop_back(); },
           [](Status& s) { s.State = "Stopped"; },
       }) {
    d.Edit(change);
    EXPECT_EQ(body(), json::Marshal(d.Status()) + "\n");
  }
  EXPECT_THAT(body(), HasSubstr(R"("state":"Stopped")"));
}

TEST(LocalAPI, PagesBuildTheirDOMWithoutMarkupFromText) {
  for (const char* name : {"status.html", "privacy.html"}) {
    SCOPED_TRACE(name);
    const EmbeddedFile* f = FindEmbedded(WebPages(), name);
    ASSERT_NE(f, nullptr);
    for (const char* banned :
         {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
          "<link", "<iframe", "src=\"http", "href=\"http", "url(http"}) {
      EXPECT_EQ(f->data.find(banned), std::string_view::npos) << banned;
    }
  }
}

TEST(LocalAPI, QueryValuesAsClientsEncodeThem) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"name=a", "a"},
      {"name=a&name=b", "a"},
      {"name=", ""},
      {"name", ""},
      {"other=1", ""},
      {"", ""},
      {"name=a;b&name=c", "c"},
      {"name;=a&name=d", "d"},
      {"name=%zz&name=e", "e"},
      {"name=%4", ""},
      {"name=%4&name=f", "f"},
      {"n%61me=g", "g"},
      {"nam%zz=x&name=h", "h"},
      {"name=a+b%2Bc%26d", "a b+c&d"},
      {"&&name=i&", "i"},
      {"=v&name=j", "j"},
      {"name=1=2", "1=2"},
      {"name=%3Cimg%3E", "<img>"},
      {"Name=k", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryValue(c.query, "name"), c.want) << c.query;
  }
  EXPECT_EQ(queryValue("name=%00%ff", "name"), std::string("\0\xff", 2));
}

TEST(LocalAPI, BooleansInExactlyTwelveForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBool(f), false) << f;
  }
  for (const char* bad :
       {"", "yes", "no", "on", "TrUe", "tRUE", "fALSE", " true", "1 ", "2", "01"}) {
    EXPECT_EQ(parseBool(bad), std::nullopt) << bad;
  }
}

TEST(LocalAPI, CoordinatesParsedAsFloat64Texts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } good[] = {
      {"0", 0},
      {"52.52", 52.52},
      {"-13.405", -13.405},
      {"+1", 1},
      {".5", 0.5},
      {"5.", 5},
      {"007", 7},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"1e+3", 1000},
      {"0.1", 0.1},
      {"179.99999999999999999999999", 180},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x.8p1", -1},
      {"0x_1_0p0", 16},
      {"0x1p1_0", 1024},
      {"1e-400", 0},
      {"0e99999", 0},
      {"1e-99999999999999999999", 0},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"inf", inf},
      {"+INF", inf},
      {"-Infinity", -inf},
      {"iNfInItY", inf},
  };
  for (const auto& c : good) {
    auto v = parseFloat64(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  for (const char* nan : {"NaN", "nan", "nAN"}) {
    auto v = parseFloat64(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
  for (const char* bad :
       {"",      " 1",     "1 ",       "1_0",           "1_000.5", "1e",       "1e+",       "1e_1",
        "0x1",   "0x1p",   "0x",       "0x.p1",         "0x_p1",   "0x1__0p0", "0x1_p0",    "0x_",
        "1.2.3", "--1",    "+-1",      "+nan",          "-NaN",    "infin",    "infinity1", "inff",
        "1e400", "-1e400", "0x1p2000", "0.0000001e400", "1.8e308", "1,5",      "abc",       ".",
        "e5",    "0x1.8",  "1e5.0",    "\xd9\xa1"}) {
    EXPECT_EQ(parseFloat64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parseFloat64(std::string("1\0", 2)), std::nullopt);
}

TEST(LocalAPI, SocketPathsOfAMacOSSockaddr) {
  // Serve refuses before creating anything.
  testsupport::TempDir dir("qv-lapi");
  std::string longp = dir.path() + "/" + std::string(104 - dir.path().size() - 1, 's');
  ASSERT_EQ(longp.size(), 104u);
  FakeLocalDaemon d;
  Error se = NewLocalAPI(d, longp).Serve(Background());
  EXPECT_THAT(se.message(), HasSubstr("socket path too long (104 >= 104 bytes)"));
  EXPECT_FALSE(std::filesystem::exists(longp));
}

TEST(LocalAPI, GUIAddressMustBeALoopbackLiteral) {
  struct Case {
    const char* addr;
    const char* error;  // "" when accepted
  } cases[] = {
      {"127.0.0.1:8088", ""},
      {"127.1.2.3:0", ""},
      {"[::1]:8088", ""},
      {"localhost:8088",
       "gui: address \"localhost:8088\" is not loopback; the local GUI must bind 127.0.0.1 or "
       "[::1] "
       "only"},
      {"0.0.0.0:8088",
       "gui: address \"0.0.0.0:8088\" is not loopback; the local GUI must bind 127.0.0.1 or [::1] "
       "only"},
      {"[::]:8088",
       "gui: address \"[::]:8088\" is not loopback; the local GUI must bind 127.0.0.1 or [::1] "
       "only"},
      {":8088",
       "gui: address \":8088\" is not loopback; the local GUI must bind 127.0.0.1 or [::1] only"},
      {"192.168.1.2:8088",
       "gui: address \"192.168.1.2:8088\" is not loopback; the local GUI must bind 127.0.0.1 or "
       "[::1] only"},
      {"127.0.0.1",
       "gui: invalid address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:80", "gui: invalid address \"::1:80\": address ::1:80: too many colons in address"},
      {"[::1]80", "gui: invalid address \"[::1]80\": address [::1]80: missing port in address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requireLoopback(c.addr).message(), c.error) << c.addr;
  }
  // Refused before listening: nothing is bound, so the call returns at once.
  FakeLocalDaemon d;
  EXPECT_FALSE(NewLocalAPI(d, "").ServeGUI(Background(), "0.0.0.0:0").ok());
}

// A running Serve on a temporary socket path, stopped by the test.
class ServeFixture : public ::testing::Test {
 protected:
  void Start() {
    auto cc = WithCancel(Background(clock_));
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    api_ = std::make_unique<LocalAPI>(NewLocalAPI(d_, path_));
    result_ = std::async(std::launch::async, [this] { return api_->Serve(ctx_); });
  }
  // Waits until the socket accepts (or Serve ended); true when it does.
  bool WaitServing() {
    for (int i = 0; i < 2000; ++i) {
      if (result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        return false;
      }
      if (net::DialUnix(Background(), path_).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  Result<http::Response> Do(const std::string& method, const std::string& target) {
    http::Request r;
    r.method = method;
    r.url = "http://localapi" + target;
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    return client_.Do(ctx, r);
  }
  Error Stop() {
    cancel_();
    return result_.get();
  }
  void TearDown() override {
    if (cancel_) cancel_();
    d_.Release();
    if (result_.valid()) result_.get().ok();
  }

  testsupport::TempDir dir_{"qv-lapi"};
  std::string path_ = dir_.File("quorvalend.sock");
  FakeClock clock_;
  FakeLocalDaemon d_;
  std::unique_ptr<LocalAPI> api_;
  Context ctx_;
  CancelFunc cancel_;
  std::future<Error> result_;
  http::Client client_{http::ClientOptions{.dialer = http::UnixDialer(path_)}};
};

TEST_F(ServeFixture, SocketNeverWiderThan0600) {
  mode_t saved = ::umask(0);  // whatever the caller's umask, the socket is owner-only
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, wider{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st;
      if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ++seen;
        if ((st.st_mode & 0077) != 0) ++wider;  // anyone but the owner
      }
    }
  });
  Start();
  bool serving = WaitServing();
  for (int i = 0; i < 5000 && seen == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  watcher.join();
  ::umask(saved);
  ASSERT_TRUE(serving);
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(wider.load(), 0);
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Stop().ok());
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the socket file goes with the stop";
}

TEST_F(ServeFixture, RegularFileAtSocketPathSurvives) {
  std::filesystem::path target = dir_.File("target");
  dir_.WriteFile("target", "keep me");
  struct Kind {
    const char* what;
    std::function<void()> make;
  } kinds[] = {
      {"regular file", [&] { dir_.WriteFile("quorvalend.sock", "state"); }},
      {"symbolic link", [&] { std::filesystem::create_symlink(target, path_); }},
      {"directory", [&] { std::filesystem::create_directory(path_); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove_all(path_);
    k.make();
    FakeLocalDaemon d;
    Error e = NewLocalAPI(d, path_).Serve(Background());
    EXPECT_EQ(e.message(), "localapi: " + path_ + " exists and is not a socket");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
  }
  EXPECT_EQ(testsupport::ReadFile(target.string()), "keep me");
}

TEST_F(ServeFixture, StaleSocketIsReplaced) {
  // A socket file left by an earlier run that ended without cleaning up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strncpy(sun.sun_path, path_.c_str(), sizeof sun.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ::close(fd);
  ASSERT_FALSE(net::DialUnix(Background(), path_).ok()) << "nobody listens on the stale socket";

  d_.SetStatus(SampleStatus());
  Start();
  ASSERT_TRUE(WaitServing());
  auto r = Do("GET", "/localapi/status");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, json::Marshal(SampleStatus()) + "\n");
  EXPECT_TRUE(Stop().ok());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ServeFixture, BlockedSetExitDoesNotDelayStatus) {
  d_.SetStatus(SampleStatus());
  d_.Hold();
  Start();
  ASSERT_TRUE(WaitServing());
  auto use =
      std::async(std::launch::async, [this] { return Do("POST", "/localapi/exit/use?name=gw"); });
  ASSERT_TRUE(d_.WaitHeld());
  auto st = Do("GET", "/localapi/status");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(use.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  d_.Release();
  auto u = use.get();
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->status, 204);
  // The exit answer comes after the change: the next status shows it.
  auto after = Do("GET", "/localapi/status");
  ASSERT_TRUE(after.ok());
  EXPECT_THAT(after->body, HasSubstr("\"selectedExit\":\"gw\""));
}

TEST_F(ServeFixture, StopWithARequestInFlightEndsWithinTheGrace) {
  Start();
  ASSERT_TRUE(WaitServing());

  // A request that finishes within the grace still gets its answer.
  d_.Hold();
  auto quick =
      std::async(std::launch::async, [this] { return Do("POST", "/localapi/exit/use?name=a"); });
  ASSERT_TRUE(d_.WaitHeld());
  cancel_();
  ASSERT_TRUE(clock_.WaitForTimers(1)) << "the stop waits on the grace timer";
  clock_.Advance(std::chrono::seconds(1));
  d_.Release();
  auto q = quick.get();
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->status, 204);
  EXPECT_TRUE(result_.get().ok());
}

TEST_F(ServeFixture, RequestStillRunningAfterTheGraceLosesItsConnection) {
  Start();
  ASSERT_TRUE(WaitServing());
  d_.Hold();
  auto slow =
      std::async(std::launch::async, [this] { return Do("POST", "/localapi/exit/use?name=a"); });
  ASSERT_TRUE(d_.WaitHeld());
  cancel_();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(2));
  auto s = slow.get();
  EXPECT_FALSE(s.ok()) << "the connection is closed at the end of the grace";
  d_.Release();
  EXPECT_TRUE(result_.get().ok());
}

TEST(LocalAPI, ServeGUIAppliesTheGuardOnARealListener) {
  // A free port, then ServeGUI on it.
  auto probe = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  std::string addr = (*probe)->Addr();
  (*probe)->Close().ok();

  FakeLocalDaemon d;
  d.SetStatus(SampleStatus());
  auto [ctx, cancel] = WithCancel(Background());
  LocalAPI api = NewLocalAPI(d, "");
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return api.ServeGUI(ctx, addr); });
  http::Client client{http::ClientOptions{}};
  Result<http::Response> r = Error::New("not tried");
  for (int i = 0; i < 2000 && !r.ok(); ++i) {
    if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    http::Request req;
    req.url = "http://" + addr + "/localapi/status";
    r = client.Do(Background(), req);
    if (!r.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Security-Policy"), kContentSecurityPolicy);

  http::Request evil;
  evil.method = "POST";
  evil.url = "http://" + addr + "/localapi/exit/clear";
  evil.header.Set("Origin", "http://evil.example");
  auto e = client.Do(Background(), evil);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->body, "cross-origin request denied\n");
  EXPECT_THAT(d.Calls(), ElementsAre("Status"));
  cancel();
  EXPECT_TRUE(result.get().ok());
}

// What the server answers on its own (a malformed, stalled or oversized request, before any
// route or the guard runs) carries the guard's headers like every routed answer.
TEST(LocalAPI, CannedAnswersOnTheLoopbackListenerCarryTheSecurityHeaders) {
  http::Header want;
  setBrowserSecurityHeaders(want);
  ASSERT_FALSE(want.empty());
  FakeLocalDaemon d;
  http::Mux mux = buildMux(d);
  http::ServerOptions options = serveGUIHandler(mux.AsHandler());
  options.read_header_timeout = std::chrono::milliseconds(100);  // the stall ends sooner than 5 s
  http::Server server(std::move(options));
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string sent;
    int status;
  } cases[] = {
      {"a routed refusal, for comparison",
       "GET /nothing HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"malformed field", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"stalled header", "GET / HTTP/1.1\r\n" + host, 408},
      {"body over the limit",
       "POST /localapi/exit/clear HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n", 413},
      {"header over the limit",
       "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(17000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawResponse r = ParseRaw(http::testing::RawExchange(server, c.sent));
    EXPECT_EQ(r.status, c.status);
    for (const auto& [name, value] : want.fields()) {
      EXPECT_THAT(r.header.Values(name), ElementsAre(value)) << name;
    }
  }
  EXPECT_THAT(d.Calls(), IsEmpty());
}

// With 200 kept-alive connections open, each after one answered request, a new client is
// answered at once: each connection beyond the cap closed the one that had waited longest for its
// next request, and the new one closes the next in that order.
TEST(LocalAPI, IdleKeepAliveConnectionsCannotLockOutANewClient) {
  constexpr size_t kIdle = 200;
  const size_t cap = serveHandler({}).max_connections;
  ASSERT_LT(cap, kIdle) << "nothing would need to make room";
  const std::string request = "GET /localapi/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string want = json::Marshal(SampleStatus()) + "\n";

  testsupport::TempDir dir("qv-lapi-cap");
  const std::string sock = dir.File("quorvalend.sock");
  auto probe = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  const std::string addr = (*probe)->Addr();
  (*probe)->Close().ok();

  struct Side {
    const char* name;
    std::function<Error(LocalAPI&, const Context&)> serve;
    std::function<Result<std::unique_ptr<net::Conn>>()> dial;
  } sides[] = {
      {"unix socket", [](LocalAPI& api, const Context& ctx) { return api.Serve(ctx); },
       [&] { return net::DialUnix(Background(), sock); }},
      {"loopback listener",
       [&](LocalAPI& api, const Context& ctx) { return api.ServeGUI(ctx, addr); },
       [&] { return net::DialTCP(Background(), addr); }},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    FakeLocalDaemon d;
    d.SetStatus(SampleStatus());
    LocalAPI api = NewLocalAPI(d, sock);
    auto [ctx, cancel] = WithCancel(Background());
    auto result = std::async(std::launch::async, [&, ctx = ctx] { return side.serve(api, ctx); });
    bool serving = false;
    for (int i = 0; i < 2000 && !serving; ++i) {
      if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      serving = side.dial().ok();
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(serving);

    // One answered request on a new connection, waiting 5 s at most.
    auto ask = [&](net::Conn& c) -> std::string {
      if (Error e = c.Write(Background(), AsBytes(request)); !e.ok()) return e.message();
      auto [rctx, rcancel] = WithTimeout(Background(), std::chrono::seconds(5));
      auto r = http::testing::ReadResponse(c, rctx);
      if (!r.ok()) return r.error().message();
      RawResponse parsed = ParseRaw(*r);
      return parsed.status == 200 && parsed.body == want ? "ok" : *r;
    };
    std::vector<std::unique_ptr<net::Conn>> idle;
    for (size_t i = 0; i < kIdle; ++i) {
      auto c = side.dial();
      ASSERT_TRUE(c.ok()) << i << ": " << c.error().message();
      ASSERT_EQ(ask(**c), "ok") << i;
      idle.push_back(std::move(*c));
    }

    auto start = std::chrono::steady_clock::now();
    auto fresh = side.dial();
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    EXPECT_EQ(ask(**fresh), "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Closed: the longest-idle ones, in the order they went idle; the rest still open and served.
    const size_t closed = kIdle - cap + 1;
    for (size_t i = 0; i < kIdle; ++i) {
      if (i < closed) {
        EXPECT_TRUE(http::testing::ClosedByServer(*idle[i], std::chrono::seconds(5))) << i;
      } else {
        EXPECT_FALSE(http::testing::ClosedByServer(*idle[i], std::chrono::milliseconds(2))) << i;
      }
    }
    EXPECT_EQ(ask(*idle[closed]), "ok");
    EXPECT_EQ(ask(*idle.back()), "ok");
    cancel();
    EXPECT_TRUE(result.get().ok());
  }
}

}  // namespace
}  // namespace qv::daemon
