/*
 * Tests Client against two kinds of peer. RawPeer replays scripted raw reply bytes over in-memory
 * pipes and records every request it receives. A real Server is reached through
 * testing::PipeDialer. The tests cover request serialization and how the Host header and dial
 * address come from the URL, refusal of header injection, connection pooling and reuse, idle
 * expiry, head checks and body sinks, size bounds on bodies, headers and chunk lines, malformed
 * framing, interim responses, redirect policies, cancellation and deadlines, and QueryEscape.
 */
#include "platform/http/client.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/mux.h"
#include "platform/http/test_util.h"

namespace qv::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scripted peer: each dialled connection answers its requests with the next replies of its
// script (raw bytes), then closes. Requests are recorded as received.
class RawPeer {
 public:
  // Scripts are used in dial order: the first dial gets the first inner vector, the second dial
  // the next, and so on. Each string in a script answers one request.
  explicit RawPeer(std::vector<std::vector<std::string>> scripts)
      : scripts_(scripts.begin(), scripts.end()) {}
  // Joins every serving thread. A thread waiting for a request that never comes returns only when
  // its pipe read fails, for example when the client end closes. That is why the tests declare the
  // Client after the peer, so the Client is destroyed first.
  ~RawPeer() {
    for (auto& t : threads_) t.join();
  }

  Dialer dialer() {
    // Each dial pops the next script and serves the far end of a fresh pipe on its own thread. The
    // script is copied into the thread's lambda before pop_front destroys the deque element. The
    // server end is owned by a shared_ptr captured in that lambda, so it lives as long as the
    // thread.
    return [this](const Context&, std::string_view,
                  std::string_view) -> Result<std::unique_ptr<net::Conn>> {
      qv::MutexLock lock(mu_);
      // A dial beyond the script fails the request instead of hanging. This lets tests count
      // exactly how many connections the client opened.
      if (scripts_.empty()) return Error::New("no more scripted connections");
      auto [a, b] = net::Pipe();
      threads_.emplace_back([this, c = std::shared_ptr<net::Conn>(std::move(b)),
                             s = scripts_.front()] { Serve(*c, s); });
      scripts_.pop_front();
      ++dials_;
      return std::move(a);
    };
  }
  // Returns a copy under the lock, because Serve threads append to the vector concurrently.
  std::vector<std::string> requests() {
    qv::MutexLock lock(mu_);
    return requests_;
  }
  int dials() {
    qv::MutexLock lock(mu_);
    return dials_;
  }

 private:
  // For each reply, reads one request: first bytes up to the blank line that ends the header, then
  // a Content-Length body if one is declared. It records exactly that request and erases it from
  // the buffer, so any pipelined bytes stay for the next round. Any read or write error ends the
  // connection silently. After the last reply it closes its end.
  void Serve(net::Conn& c, const std::vector<std::string>& replies) {
    std::string in;
    char buf[4096];
    for (const auto& reply : replies) {
      // One request: the header, then a Content-Length body if any.
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = c.Read(Background(), MutableByteView(reinterpret_cast<uint8_t*>(buf), 4096));
        if (!n.ok()) return;
        in.append(buf, *n);
      }
      size_t len = 0;
      // Only a Content-Length inside the header counts, and the match is case-sensitive; chunked
      // request bodies are not understood. Example: for "...Content-Length: 7\r\n\r\npayload", at
      // + 16 points at "7" and stoul stops at the CR, giving len 7.
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
        len = std::stoul(in.substr(at + 16));
      }
      // end + 4 is where the body starts. Example: with the CRLFCRLF at end = 56 and len = 7, the
      // request is complete once 67 bytes are buffered.
      while (in.size() < end + 4 + len) {
        auto n = c.Read(Background(), MutableByteView(reinterpret_cast<uint8_t*>(buf), 4096));
        if (!n.ok()) return;
        in.append(buf, *n);
      }
      {
        qv::MutexLock lock(mu_);
        requests_.push_back(in.substr(0, end + 4 + len));
      }
      in.erase(0, end + 4 + len);
      // An empty reply makes the peer read the request and answer nothing. The "closes before
      // reply" case relies on this.
      if (!reply.empty() && !c.Write(Background(), AsBytes(reply)).ok()) return;
    }
    c.Close().ok();
  }

  qv::Mutex mu_;
  std::deque<std::vector<std::string>> scripts_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
  int dials_ = 0;
};

// Checks several things at once. The request line carries the URL's raw path and query, with
// escapes kept and the fragment dropped. Host carries the explicit port. Content-Length is
// computed from the body. A repeated response field keeps both of its values in order.
TEST(Client, SendsHostTargetAndBodyAndParsesTheReply) {
  RawPeer peer({{"HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-A: 1\r\nX-A: 2\r\n\r\nok"}});
  std::vector<std::string> dialled;
  Client client(ClientOptions{
      .dialer = [&](const Context& ctx, std::string_view scheme, std::string_view hp) {
        dialled.push_back(std::string(hp));
        return peer.dialer()(ctx, scheme, hp);
      }});
  Request req{.method = "POST", .url = "http://example.com:8080/a%20b/c?x=1&y=%2F#frag"};
  req.header.Set("X-Test", "yes");
  req.body = "payload";
  auto r = client.Do(Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->body, "ok");
  // The lowercase lookup finds "X-A", so header lookup ignores case.
  EXPECT_THAT(r->header.Values("x-a"), ElementsAre("1", "2"));
  // The wrapping dialer records the address before delegating, showing the client dials host:port
  // taken from the URL.
  EXPECT_THAT(dialled, ElementsAre("example.com:8080"));
  ASSERT_EQ(peer.requests().size(), 1u);
  std::string sent = peer.requests()[0];
  EXPECT_THAT(sent, StartsWith("POST /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: example.com:8080\r\n"));
  EXPECT_THAT(sent, HasSubstr("X-Test: yes\r\n"));
  EXPECT_THAT(sent, HasSubstr("Content-Length: 7\r\n\r\npayload"));
}

// Default ports are added to the dial address (80 for http, 443 for https) but left out of Host.
// An explicit :80 on http is also dropped from Host, while :8080 and :81 stay. The scheme is
// matched without regard to case, but the host keeps its case. An empty path becomes "/".
TEST(Client, HostHeaderAndDialAddressFollowTheUrl) {
  struct Case {
    const char* url;
    const char* host_port;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"http://a.example/", "a.example:80", "a.example", "/"},
      {"http://a.example", "a.example:80", "a.example", "/"},
      {"http://127.0.0.1:80/x", "127.0.0.1:80", "127.0.0.1", "/x"},
      {"http://[::1]:8080/x?q", "[::1]:8080", "[::1]:8080", "/x?q"},
      {"https://a.example/s", "a.example:443", "a.example", "/s"},
      {"HTTP://A.example:81", "A.example:81", "A.example:81", "/"},
  };
  for (const auto& c : cases) {
    RawPeer peer({{"HTTP/1.1 204 No Content\r\n\r\n"}});
    std::string dialled;
    Client client(ClientOptions{
        .dialer = [&](const Context& ctx, std::string_view scheme, std::string_view hp) {
          dialled = std::string(hp);
          return peer.dialer()(ctx, scheme, hp);
        }});
    auto r = client.Get(Background(), c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
    EXPECT_EQ(dialled, c.host_port) << c.url;
    EXPECT_THAT(peer.requests().at(0),
                StartsWith(StrCat("GET ", c.target, " HTTP/1.1\r\nHost: ", c.host_header, "\r\n")))
        << c.url;
  }
  Client client(ClientOptions{.dialer = RawPeer({}).dialer()});
  // An unsupported scheme, a relative URL, an empty host and unparseable text must all fail.
  for (const char* bad : {"ftp://x/", "/relative", "http:///nohost", "not a url"}) {
    auto r = client.Get(Background(), bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

// A CR LF inside a header value would start a new field on the wire. The client must fail the
// request, and the peer must record nothing.
TEST(Client, RefusesHeaderTextThatWouldSplitTheRequest) {
  RawPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  Client client(ClientOptions{.dialer = peer.dialer()});
  Request req{.url = "http://h/"};
  req.header.Set("X-Evil", "a\r\nInjected: yes");
  auto r = client.Do(Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("invalid header field X-Evil"));
  EXPECT_TRUE(peer.requests().empty());
}

// The first connection answers three requests: a Content-Length body, a chunked body, then a
// response with Connection: close, so after "c" it is not pooled. The second connection is
// HTTP/1.0 with no length, so its body runs until close and the connection cannot be reused. The
// third connection stays pooled after "e". That gives 3 dials and one idle connection at the end.
TEST(Client, ReusesKeptAliveConnectionsAndHonoursClose) {
  RawPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nc"},
                {"HTTP/1.0 200 OK\r\n\r\nd-until-close"},
                {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ne"}});
  Client client(ClientOptions{.dialer = peer.dialer()});
  std::string bodies;
  for (int i = 0; i < 5; ++i) {
    auto r = client.Get(Background(), "http://h/");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
    bodies += r->body + ",";
  }
  EXPECT_EQ(bodies, "a,b,c,d-until-close,e,");
  EXPECT_EQ(peer.dials(), 3);
  EXPECT_EQ(client.IdleConnections(), 1u);
  client.CloseIdleConnections();
  EXPECT_EQ(client.IdleConnections(), 0u);
}

// The first script has a single reply, so Serve closes that connection while it sits in the pool.
// The second GET takes the dead connection, fails on it and is sent again on a fresh dial. It gets
// "b" from the second script, making two dials.
TEST(Client, RetriesAnIdempotentRequestWhenThePooledConnectionWasClosed) {
  // The first connection answers once and is then closed by the peer while pooled.
  RawPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"},
                {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"}});
  Client client(ClientOptions{.dialer = peer.dialer()});
  ASSERT_TRUE(client.Get(Background(), "http://h/").ok());
  auto r = client.Get(Background(), "http://h/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "b");
  EXPECT_EQ(peer.dials(), 2);
}

// The FakeClock drives idle expiry. After 29s the connection is still under the 30s limit and is
// reused. Returning it to the pool restarts its idle time. Then exactly 30s idle already counts as
// expired, so the next request must dial again.
TEST(Client, IdlePoolHonoursItsTimeOutAndSize) {
  FakeClock clock;
  Server server(
      ServerOptions{.handler = [](ResponseWriter& w, const Request&) { w.Write("x").ok(); }});
  std::atomic<int> dials{0};
  Client client(ClientOptions{
      .dialer = testing::PipeDialer(server, &dials), .idle_timeout = 30s, .clock = &clock});
  ASSERT_TRUE(client.Get(Background(), "http://h/").ok());
  clock.Advance(29s);
  ASSERT_TRUE(client.Get(Background(), "http://h/").ok());
  EXPECT_EQ(dials, 1);
  clock.Advance(30s);
  EXPECT_EQ(client.IdleConnections(), 0u);
  ASSERT_TRUE(client.Get(Background(), "http://h/").ok());
  EXPECT_EQ(dials, 2);
  // Another host gets its own connection.
  ASSERT_TRUE(client.Get(Background(), "http://other/").ok());
  EXPECT_EQ(dials, 3);
  EXPECT_EQ(client.IdleConnections(), 2u);

  // max_idle_per_host = 0 disables pooling: every request dials. The shared dials counter is reset
  // first so this client's count stands alone.
  Client no_pool(
      ClientOptions{.dialer = testing::PipeDialer(server, &dials), .max_idle_per_host = 0});
  dials = 0;
  ASSERT_TRUE(no_pool.Get(Background(), "http://h/").ok());
  ASSERT_TRUE(no_pool.Get(Background(), "http://h/").ok());
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(no_pool.IdleConnections(), 0u);
}

// /moved redirects to /fault, which answers 500 with a 200000-byte body; /fine answers 200. The
// check refuses anything but 200. The refusal must come back identifiable through the wrapping,
// before the sink sees a byte, and must leave no pooled connection.
TEST(Client, HeadCheckSeesTheFinalResponseBeforeItsBody) {
  std::string big(200000, 'q');
  Server server(ServerOptions{.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/moved") {
      w.header().Set("Location", "/fault");
      w.WriteHeader(302);
      return;
    }
    w.WriteHeader(r.path == "/fault" ? 500 : 200);
    w.Write(big).ok();
  }});
  const Error refused = Error::New("refused by the check");
  struct Case {
    const char* path;
    bool ok;
  };
  // For /moved the 302 is followed without asking the check, so the check sees only the 500 it
  // leads to.
  for (const Case& c : {Case{"/fault", false}, Case{"/moved", false}, Case{"/fine", true}}) {
    Client client(ClientOptions{.dialer = testing::PipeDialer(server)});
    std::vector<int> seen;
    size_t streamed = 0;
    auto r = client.Do(
        Background(), Request{.url = std::string("http://h") + c.path},
        [&](std::string_view piece) {
          streamed += piece.size();
          return Error();
        },
        [&](const Response& head) {
          seen.push_back(head.status);
          return head.status == 200 ? Error() : refused;
        });
    // A followed redirect is not the final response: only what it leads to is checked.
    EXPECT_EQ(seen, (std::vector<int>{c.ok ? 200 : 500})) << c.path;
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(streamed, big.size());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.error().Is(refused)) << r.error().message();
    EXPECT_EQ(streamed, 0u) << c.path;
    // The unread body stays on a dropped connection, never in the pool.
    EXPECT_EQ(client.IdleConnections(), 0u) << c.path;
  }
}

// A 50000-byte body must fail against a 49999-byte limit under both framings and pass at exactly
// 50000, so the limit is inclusive. A sink bypasses the limit even on the limited client. More
// than one piece shows the body is delivered incrementally, and Response::body stays empty.
TEST(Client, BodySizeLimitAndStreaming) {
  std::string big(50000, 'q');
  Server server(ServerOptions{.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/chunked") {
      w.Write(big.substr(0, 20000)).ok();
      // The handler flushes after the first 20000 bytes and only then writes the rest. The body
      // therefore cannot be sent with one up-front length; this path is the chunked case.
      w.Flush().ok();
      w.Write(big.substr(20000)).ok();
      return;
    }
    w.Write(big).ok();
  }});
  for (const char* path : {"/length", "/chunked"}) {
    Client limited(
        ClientOptions{.dialer = testing::PipeDialer(server), .max_response_body = 49999});
    auto r = limited.Get(Background(), std::string("http://h") + path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_THAT(r.error().message(), HasSubstr("response body larger than 49999 bytes"));
    // The failed read leaves body bytes unread on the connection, so it must not be pooled.
    EXPECT_EQ(limited.IdleConnections(), 0u);

    Client exact(ClientOptions{.dialer = testing::PipeDialer(server), .max_response_body = 50000});
    auto ok = exact.Get(Background(), std::string("http://h") + path);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->body.size(), 50000u);

    size_t streamed = 0;
    int pieces = 0;
    auto s = limited.Do(Background(), Request{.url = std::string("http://h") + path},
                        [&](std::string_view piece) {
                          streamed += piece.size();
                          ++pieces;
                          return Error();
                        });
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(streamed, 50000u);
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(s->body.empty());
  }
}

// eof says whether the error must, must not, or may be an end-of-stream error. Every error message
// must start with "<METHOD> <url>: ". An SSH banner is not a status line, and "zz" is not a
// hexadecimal chunk size, so both fail as malformed rather than as EOF.
TEST(Client, BrokenAndMalformedResponsesFail) {
  struct Case {
    const char* name;
    std::string reply;
    int eof;  // 1: an end-of-stream error, 0: another error, -1: either
  } cases[] = {
      {"closes mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1},
      {"closes mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 1},
      {"closes in header", "HTTP/1.1 200 OK\r\nContent-", 1},
      // The in-memory pipe may report the close to the writer before the reader.
      {"closes before reply", "", -1},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 0},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
  };
  for (const auto& c : cases) {
    RawPeer peer({{c.reply}});
    Client client(ClientOptions{.dialer = peer.dialer()});
    auto r = client.Get(Background(), "http://h/x");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith("GET http://h/x: ")) << c.name;
    if (c.eof >= 0) {
      EXPECT_EQ(r.error().IsEof(), c.eof == 1) << c.name << ": " << r.error().message();
    }
  }
}

// Status codes must lie in 100 through 599: 010, 000, 099 and 600 fail, while 599 passes.
// Transfer-Encoding is accepted only when it is exactly chunked; "Chunked" also passes, so the
// match ignores case. Any other coding or list is refused, as are Transfer-Encoding with
// Content-Length and Transfer-Encoding in HTTP/1.0. A HEAD reply's framing is not checked. Every
// refused case leaves nothing pooled.
TEST(Client, RefusesStatusCodesAndFramingItCannotTrust) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // "" when the response is accepted
    std::string method = "GET";
  } cases[] = {
      {"status 010", "HTTP/1.1 010 OK\r\nContent-Length: 0\r\n\r\n", "status code 010"},
      {"status 000", "HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n", "status code 000"},
      {"status 099", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", "status code 099"},
      {"status 600", "HTTP/1.1 600 OK\r\nContent-Length: 0\r\n\r\n", "status code 600"},
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "unsupported transfer encoding \"gzip\""},
      {"xchunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\nabc",
       "unsupported transfer encoding \"xchunked\""},
      {"chunked, identity",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "unsupported transfer encoding \"chunked, identity\""},
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "unsupported transfer encoding \"gzip, chunked\""},
      {"with a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "Transfer-Encoding together with Content-Length"},
      {"chunked in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "Transfer-Encoding in an HTTP/1.0 message"},
      {"status 599", "HTTP/1.1 599 Odd\r\nContent-Length: 2\r\n\r\nok", ""},
      {"status 100 then 200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       ""},
      // A HEAD reply describes the body a GET would get and has none itself.
      {"HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "", "HEAD"},
  };
  for (const auto& c : cases) {
    RawPeer peer({{c.reply}});
    Client client(ClientOptions{.dialer = peer.dialer()});
    auto r = client.Do(Background(), Request{.method = c.method, .url = "http://h/x"});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr("http: malformed response: " + c.error)) << c.name;
    EXPECT_EQ(client.IdleConnections(), 0u) << c.name;
  }
}

// kLimit bounds the response header, and also each chunk line and the trailer. The accepted case
// shows that a 3000-byte chunk extension and a 3000-byte trailer field fit under 4096. The flood
// is 1 MiB, and the field list is 100000 × 6 = 600000 bytes.
TEST(Client, BoundsHeaderChunkLinesAndTrailersOfAResponse) {
  constexpr size_t kLimit = 4096;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string flood(1 << 20, 'e');
  std::string fields;
  for (int i = 0; i < 100000; ++i) fields += "X: y\r\n";
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // "" when the response is accepted
  } cases[] = {
      {"many header fields", "HTTP/1.1 200 OK\r\n" + fields, "http: response header too large"},
      {"endless chunk extension", chunked + "2;x=" + flood,
       "http: chunk line or trailer too large"},
      {"endless trailer field", chunked + "2\r\nok\r\n0\r\nX-T: " + flood,
       "http: chunk line or trailer too large"},
      {"many trailer fields", chunked + "0\r\n" + fields, "http: chunk line or trailer too large"},
      {"under the limits",
       chunked + "2;x=" + std::string(3000, 'e') + "\r\nok\r\n0\r\nX-T: " + std::string(3000, 't') +
           "\r\n\r\n",
       ""},
  };
  for (const auto& c : cases) {
    RawPeer peer({{c.reply}});
    // The counter is shared between this test and the CountingConn wrapper, which adds every byte
    // the client reads.
    auto read = std::make_shared<std::atomic<size_t>>(0);
    Dialer counted = [inner = peer.dialer(), read](
                         const Context& ctx, std::string_view scheme,
                         std::string_view hp) -> Result<std::unique_ptr<net::Conn>> {
      QV_ASSIGN_OR_RETURN(auto conn, inner(ctx, scheme, hp));
      return std::unique_ptr<net::Conn>(
          std::make_unique<testsupport::CountingConn>(std::move(conn), read));
    };
    Client client(ClientOptions{.dialer = counted, .max_response_header = kLimit});
    auto r = client.Get(Background(), "http://h/x");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->body, "ok") << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    // The client stops reading soon after the bound instead of buffering the flood.
    EXPECT_LT(*read, kLimit + (64 << 10)) << c.name;
  }
}

// A 100 Continue before the final response is skipped. The caller sees only the 200 and its body.
TEST(Client, SkipsInterimResponses) {
  RawPeer peer({{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}});
  Client client(ClientOptions{.dialer = peer.dialer()});
  auto r = client.Post(Background(), "http://h/", "text/plain", "x");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
}

// Routes: /r1 → /r2 (302). /r2 → the relative "r3?x=1" (301), resolved against /r2 to /r3?x=1. /r3
// → another host and port (302). /see → /end (303). /keep → /end (307). /loop → itself. /end
// echoes the method, body and Authorization. PipeDialer routes every host to this one server, so
// Record logs the method, host and target of every hop reached.
class Redirects : public ::testing::Test {
 protected:
  Redirects() {
    // Builds a handler that records the request and answers code with Location set to to.
    auto h = [this](std::string to, int code) {
      return [this, to, code](ResponseWriter& w, const Request& r) {
        Record(r);
        w.header().Set("Location", to);
        w.WriteHeader(code);
      };
    };
    EXPECT_TRUE(mux_.Handle("/r1", h("/r2", 302)).ok());
    EXPECT_TRUE(mux_.Handle("/r2", h("r3?x=1", 301)).ok());
    EXPECT_TRUE(mux_.Handle("/r3", h("http://other:81/end", 302)).ok());
    EXPECT_TRUE(mux_.Handle("/see", h("/end", 303)).ok());
    EXPECT_TRUE(mux_.Handle("/keep", h("/end", 307)).ok());
    EXPECT_TRUE(mux_.Handle("/loop", h("/loop", 302)).ok());
    EXPECT_TRUE(mux_.Handle("/end",
                            [this](ResponseWriter& w, const Request& r) {
                              Record(r);
                              w.Write("end:" + r.method + ":" + r.body + ":" +
                                      r.header.Get("Authorization"))
                                  .ok();
                            })
                    .ok());
  }
  void Record(const Request& r) {
    qv::MutexLock lock(mu_);
    seen_.push_back(r.method + " " + r.host + r.target);
  }
  std::vector<std::string> seen() {
    qv::MutexLock lock(mu_);
    return seen_;
  }

  Mux mux_;
  Server server_{ServerOptions{.handler = mux_.AsHandler()}};
  qv::Mutex mu_;
  std::vector<std::string> seen_;
};

// The 302/301 chain keeps GET. Authorization is dropped when the redirect moves to other:81, so
// /end echoes an empty credential, and r->url is the final URL. 303 turns a POST into a GET and
// drops the body. 307 keeps the method, the body and the same-host Authorization.
TEST_F(Redirects, FollowsByDefaultAndRewritesMethodsAsBrowsersDo) {
  Client client(ClientOptions{.dialer = testing::PipeDialer(server_)});
  Request req{.url = "http://h/r1"};
  req.header.Set("Authorization", "secret");
  auto r = client.Do(Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "end:GET::");  // the credential stayed with the first host
  EXPECT_EQ(r->url, "http://other:81/end");
  EXPECT_THAT(seen(), ElementsAre("GET h/r1", "GET h/r2", "GET h/r3?x=1", "GET other:81/end"));

  auto see = client.Post(Background(), "http://h/see", "text/plain", "data");
  ASSERT_TRUE(see.ok());
  EXPECT_EQ(see->body, "end:GET::");
  Request keep{.method = "POST", .url = "http://h/keep", .body = "data"};
  keep.header.Set("Authorization", "same-host");
  auto kept = client.Do(Background(), keep);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->body, "end:POST:data:same-host");
}

// NoRedirects hands back the 302 with its Location. FollowUpTo(2) allows r1→r2→r3 and then fails
// on the third hop. The error is prefixed with the URL it would have requested next. /loop stops
// at the default limit of 10. The hook sees via grow as 1, 2, 3 requests, oldest first, and its
// error refuses the hop to the other host.
TEST_F(Redirects, PolicyLimitsAndHooks) {
  Client none(
      ClientOptions{.dialer = testing::PipeDialer(server_), .check_redirect = NoRedirects()});
  auto r = none.Get(Background(), "http://h/r1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.Get("Location"), "/r2");

  Client two(
      ClientOptions{.dialer = testing::PipeDialer(server_), .check_redirect = FollowUpTo(2)});
  auto stopped = two.Get(Background(), "http://h/r1");
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "GET http://other:81/end: stopped after 2 redirects");

  Client loop(ClientOptions{.dialer = testing::PipeDialer(server_)});
  auto looped = loop.Get(Background(), "http://h/loop");
  ASSERT_FALSE(looped.ok());
  EXPECT_THAT(looped.error().message(), HasSubstr("stopped after 10 redirects"));

  std::vector<size_t> via_sizes;
  Client hooked(ClientOptions{
      .dialer = testing::PipeDialer(server_),
      .check_redirect = FollowUpTo(5, [&](const Request& next, const std::vector<Request>& via) {
        via_sizes.push_back(via.size());
        if (next.url.starts_with("http://other")) return Error::New("refusing other host");
        return Error();
      })});
  auto refused = hooked.Get(Background(), "http://h/r1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "GET http://other:81/end: refusing other host");
  EXPECT_THAT(via_sizes, ElementsAre(1u, 2u, 3u));
}

// The handler blocks until release is set. Cancelling after 50ms must return well under 2s with a
// cancellation error and leave nothing pooled. A 100ms overall time-out must yield a deadline
// error instead.
TEST(Client, CancelAndTimeOutAbortTheRequestAndDropTheConnection) {
  std::atomic<bool> release{false};
  Server server(ServerOptions{.handler = [&](ResponseWriter& w, const Request&) {
    while (!release) std::this_thread::sleep_for(1ms);
    w.Write("late").ok();
  }});
  Client client(ClientOptions{.dialer = testing::PipeDialer(server)});
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.Get(ctx, "http://h/");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCanceled()) << r.error().message();
  EXPECT_EQ(client.IdleConnections(), 0u);

  Client timed(ClientOptions{.dialer = testing::PipeDialer(server), .timeout = 100ms});
  start = std::chrono::steady_clock::now();
  auto t = timed.Get(Background(), "http://h/");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().IsDeadline()) << t.error().message();
  // Lets the blocked handlers return before the server and release are destroyed.
  release = true;
}

// Unreserved ASCII (letters, digits and -_.~) is kept as is. Space becomes '+'. '+' itself and
// every other byte become %XX with uppercase hex, one escape per byte of multibyte UTF-8. Empty
// input stays empty.
TEST(QueryEscape, KeepsUnreservedBytesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b+c", "a+b%2Bc"},         {"AZaz09-_.~", "AZaz09-_.~"},
      {"100.64.0.2", "100.64.0.2"}, {"&=?#/%", "%26%3D%3F%23%2F%25"},
      {"\xc3\xa9\n", "%C3%A9%0A"},  {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

}  // namespace
}  // namespace qv::http
