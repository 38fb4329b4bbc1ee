/*
 * Tests Mux routing in four steps. A table of method and path pairs is checked against a fixed
 * pattern set for the winning pattern or the resulting 301, 404 or 405 and Allow text. Then the
 * tests check which registrations are refused, and the same answers as raw bytes through a Server.
 * Last come CleanPath and the redirects for non-canonical paths. Each handler writes its own
 * pattern as the body, so a response on the wire shows which route ran.
 */
#include "platform/http/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/test_util.h"

namespace qv::http {
namespace {

using ::testing::HasSubstr;

Handler Named(std::string name) {
  // The name is copied into the lambda so it outlives the caller's argument; the Write result is
  // discarded.
  return [name](ResponseWriter& w, const Request&) { w.Write(name).ok(); };
}

// with_root adds a catch-all "/" subtree, which turns every would-be 404 or 405 into a match.
Mux ApiMux(bool with_root) {
  Mux mux;
  // Covers exact paths with and without a method, nested subtrees, a "{$}" exact-slash pattern,
  // and "/both" registered both with GET and without a method to test ranking.
  for (const char* p :
       {"GET /localapi/status", "POST /localapi/exit/use", "/static/", "/static/img/", "GET /a/{$}",
        "PUT /items/", "DELETE /items/x", "/exact", "GET /both", "/both"}) {
    EXPECT_TRUE(mux.Handle(p, Named(p)).ok()) << p;
  }
  if (with_root) {
    EXPECT_TRUE(mux.Handle("/", Named("/")).ok());
  }
  return mux;
}

TEST(Mux, RoutesByMethodAndPathLikeClientsExpect) {
  // A row with a non-empty pattern expects that handler; an empty pattern expects the given status
  // and Allow text. "/localapi/status/" gives 404 because an exact pattern does not match a
  // trailing slash.
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // empty when a status is expected
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/localapi/status", "GET /localapi/status", 0, ""},
      {"HEAD", "/localapi/status", "GET /localapi/status", 0, ""},
      {"POST", "/localapi/status", "", 405, "GET, HEAD"},
      {"GET", "/localapi/exit/use", "", 405, "POST"},
      {"POST", "/localapi/exit/use", "POST /localapi/exit/use", 0, ""},
      {"GET", "/localapi/statusx", "", 404, ""},
      {"GET", "/localapi/status/", "", 404, ""},
      {"GET", "/localapi", "", 404, ""},
      {"GET", "/static/", "/static/", 0, ""},
      {"POST", "/static/x/y", "/static/", 0, ""},
      {"GET", "/static/img/a.png", "/static/img/", 0, ""},
      {"GET", "/static", "", 301, ""},
      {"GET", "/a/", "GET /a/{$}", 0, ""},
      {"GET", "/a/b", "", 404, ""},
      {"POST", "/a/", "", 405, "GET, HEAD"},
      {"DELETE", "/items/x", "DELETE /items/x", 0, ""},
      {"PUT", "/items/x", "PUT /items/", 0, ""},
      {"GET", "/items/x", "", 405, "DELETE, PUT"},
      {"GET", "/items/y", "", 405, "PUT"},
      {"PATCH", "/exact", "/exact", 0, ""},
      {"GET", "/exact/", "", 404, ""},
      {"GET", "/both", "GET /both", 0, ""},  // naming the method wins
      {"POST", "/both", "/both", 0, ""},
      {"GET", "/", "", 404, ""},
      {"get", "/localapi/status", "", 405, "GET, HEAD"},  // methods are case-sensitive
  };
  // Without the root subtree, unmatched paths show up as 404 or 405 rather than being caught.
  Mux mux = ApiMux(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Mux::Match m = mux.Find(c.method, c.path);
    if (*c.pattern) {
      ASSERT_NE(m.handler, nullptr);
      EXPECT_EQ(m.pattern, c.pattern);
    } else {
      EXPECT_EQ(m.handler, nullptr);
      EXPECT_EQ(m.status, c.status);
      EXPECT_EQ(m.allow, c.allow);
    }
  }
}

TEST(Mux, RootSubtreeCatchesEverythingElseSoNo405) {
  Mux mux = ApiMux(true);
  // With "/" registered, a POST to a GET-only path matches the root subtree, because a matching
  // handler is chosen before any Allow set is built.
  EXPECT_EQ(mux.Find("POST", "/localapi/status").pattern, "/");
  EXPECT_EQ(mux.Find("GET", "/nothing/here").pattern, "/");
  // The exact GET pattern still outranks the root subtree.
  EXPECT_EQ(mux.Find("GET", "/localapi/status").pattern, "GET /localapi/status");
}

TEST(Mux, RefusesBadAndDuplicatePatterns) {
  Mux mux;
  // "GET /x" goes in first, so its repeat in the list below fails as a duplicate.
  ASSERT_TRUE(mux.Handle("GET /x", Named("x")).ok());
  for (const char* bad :
       {"GET /x", "localapi/status", "GET localapi", "G@T /x", "/{id}", "/a/{rest...}", ""}) {
    EXPECT_FALSE(mux.Handle(bad, Named("bad")).ok()) << bad;
  }
  // A null handler is refused even for a well-formed pattern.
  EXPECT_FALSE(mux.Handle("/y", nullptr).ok());
  EXPECT_TRUE(mux.Handle("POST /x", Named("x2")).ok());
  // POST /x and the method-less /x differ from GET /x in method, so both register.
  EXPECT_TRUE(mux.Handle("/x", Named("x3")).ok());
}

TEST(Mux, AnswersOverTheWireWithAllowLocationAndHostIndependence) {
  Mux mux = ApiMux(false);
  // mux is declared before server, so it outlives the Handler that points to it.
  Server server(ServerOptions{.handler = mux.AsHandler()});
  std::string r405 =
      testing::RawExchange(server,
                           "POST /localapi/status HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n"
                           "Connection: close\r\n\r\n");
  EXPECT_THAT(r405, HasSubstr("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(r405, HasSubstr("Allow: GET, HEAD\r\n"));
  // ReplyError adds a newline to its text; the blank line before it shows the text starts the
  // body.
  EXPECT_THAT(r405, HasSubstr("\r\n\r\nMethod Not Allowed\n"));

  std::string r404 =
      testing::RawExchange(server, "GET /nope HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(r404, HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(r404, HasSubstr("\r\n\r\n404 page not found\n"));

  std::string r301 = testing::RawExchange(
      server, "GET /static?v=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(r301, HasSubstr("HTTP/1.1 301 Moved Permanently\r\n"));
  // The redirect keeps the query and adds the missing trailing slash.
  EXPECT_THAT(r301, HasSubstr("Location: /static/?v=1\r\n"));

  // A plain name, a name with a port and an IPv6 literal all route the same way, since matching
  // ignores Host.
  for (const char* host : {"localhost", "example.com:8080", "[::1]"}) {
    std::string ok =
        testing::RawExchange(server, std::string("GET /localapi/status HTTP/1.1\r\nHost: ") + host +
                                         "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(ok, HasSubstr("HTTP/1.1 200 OK\r\n")) << host;
    // The body starts with the pattern written by Named, which proves the GET route ran.
    EXPECT_THAT(ok, HasSubstr("\r\n\r\nGET /localapi/status")) << host;
  }
  // An absolute-form target is routed by its path alone.
  std::string abs = testing::RawExchange(
      server,
      "GET http://other.host/localapi/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // SplitTarget keeps only the path of an absolute-form target, so the host inside it plays no
  // part.
  EXPECT_THAT(abs, HasSubstr("HTTP/1.1 200 OK\r\n"));
}

TEST(Mux, RedirectsNonCanonicalPathsBeforeMatching) {
  struct Case {
    const char* in;
    const char* clean;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a", "/a"},
      {"/a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/.../x", "/.../x"},        // three dots name a segment
      {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are not dot segments
  };
  for (const auto& c : cases) {
    // Covers collapsed slashes, dot segments, climbing past the root, an unrooted input, and names
    // that only look like dot segments.
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
  }

  Mux mux = ApiMux(true);
  struct Redirect {
    const char* method;
    const char* path;
    const char* location;  // "" when routed as it is
  } redirects[] = {
      {"GET", "/localapi//status", "/localapi/status"},
      {"POST", "/localapi/./exit/use", "/localapi/exit/use"},
      {"GET", "//evil.example/x", "/evil.example/x"},  // never a scheme-relative Location
      {"DELETE", "/static/img/../x/", "/static/x/"},
      {"CONNECT", "//a/../b", ""},
      {"GET", "/localapi/status", ""},
  };
  // A Location starting with "//" would name another host; collapsing leading slashes turns
  // "//evil.example/x" into "/evil.example/x". CONNECT is exempt from cleaning and routes to the
  // root subtree.
  for (const auto& c : redirects) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Mux::Match m = mux.Find(c.method, c.path);
    if (*c.location) {
      EXPECT_EQ(m.handler, nullptr);
      EXPECT_EQ(m.status, 301);
      EXPECT_EQ(m.location, c.location);
    } else {
      EXPECT_NE(m.handler, nullptr);
    }
  }

  Server server(ServerOptions{.handler = mux.AsHandler()});
  std::string r =
      testing::RawExchange(server,
                           "GET /localapi/../localapi//status?x=1&y HTTP/1.1\r\nHost: a\r\n"
                           "Connection: close\r\n\r\n");
  EXPECT_THAT(r, HasSubstr("HTTP/1.1 301 Moved Permanently\r\n"));
  // The cleaned path gets the raw query "x=1&y" back unchanged.
  EXPECT_THAT(r, HasSubstr("Location: /localapi/status?x=1&y\r\n"));
}

}  // namespace
}  // namespace qv::http
