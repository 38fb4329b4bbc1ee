/*
 * Drives the HTTP/1.1 server with raw request bytes and checks the raw bytes it answers with. The
 * tests cover keep-alive and close, chunked decoding and encoding, size limits, framing that could
 * hide a second request, time-outs, shutdown, the connection limit, and the fields added to the
 * server's own answers. Most tests hand the server one end of a pipe, through ServeConn or the
 * RawExchange helper. The tests that need a listener, its backlog or a real close use a loopback
 * TCP listener. Gate lets a test hold a handler mid-request while it acts on the server.
 */
#include "platform/http/server.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/test_util.h"
#include "platform/net/tcp.h"
#include "test/support/eventually.h"

namespace qv::http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Echoes what the handler saw, one "key=value" per line.
void Echo(ResponseWriter& w, const Request& r) {
  // Set before the first Write, while the header has not gone out, so the answer carries it.
  w.header().Set("Content-Type", "text/plain");
  // Every field ends in a newline, so tests can match whole runs of lines such as
  // "path=/one\nquery=a=1\n".
  w.Write(StrCat("method=", r.method, "\npath=", r.path, "\nquery=", r.query, "\nhost=", r.host,
                 "\nx=", r.header.Get("X-Test"), "\nremote=", r.remote_addr, "\nbody=", r.body,
                 "\n"))
      .ok();
}

// Counts overlapping matches too, because each search resumes one byte past the last hit:
// Count("aaa", "aa") is 2.
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Four pipelined requests in one write. The third asks to close, so the fourth must never reach
// the handler.
TEST(Server, KeepsAliveAcrossRequestsAndClosesWhenAsked) {
  Server server(ServerOptions{.handler = Echo});
  std::string out =
      testing::RawExchange(server,
                           "GET /one?a=1 HTTP/1.1\r\nHost: h\r\nX-Test: first\r\n\r\n"
                           "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                           "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
                           "GET /never HTTP/1.1\r\nHost: h\r\n\r\n");
  // Three answers, not four: nothing is served after the request carrying Connection: close.
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 3u);
  // remote=pipe is the remote address a pipe connection reports.
  EXPECT_THAT(out, HasSubstr("path=/one\nquery=a=1\nhost=h\nx=first\nremote=pipe\n"));
  EXPECT_THAT(out, HasSubstr("method=POST\npath=/two\n"));
  EXPECT_THAT(out, HasSubstr("body=hello\n"));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("/never")));
  // Each of the three short answers is framed by length, none chunked.
  EXPECT_EQ(Count(out, "Content-Length: "), 3u);
}

// The request body arrives chunked, with an extension and a trailer. The long response is streamed
// and goes out chunked.
TEST(Server, DecodesChunkedBodiesAndStreamsLongResponsesChunked) {
  std::string big(100000, 'x');
  // A repeating alphabet rather than one letter, so a dropped or misordered piece changes the
  // body.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Server server(ServerOptions{.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/big") {
      // Fifteen writes: 100000 = 14 × 7000 + 2000, so the last substr yields 2000 bytes.
      for (size_t at = 0; at < big.size(); at += 7000) w.Write(big.substr(at, 7000)).ok();
      return;
    }
    w.Write("got:" + r.body).ok();
  }});
  // Chunks "4" and "5;ext=1" decode to "Wikipedia". The extension and the trailer field are read
  // past and never reach the body.
  std::string out = testing::RawExchange(
      server,
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n");
  // "got:" plus the nine bytes of "Wikipedia" is 13, sent with a length because the handler
  // returned with it all buffered.
  EXPECT_THAT(out, HasSubstr("Content-Length: 13\r\n"));
  EXPECT_THAT(out, EndsWith("\r\n\r\ngot:Wikipedia"));

  // Our client decodes what the server framed.
  Client client(ClientOptions{.dialer = testing::PipeDialer(server)});
  auto r = client.Get(Background(), "http://h/big");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A chunked answer must not carry a length as well.
  EXPECT_EQ(r->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r->header.Has("Content-Length"));
  // EXPECT_TRUE on == keeps EXPECT_EQ from printing both 100000-byte strings on failure.
  EXPECT_TRUE(r->body == big);
}

TEST(Server, RefusesOversizedAndMalformedRequests) {
  // The limits are lowered to 4096 header bytes and 100 body bytes, so each case crosses one of
  // them by a small margin.
  Server server(ServerOptions{.handler = Echo, .max_header_bytes = 4096, .max_body_bytes = 100});
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
           std::string(64, 'c') + "\r\n40\r\n" + std::string(64, 'c') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"smuggle",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  // The chunked case sends two 0x40 = 64-byte chunks. Each fits under 100, but their sum, 128,
  // does not, so the limit applies to the decoded total. The length case is refused from its
  // declared 101.
  for (const auto& c : cases) {
    std::string out = testing::RawExchange(server, c.request);
    EXPECT_THAT(out, StartsWith(c.status_line)) << c.name;
    // Every refusal must also close the connection.
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n")) << c.name;
  }
  // At the limits themselves the request is served.
  std::string fits = testing::RawExchange(
      server, "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" +
                  std::string(100, 'd'));
  // Exactly 100 body bytes is served: a body may equal the limit.
  EXPECT_THAT(fits, StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Concatenates n copies of piece; reserving first avoids regrowth while building floods of 100000
// copies. With n of zero the result is empty.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The 4096-byte header limit also bounds chunk-size lines, their extensions and trailers, whether
// the excess is one endless line or many short ones.
TEST(Server, BoundsHeaderChunkLinesAndTrailersWhateverTheirShape) {
  constexpr size_t kLimit = 4096;
  Server server(ServerOptions{.handler = Echo, .max_header_bytes = kLimit});
  const std::string chunked_post =
      "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1 MiB, far past both the limit and the 64 KiB of slack the read check below allows.
  const std::string flood(1 << 20, 'e');
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"endless start line", "GET /" + flood, "HTTP/1.1 431 "},
      {"many small fields", "GET / HTTP/1.1\r\nHost: h\r\n" + Repeat("X: y\r\n", 100000),
       "HTTP/1.1 431 "},
      {"endless chunk extension", chunked_post + "1;x=" + flood, "HTTP/1.1 431 "},
      {"endless chunk size", chunked_post + "4\r\nWiki\r\n" + std::string(1 << 20, '0'),
       "HTTP/1.1 431 "},
      {"endless trailer field", chunked_post + "0\r\nX-T: " + flood, "HTTP/1.1 431 "},
      {"many trailer fields", chunked_post + "0\r\n" + Repeat("X-T: y\r\n", 100000),
       "HTTP/1.1 431 "},
      {"extension under the limit",
       chunked_post + "4;x=" + std::string(3000, 'e') + "\r\nWiki\r\n0\r\n\r\n", "HTTP/1.1 200 "},
      {"trailers under the limit",
       chunked_post + "4\r\nWiki\r\n0\r\n" + Repeat("X-T: y\r\n", 400) + "\r\n", "HTTP/1.1 200 "},
  };
  // The two passing cases stay under 4096: a 3000-byte extension, and 400 trailer lines of 8
  // bytes, which is 3200 bytes.
  for (const auto& c : cases) {
    size_t read = 0;
    // read receives how many request bytes the server took in before answering.
    std::string out = testing::RawExchange(server, c.request, &read);
    EXPECT_THAT(out, StartsWith(c.status_line)) << c.name;
    // The server stops reading soon after the bound instead of buffering the flood.
    EXPECT_LT(read, kLimit + (64 << 10)) << c.name;
  }

  // The whole header block counts, start line included, up to its empty line.
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Pad: ";
  // Pad so the block, with its final "\r\n\r\n" of 4 bytes, is exactly kLimit bytes.
  std::string fits = head + std::string(kLimit - head.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kLimit);
  EXPECT_THAT(testing::RawExchange(server, fits), StartsWith("HTTP/1.1 200 "));
  // Subtracting 3 instead of 4 adds one pad byte, making the block kLimit + 1 bytes: one over.
  std::string over = head + std::string(kLimit - head.size() - 3, 'p') + "\r\n\r\n";
  EXPECT_THAT(testing::RawExchange(server, over), StartsWith("HTTP/1.1 431 "));
}

// A server on a loopback TCP listener whose handler records every request it is given.
class RecordingTcpServer {
 public:
  RecordingTcpServer() {
    // Port 0 lets the system pick a free port; Addr reports the one chosen.
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    // Serve blocks until Close, so it runs on its own thread and its Closed result is discarded.
    serving_ = std::thread([this] { server_.Serve(*listener_).ok(); });
  }
  ~RecordingTcpServer() {
    // Close must come first: it makes Serve return, and only then can join finish.
    server_.Close();
    serving_.join();
  }

  // Sends raw bytes on a new connection, ends its sending side, and returns what the server
  // answered until it closed.
  std::string Exchange(const std::string& request) {
    auto c = net::DialTCP(Background(), addr_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    // On a failed dial an empty answer is returned, so the caller's expectations fail without
    // dereferencing an error.
    if (!c.ok()) return "";
    EXPECT_TRUE((*c)->Write(Background(), AsBytes(request)).ok());
    (*c)->CloseWrite().ok();
    return testing::ReadAll(**c);
  }
  std::vector<std::string> TakeSeen() {
    qv::MutexLock lock(mu_);
    // Returns the record and clears it, so each case sees only its own requests.
    return std::exchange(seen_, {});
  }

 private:
  qv::Mutex mu_;
  std::vector<std::string> seen_ QV_GUARDED_BY(mu_);  // "METHOD target body"
  // Declared after mu_ and seen_; members are constructed in declaration order, so both exist
  // before the handler can run.
  Server server_{ServerOptions{.handler = [this](ResponseWriter& w, const Request& r) {
    qv::MutexLock lock(mu_);
    // target rather than path, so a query would show too. A request without a body ends in a
    // space, as in "GET /smuggled ".
    seen_.push_back(StrCat(r.method, " ", r.target, " ", r.body));
    w.Write("seen").ok();
  }}};
  std::unique_ptr<net::Listener> listener_;
  std::string addr_;
  std::thread serving_;
};

// Each case hides GET /smuggled after a first request whose body framing is ambiguous or
// unsupported. The recorder shows whether any handler ran, so a misjudged body end that served the
// hidden request would show up.
TEST(Server, RefusesFramingThatCouldSmuggleARequest) {
  RecordingTcpServer server;
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /a HTTP/1.1\r\nHost: h\r\n";
  using Seen = std::vector<std::string>;
  // seen lists the handler calls a case expects; empty means the first request was refused before
  // its handler.
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    Seen seen;
  } cases[] = {
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "HTTP/1.1 400 ", {}},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, "HTTP/1.1 400 ", {}},
      {"chunked, identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      {"chunked, gzip",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      {"chunked twice",
       post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      {"chunked in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 ",
       {}},
      {"empty coding list", post + "Transfer-Encoding: ,\r\n\r\n" + smuggled, "HTTP/1.1 400 ", {}},
      {"coding with parameters",
       post + "Transfer-Encoding: chunked;q=1\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      {"gzip then a length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      {"a length then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      {"chunked then a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      {"chunked in HTTP/1.0",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      // A final chunked after a coding we do not decode: the framing is clear, the body is not.
      {"gzip, chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 ",
       {}},
      {"gzip and chunked fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 ",
       {}},
      {"two hosts",
       "GET /a HTTP/1.1\r\nHost: h\r\nHost: other\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ",
       {}},
      // What is accepted: one chunked, in any case and with spaces, or a length alone.
      {"chunked", post + "Transfer-Encoding:  Chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 200 ", Seen{"POST /a hello", "GET /smuggled "}},
      {"length", post + "Content-Length: 5\r\n\r\nhello" + smuggled, "HTTP/1.1 200 ",
       Seen{"POST /a hello", "GET /smuggled "}},
  };
  // Exchange dials afresh, so one case's close cannot affect the next.
  for (const auto& c : cases) {
    std::string out = server.Exchange(c.request);
    EXPECT_THAT(out, StartsWith(c.status_line)) << c.name;
    // TakeSeen also resets the record for the next case.
    EXPECT_EQ(server.TakeSeen(), c.seen) << c.name;
    // In the accepted cases the hidden request is served as an ordinary second request, so no
    // close is demanded of their answers.
    if (c.seen.empty()) {
      EXPECT_THAT(out, HasSubstr("Connection: close\r\n")) << c.name;
    }
  }
}

// HEAD gets the GET's Content-Length, 12 for "twelve bytes", but no body. The 204 answer gets
// neither, and HTTP/1.0 closes after one answer.
TEST(Server, HeadNoContentAndHttp10Framing) {
  Server server(ServerOptions{.handler = [](ResponseWriter& w, const Request& r) {
    if (r.path == "/empty") {
      // A status set with no write at all.
      w.WriteHeader(204);
      return;
    }
    w.Write("twelve bytes").ok();
  }});
  std::string head =
      testing::RawExchange(server, "HEAD / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("Content-Length: 12\r\n"));
  // Ending at the blank line shows the handler's twelve bytes were not sent for HEAD.
  EXPECT_THAT(head, EndsWith("\r\n\r\n"));

  std::string empty =
      testing::RawExchange(server, "GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(empty, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(empty, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(empty, EndsWith("\r\n\r\n"));

  // HTTP/1.0 without keep-alive: answered in 1.0 and closed after one response.
  std::string old = testing::RawExchange(server, "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old, StartsWith("HTTP/1.0 200 OK\r\n"));
  // Only one answer: the second pipelined 1.0 request is never served.
  EXPECT_EQ(Count(old, "HTTP/1.0 200 OK"), 1u);
}

// With Expect: 100-continue the server must ask for the body before reading it, so the interim
// answer comes while the client has sent none.
TEST(Server, SendsContinueBeforeReadingAnExpectedBody) {
  Server server(ServerOptions{.handler = Echo});
  // Pipe gives two connected ends: b is served, and a plays the client.
  auto [a, b] = net::Pipe();
  ASSERT_TRUE(server.ServeConn(std::move(b)).ok());
  ASSERT_TRUE(a->Write(Background(), AsBytes("PUT /x HTTP/1.1\r\nHost: h\r\nExpect: "
                                             "100-continue\r\nContent-Length: 3\r\n"
                                             "Connection: close\r\n\r\n"))
                  .ok());
  char buf[64];
  auto n = a->Read(Background(), MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  ASSERT_TRUE(n.ok());
  // The interim answer is 25 bytes, well inside buf; a single Read is expected to return all of
  // it.
  EXPECT_EQ(std::string_view(buf, *n), "HTTP/1.1 100 Continue\r\n\r\n");
  // Only now the three body bytes that Content-Length: 3 declared.
  ASSERT_TRUE(a->Write(Background(), AsBytes("abc")).ok());
  // The request asked to close, so ReadAll ends once the answer is complete.
  std::string rest = testing::ReadAll(*a);
  EXPECT_THAT(rest, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(rest, HasSubstr("body=abc\n"));
}

TEST(Server, TimeOutsEndSlowAndIdleConnections) {
  // Short time-outs keep the waits brief; each case measures how long the server takes to close.
  Server server(ServerOptions{
      .handler = Echo, .read_header_timeout = 150ms, .read_timeout = 300ms, .idle_timeout = 200ms});
  struct Case {
    const char* name;
    std::string sent;
    const char* want;
  } cases[] = {
      {"header stalls", "GET / HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 408 Request Timeout\r\n"},
      {"body stalls", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"silent", "", ""},
  };
  // A stalled header meets the 150 ms header time-out, and 3 of 10 body bytes meet the 300 ms read
  // time-out. A silent connection gets no answer, and its empty want matches any output, so only
  // its timing is checked.
  for (const auto& c : cases) {
    auto [a, b] = net::Pipe();
    ASSERT_TRUE(server.ServeConn(std::move(b)).ok());
    if (!c.sent.empty()) {
      ASSERT_TRUE(a->Write(Background(), AsBytes(c.sent)).ok());
    }
    auto start = std::chrono::steady_clock::now();
    std::string out = testing::ReadAll(*a);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(out, StartsWith(c.want)) << c.name;
    // 100 ms sits below the shortest time-out, 150 ms, leaving slack for timing; 3 s rules out a
    // connection that is never closed.
    EXPECT_GE(took, 100ms) << c.name;
    EXPECT_LT(took, 3s) << c.name;
  }

  // A kept-alive connection is closed once it idles past the idle time-out.
  auto [a, b] = net::Pipe();
  ASSERT_TRUE(server.ServeConn(std::move(b)).ok());
  ASSERT_TRUE(a->Write(Background(), AsBytes("GET / HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  auto start = std::chrono::steady_clock::now();
  // The request does not ask to close, so ReadAll returns only when the 200 ms idle time-out ends
  // the connection.
  std::string out = testing::ReadAll(*a);
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// The client never reads its end, so the handler's writes go unread until the 200 ms write
// time-out fails one of them.
TEST(Server, WriteTimeOutEndsAResponseTheClientDoesNotRead) {
  std::promise<Error> write_result;
  Server server(ServerOptions{.handler =
                                  [&](ResponseWriter& w, const Request&) {
                                    Error e;
                                    // Up to 100 writes of 10000 bytes, 1000000 in all; the loop
                                    // stops at the first error, which reaches the test through the
                                    // promise.
                                    for (int i = 0; i < 100 && e.ok(); ++i) {
                                      e = w.Write(std::string(10000, 'w'));
                                    }
                                    write_result.set_value(e);
                                  },
                              .write_timeout = 200ms});
  auto [a, b] = net::Pipe();
  ASSERT_TRUE(server.ServeConn(std::move(b)).ok());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->Write(Background(), AsBytes("GET / HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  auto f = write_result.get_future();
  // At most 5 s, so a write that never fails ends the test instead of hanging it.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  Error e = f.get();
  EXPECT_TRUE(e.IsDeadline()) << e.message();
  // start is taken before the request is sent, and the write time-out counts from the end of its
  // header, so at least 150 ms must pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// The hook stands in for the default lookup, so a pipe connection gets credentials too. Two
// requests on one connection show how often the hook runs.
TEST(Server, HandlerSeesPeerCredentialsFromTheHook) {
  net::PeerCred cred{.uid = 501, .gid = 20, .pid = 4242};
  int calls = 0;
  Server server(
      ServerOptions{.handler =
                        [](ResponseWriter& w, const Request& r) {
                          // An ASSERT in a void lambda returns from the handler on failure, so
                          // nothing is written.
                          ASSERT_TRUE(r.peer_cred.has_value());
                          w.Write(StrCat("uid=", r.peer_cred->uid, " pid=", r.peer_cred->pid)).ok();
                        },
                    .peer_cred = [&](const net::Conn&) -> std::optional<net::PeerCred> {
                      ++calls;
                      return cred;
                    }});
  std::string out = testing::RawExchange(
      server,
      "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(out, "uid=501 pid=4242"), 2u);
  EXPECT_EQ(calls, 1);  // once per connection
}

// The handler throws on the first request. The server answers 500 and closes, so the second
// request, which also lacks Host, is never answered.
TEST(Server, HandlerExceptionGives500AndClose) {
  Server server(ServerOptions{
      .handler = [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); }});
  std::string out =
      testing::RawExchange(server, "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  // Exactly one status line: nothing follows the 500.
  EXPECT_EQ(Count(out, "HTTP/1.1"), 1u);
}

// A handler that blocks until released, so a test can act while a request is in flight.
struct Gate {
  qv::Mutex mu;
  qv::CondVar cv;
  bool entered = false;
  bool open = false;
  // Marks the handler as inside and wakes WaitEntered before blocking. Both waits share one
  // condition variable, so notify_all wakes whichever is waiting.
  void Enter() {
    qv::UniqueLock lock(mu);
    entered = true;
    cv.notify_all();
    // The predicate is checked before waiting, so Open before Enter lets Enter pass straight
    // through.
    cv.wait(lock, [&]() QV_REQUIRES(mu) { return open; });
  }
  void WaitEntered() {
    qv::UniqueLock lock(mu);
    cv.wait(lock, [&]() QV_REQUIRES(mu) { return entered; });
  }
  void Open() {
    qv::MutexLock lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Server, ShutdownFinishesInFlightRequestsAndClosesIdleOnes) {
  Gate gate;
  Server server(ServerOptions{.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") gate.Enter();
    w.Write("done " + r.path).ok();
  }});
  // One idle kept-alive connection and one with a request in progress.
  auto [idle_a, idle_b] = net::Pipe();
  ASSERT_TRUE(server.ServeConn(std::move(idle_b)).ok());
  ASSERT_TRUE(idle_a->Write(Background(), AsBytes("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  char buf[512];
  // Reading the /fast answer puts this connection past its only request before shutdown starts.
  ASSERT_TRUE(
      idle_a->Read(Background(), MutableByteView(reinterpret_cast<uint8_t*>(buf), 512)).ok());

  auto [busy_a, busy_b] = net::Pipe();
  ASSERT_TRUE(server.ServeConn(std::move(busy_b)).ok());
  ASSERT_TRUE(busy_a->Write(Background(), AsBytes("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  // The /slow handler is now held, so this connection has a request in progress.
  gate.WaitEntered();

  // Shutdown waits for the held request, so it runs on its own thread while the test works the
  // gate.
  auto done = std::async(std::launch::async, [&] { return server.Shutdown(Background()); });
  // The idle connection goes at once; the busy one stays until its handler returns.
  std::string idle_rest = testing::ReadAll(*idle_a);
  // The idle connection is closed without a byte: no answer is owed to it.
  EXPECT_EQ(idle_rest, "");
  // Still waiting after 100 ms, since the busy handler is held.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  gate.Open();
  std::string busy_out = testing::ReadAll(*busy_a);
  EXPECT_THAT(busy_out, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The answer finished during shutdown tells the client the connection ends.
  EXPECT_THAT(busy_out, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(busy_out, EndsWith("done /slow"));
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(server.ActiveConnections(), 0u);
  // New connections are refused after shutdown.
  auto [late_a, late_b] = net::Pipe();
  // After shutdown, ServeConn refuses with a closed error.
  EXPECT_TRUE(server.ServeConn(std::move(late_b)).IsClosed());
}

// A connection that arrives as the server closes (Accept returned just before) is refused while a
// finished connection's thread still waits to be joined; that thread is joined, not dropped.
TEST(Server, ConnectionArrivingAfterCloseIsRefusedBesideAFinishedOne) {
  Server server(ServerOptions{.handler = Echo});
  {
    auto [a, b] = net::Pipe();
    ASSERT_TRUE(server.ServeConn(std::move(b)).ok());
    // Closing the client end lets that connection's thread finish.
    a->Close().ok();
  }
  // Polls up to 5000 × 1 ms, about 5 s, for the connection to leave the count.
  for (int i = 0; i < 5000 && server.ActiveConnections() > 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server.ActiveConnections(), 0u);
  server.Close();
  auto [late_a, late_b] = net::Pipe();
  EXPECT_TRUE(server.ServeConn(std::move(late_b)).IsClosed());
  // The late connection is closed without a byte of answer.
  EXPECT_EQ(testing::ReadAll(*late_a), "");
}

TEST(Server, ShutdownDeadlineForceClosesStuckRequests) {
  Gate gate;
  Server server(ServerOptions{.handler = [&](ResponseWriter& w, const Request&) {
    gate.Enter();
    w.Write("late").ok();
  }});
  auto [a, b] = net::Pipe();
  ASSERT_TRUE(server.ServeConn(std::move(b)).ok());
  ASSERT_TRUE(a->Write(Background(), AsBytes("GET / HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  gate.WaitEntered();
  FakeClock clock;
  // The 5 s deadline runs on the fake clock, so it passes only when the opener advances it, with
  // no real wait.
  auto [ctx, cancel] = WithTimeout(Background(clock), 5s);
  // Shutdown blocks this thread until the deadline, so advancing the clock and reading must happen
  // elsewhere.
  std::thread opener([&] {
    clock.Advance(5s);
    // Only after the forced close does the handler get to finish (and its write fails).
    std::string out = testing::ReadAll(*a);
    EXPECT_EQ(out, "");
    // Releases the handler so its thread can end; its write then fails, and .ok() discards that.
    gate.Open();
  });
  Error e = server.Shutdown(ctx);
  opener.join();
  // Shutdown reports the context's deadline rather than success.
  EXPECT_TRUE(e.IsDeadline()) << e.message();
  EXPECT_EQ(server.ActiveConnections(), 0u);
}

TEST(Server, ServeBoundsConcurrentConnectionsAndStopsOnShutdown) {
  // running and peak track handlers inside at once; with max_connections 1, peak must stay 1.
  std::atomic<int> running{0}, peak{0}, served{0};
  Gate gate;
  Server server(ServerOptions{.handler =
                                  [&](ResponseWriter& w, const Request& r) {
                                    int now = ++running;
                                    peak = std::max(peak.load(), now);
                                    if (r.path == "/hold") gate.Enter();
                                    ++served;
                                    --running;
                                    w.Write("ok").ok();
                                  },
                              .max_connections = 1});
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::string addr = (*l)->Addr();
  Error serve_result;
  // Serve blocks until Shutdown, so it runs on its own thread and keeps its result for the check
  // at the end.
  std::thread serving([&] { serve_result = server.Serve(**l); });

  auto first = net::DialTCP(Background(), addr);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)
                  ->Write(Background(), AsBytes("GET /hold HTTP/1.1\r\nHost: h\r\n"
                                                "Connection: close\r\n\r\n"))
                  .ok());
  gate.WaitEntered();
  // The second connection is taken by the kernel but not served while the first is open.
  auto second = net::DialTCP(Background(), addr);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE((*second)
                  ->Write(Background(), AsBytes("GET /next HTTP/1.1\r\nHost: h\r\n"
                                                "Connection: close\r\n\r\n"))
                  .ok());
  // A fixed 100 ms pause gives the server time to serve the second connection if it wrongly did;
  // served stays 0.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(served, 0);
  // Only the held connection counts; the second waits in the backlog.
  EXPECT_EQ(server.ActiveConnections(), 1u);
  gate.Open();
  // The first answer closes its connection and frees the only slot; only then is the second
  // served.
  EXPECT_THAT(testing::ReadAll(**first), EndsWith("\r\n\r\nok"));
  EXPECT_THAT(testing::ReadAll(**second), EndsWith("\r\n\r\nok"));
  EXPECT_EQ(served, 2);
  // peak 1: the two handlers never overlapped.
  EXPECT_EQ(peak, 1);

  EXPECT_TRUE(server.Shutdown(Background()).ok());
  serving.join();
  // Shutdown makes Serve return a closed error.
  EXPECT_TRUE(serve_result.IsClosed()) << serve_result.message();
  // The listener is closed: nothing accepts any more.
  EXPECT_FALSE(net::DialTCP(Background(), addr).ok());
}

// One keep-alive request on c, answered within 5 s; the answer's body, or why there was none.
std::string Ask(net::Conn& c, std::string_view path) {
  if (Error e =
          c.Write(Background(), AsBytes(StrCat("GET ", path, " HTTP/1.1\r\nHost: h\r\n\r\n")));
      !e.ok()) {
    return "write: " + e.message();
  }
  // The 5 s bound turns a dead connection into a "read:" message instead of a hang.
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto r = testing::ReadResponse(c, ctx);
  if (!r.ok()) return "read: " + r.error().message();
  // Skips the 4 bytes of "\r\n\r\n" to return just the body.
  return r->substr(r->find("\r\n\r\n") + 4);
}

// Three slots filled by kept-alive clients must not shut out a fourth: the server closes whichever
// has waited longest for a request.
TEST(Server, IdleConnectionsCannotLockOutANewClient) {
  Server server(
      ServerOptions{.handler = [](ResponseWriter& w, const Request& r) { w.Write(r.path).ok(); },
                    .max_connections = 3});
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::string addr = (*l)->Addr();
  std::thread serving([&] { server.Serve(**l).ok(); });
  auto dial = [&] {
    auto c = net::DialTCP(Background(), addr);
    EXPECT_TRUE(c.ok());
    // A failed dial yields null, and the callers' ASSERTs then stop the test.
    return c.ok() ? std::move(*c) : nullptr;
  };

  // Three kept-alive connections fill the server; the first asks again, so the second is the
  // one that has been idle longest.
  std::vector<std::unique_ptr<net::Conn>> c;
  for (int i = 0; i < 3; ++i) {
    c.push_back(dial());
    ASSERT_TRUE(c.back());
    // Each connection is asked once, so /0, /1 and /2 become idle in that order.
    EXPECT_EQ(Ask(*c.back(), StrCat("/", i)), StrCat("/", i));
  }
  // Asking c[0] again makes it the most recently idle, leaving c[1] idle longest.
  EXPECT_EQ(Ask(*c[0], "/again"), "/again");
  // Which connection is longest idle is decided once their threads are back from the answers.
  auto settled = [&](size_t n) {
    return testsupport::Eventually([&] { return server.IdleConnections() == n; });
  };
  // All three threads are back waiting before the fourth dial, so the choice of which to close is
  // settled.
  ASSERT_TRUE(settled(3));

  auto fresh = dial();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Ask(*fresh, "/fresh"), "/fresh");
  EXPECT_TRUE(testing::ClosedByServer(*c[1], 5s)) << "the longest-idle connection makes room";
  // The 50 ms bound is long enough to show the other two stayed open.
  EXPECT_FALSE(testing::ClosedByServer(*c[0], 50ms));
  EXPECT_FALSE(testing::ClosedByServer(*c[2], 50ms));
  EXPECT_EQ(Ask(*c[0], "/still"), "/still");
  EXPECT_EQ(Ask(*c[2], "/still"), "/still");

  // A connection that never sends a request holds no slot against others either.
  ASSERT_TRUE(settled(3));
  auto silent = dial();
  ASSERT_TRUE(silent);
  // fresh's answer came before the /still answers of c[0] and c[2], so fresh is the one closed to
  // admit silent.
  EXPECT_TRUE(testing::ClosedByServer(*fresh, 5s)) << "fresh had been idle longest";
  EXPECT_EQ(Ask(*c[0], "/again"), "/again");
  EXPECT_EQ(Ask(*c[2], "/again"), "/again");
  // After c[0] and c[2] ask again, silent, which has never sent anything, is the one idle longest.
  ASSERT_TRUE(settled(3));
  auto late = dial();
  ASSERT_TRUE(late);
  EXPECT_EQ(Ask(*late, "/late"), "/late");
  EXPECT_TRUE(testing::ClosedByServer(*silent, 5s));
  EXPECT_FALSE(testing::ClosedByServer(*c[0], 50ms));
  EXPECT_FALSE(testing::ClosedByServer(*c[2], 50ms));

  // Close ends Serve, so the serving thread can be joined.
  server.Close();
  serving.join();
}

TEST(Server, CannedAnswersCarryTheServersExtraFields) {
  Header extra;
  extra.Set("X-Policy", "strict");
  // Add keeps both X-Policy values, and both must appear in this order.
  extra.Add("X-Policy", "second");
  // Framing belongs to the server; a field that would split the message is dropped.
  extra.Set("Content-Type", "text/html");
  // Content-Type and Connection are framing fields, so the server's own values must take their
  // place.
  extra.Set("Connection", "keep-alive");
  // A value holding CR LF would split the header; the whole field must be dropped.
  extra.Set("X-Split", "a\r\nInjected: 1");
  Server server(ServerOptions{.handler =
                                  [](ResponseWriter& w, const Request& r) {
                                    if (r.path == "/throw") throw std::runtime_error("boom");
                                    w.Write("ok").ok();
                                  },
                              .read_header_timeout = 100ms,
                              .max_header_bytes = 1024,
                              .max_body_bytes = 16,
                              .canned_header = extra});
  struct Case {
    std::string sent;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\n", 408},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", 500},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  // A 400 from "Host h" without a colon, a 408 from a header with no blank line, and a 413 from a
  // declared 17 over 16. A 431 from 2000 pad bytes over 1024, a 500 from a throw, and a 501 from
  // the gzip coding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string out = testing::RawExchange(server, c.sent);
    EXPECT_THAT(out, StartsWith(StrCat("HTTP/1.1 ", c.status, " ")));
    // The header through the CR LF of its last field: +2 keeps that line end so each match can
    // anchor on "\r\n".
    std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, HasSubstr("\r\nX-Policy: strict\r\nX-Policy: second\r\n"));
    // Exactly one Content-Type, the server's plain-text one, not the text/html from the extra
    // fields.
    EXPECT_EQ(Count(head, "Content-Type:"), 1u);
    EXPECT_THAT(head, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_EQ(Count(head, "Connection:"), 1u);
    EXPECT_THAT(head, HasSubstr("\r\nConnection: close\r\n"));
    // Neither the injected text nor the field's name appears anywhere in the answer.
    EXPECT_THAT(out, Not(HasSubstr("Injected")));
    EXPECT_THAT(out, Not(HasSubstr("X-Split")));
  }
}

}  // namespace
}  // namespace qv::http
