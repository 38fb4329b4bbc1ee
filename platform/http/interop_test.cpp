// Our server driven by curl, and our client against a python3 server, all on loopback.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/net/unix_socket.h"
#include "platform/proc/command.h"
#include "test/support/temp_dir.h"

namespace qv::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TempDir;

// Fixed absolute paths. The fixtures skip their tests when a binary is missing or not executable.
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPython = "/usr/bin/python3";

// Counts the entries in /proc/self/fd, which are the descriptors open in this Linux process. The
// iterator's own descriptor is counted on every call, so two counts compare consistently.
int OpenFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Prepends fixed flags. -sS hides progress output but keeps error messages. --noproxy "*" makes
// curl ignore proxy variables for every host. --max-time 20 ends the transfer before the 30s
// process time-out. With check_exit false, a non-zero exit arrives in the Output for tests to
// inspect instead of failing the Run.
Result<proc::Output> Curl(std::vector<std::string> args) {
  std::vector<std::string> all = {"-sS", "--noproxy", "*", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  return proc::Run(
      Background(),
      proc::Command{
          .path = kCurl, .args = all, .timeout = std::chrono::seconds(30), .check_exit = false});
}

// Our server on a loopback TCP port (and optionally a unix socket), served from threads.
class OurServer {
 public:
  // Port 0 lets the kernel pick a free loopback port, and Addr() reports it for base_. One Server
  // serves each listener on its own thread.
  explicit OurServer(ServerOptions opt, std::string unix_path = "") : server_(std::move(opt)) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().message();
    tcp_ = std::move(l).value();
    base_ = "http://" + tcp_->Addr();
    threads_.emplace_back([this] { server_.Serve(*tcp_).ok(); });
    if (!unix_path.empty()) {
      auto u = net::ListenUnix(unix_path);
      EXPECT_TRUE(u.ok()) << u.error().message();
      unix_ = std::move(u).value();
      threads_.emplace_back([this] { server_.Serve(*unix_).ok(); });
    }
  }
  // Shuts the server down, bounded by 5 seconds, so the Serve loops end before the joins; without
  // it the joins could hang.
  ~OurServer() {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    server_.Shutdown(ctx).ok();
    for (auto& t : threads_) t.join();
  }
  const std::string& base() const { return base_; }
  Server& server() { return server_; }

 private:
  Server server_;
  std::unique_ptr<net::Listener> tcp_, unix_;
  std::string base_;
  std::vector<std::thread> threads_;
};

class CurlDrivesOurServer : public ::testing::Test {
 protected:
  // Routes are method-qualified patterns. /peer echoes the remote address, /whoami reports
  // unix-socket peer credentials, /upload counts and hashes the body, and /stream writes 100
  // pieces of 1000 bytes each.
  void SetUp() override {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << kCurl << " is not installed";
    ASSERT_TRUE(mux_.Handle("GET /localapi/status",
                            [](ResponseWriter& w, const Request&) {
                              w.header().Set("Content-Type", "application/json");
                              w.Write("{\"ok\":true}").ok();
                            })
                    .ok());
    ASSERT_TRUE(
        mux_.Handle("GET /peer",
                    [](ResponseWriter& w, const Request& r) { w.Write(r.remote_addr + "\n").ok(); })
            .ok());
    ASSERT_TRUE(
        mux_.Handle("GET /whoami",
                    [](ResponseWriter& w, const Request& r) {
                      if (!r.peer_cred) {
                        w.Write("none").ok();
                        return;
                      }
                      w.Write(StrCat("uid=", r.peer_cred->uid, " pid=", r.peer_cred->pid)).ok();
                    })
            .ok());
    ASSERT_TRUE(mux_.Handle("POST /upload",
                            [this](ResponseWriter& w, const Request& r) {
                              // Counts handler runs, so the size-limit and time-out tests can
                              // prove the handler never ran.
                              ++uploads_;
                              uint64_t sum = 0;
                              // The same rolling hash as Sum, so a test can compare the upload
                              // without the body being echoed back.
                              for (unsigned char c : r.body) sum = sum * 31 + c;
                              w.Write(StrCat("len=", r.body.size(), " te=",
                                             r.header.Get("Transfer-Encoding"), " sum=", sum))
                                  .ok();
                            })
                    .ok());
    ASSERT_TRUE(mux_.Handle("GET /stream",
                            [](ResponseWriter& w, const Request&) {
                              for (int i = 0; i < 100; ++i)
                                w.Write(std::string(1000, 'a' + i % 26)).ok();
                            })
                    .ok());
  }

  // Deterministic bytes (i * 7) % 251, covering NUL and high bytes. Example: i = 36 gives 252 %
  // 251 = 1.
  static std::string Data(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
  }
  static uint64_t Sum(const std::string& s) {
    uint64_t sum = 0;
    for (unsigned char c : s) sum = sum * 31 + c;
    return sum;
  }

  Mux mux_;
  std::atomic<int> uploads_{0};
  TempDir dir_;
};

// With two URLs on one command line, curl can reuse its connection. /peer echoes the client's
// address and port, so two identical lines show the server kept the connection alive.
TEST_F(CurlDrivesOurServer, KeepAliveServesTwoUrlsOnOneConnection) {
  OurServer s(ServerOptions{.handler = mux_.AsHandler()});
  auto out = Curl({s.base() + "/peer", s.base() + "/peer"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->exit_code, 0) << out->output;
  auto nl = out->output.find('\n');
  ASSERT_NE(nl, std::string::npos) << out->output;
  std::string first = out->output.substr(0, nl);
  EXPECT_THAT(first, StartsWith("127.0.0.1:"));
  EXPECT_EQ(out->output, first + "\n" + first + "\n");  // same client port both times
}

// The explicit header makes curl send the 300000-byte body chunked. The server reports the length,
// the Transfer-Encoding it saw and the hash. For /stream, -D - dumps the response headers to
// stdout, showing the unlengthed 100000-byte body went out chunked.
TEST_F(CurlDrivesOurServer, ChunkedUploadAndChunkedDownload) {
  OurServer s(ServerOptions{.handler = mux_.AsHandler()});
  std::string data = Data(300000);
  std::string file = dir_.File("up.bin");
  std::ofstream(file, std::ios::binary) << data;
  auto up =
      Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file, s.base() + "/upload"});
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->output, StrCat("len=300000 te=chunked sum=", Sum(data)));

  auto down = Curl({"-D", "-", "-o", dir_.File("down.bin"), s.base() + "/stream"});
  ASSERT_TRUE(down.ok());
  EXPECT_THAT(down->output, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(std::filesystem::file_size(dir_.File("down.bin")), 100000u);
}

// A POST to a GET-only route gets 405 with Allow listing GET and HEAD. An unknown path gets the
// 404 text. HEAD is answered from the GET handler with Content-Length 11, the length of
// {"ok":true}.
TEST_F(CurlDrivesOurServer, MethodNotAllowedNotFoundAndHead) {
  OurServer s(ServerOptions{.handler = mux_.AsHandler()});
  auto r405 = Curl({"-i", "-X", "POST", s.base() + "/localapi/status"});
  ASSERT_TRUE(r405.ok());
  EXPECT_THAT(r405->output, StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_THAT(r405->output, HasSubstr("Allow: GET, HEAD\r\n"));

  auto r404 = Curl({"-i", s.base() + "/localapi/nothing"});
  ASSERT_TRUE(r404.ok());
  EXPECT_THAT(r404->output, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(r404->output, HasSubstr("404 page not found"));

  auto head = Curl({"-I", s.base() + "/localapi/status"});
  ASSERT_TRUE(head.ok());
  EXPECT_THAT(head->output, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head->output, HasSubstr("Content-Length: 11\r\n"));
}

// A 20000-byte header over the 8 KiB bound gets 431. A 2000-byte body over the 1000-byte bound
// gets 413. uploads_ stays 0, so the handler never ran.
TEST_F(CurlDrivesOurServer, OversizedHeadersAndBodiesAreRefused) {
  OurServer s(ServerOptions{
      .handler = mux_.AsHandler(), .max_header_bytes = 8 << 10, .max_body_bytes = 1000});
  auto big = Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H",
                   "X-Big: " + std::string(20000, 'h'), s.base() + "/localapi/status"});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->output, "431");
  auto body = Curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                    std::string(2000, 'b'), s.base() + "/upload"});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->output, "413");
  EXPECT_EQ(uploads_, 0);
}

// With a 500ms read time-out, the server gives up on a 40000-byte upload sent at 4 KiB/s. curl
// then sees either a 408 or a dropped connection, which gives a non-zero exit.
TEST_F(CurlDrivesOurServer, SlowUploadTripsTheReadTimeOut) {
  OurServer s(ServerOptions{.handler = mux_.AsHandler(), .read_timeout = 500ms});
  std::string file = dir_.File("slow.bin");
  std::ofstream(file, std::ios::binary) << Data(40000);
  auto start = std::chrono::steady_clock::now();
  // At 4 KiB/s the upload would need ten seconds.
  auto r = Curl({"-o", "/dev/null", "-w", "%{http_code}", "--limit-rate", "4k", "--data-binary",
                 "@" + file, s.base() + "/upload"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(r->output == "408" || r->exit_code != 0) << r->output;
  EXPECT_EQ(uploads_, 0);
}

// Over the unix socket the server sees this test's uid and a non-zero pid. curl serves two URLs
// over the socket. The client then uses UnixDialer, which ignores the host "local", and it runs in
// this process, so the reported pid must equal getpid().
TEST_F(CurlDrivesOurServer, UnixSocketWithPeerCredentials) {
  std::string sock = dir_.File("api.sock");
  OurServer s(ServerOptions{.handler = mux_.AsHandler()}, sock);
  auto r = Curl({"--unix-socket", sock, "http://local/whoami"});
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->output, StartsWith(StrCat("uid=", getuid(), " pid=")));
  EXPECT_NE(r->output, StrCat("uid=", getuid(), " pid=0"));
  auto status =
      Curl({"--unix-socket", sock, "http://local/localapi/status", "http://local/localapi/status"});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->output, "{\"ok\":true}{\"ok\":true}");

  // Our own client over the same socket.
  Client client(ClientOptions{.dialer = UnixDialer(sock)});
  auto mine = client.Get(Background(), "http://local/whoami");
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_EQ(mine->body, StrCat("uid=", getuid(), " pid=", getpid()));
}

// python3's http.server, started from platform/http/testdata/http_peer.py.
class OurClientAgainstPython : public ::testing::Test {
 protected:
  // Runs the script on a thread under a cancellable context. The script writes its port to a file,
  // which is polled for up to 1000 × 10ms. TearDown cancels that context and joins the runner.
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
    std::string script = std::string(QV_HTTP_TESTDATA) + "/http_peer.py";
    std::string port_file = dir_.File("port");
    auto cc = WithCancel(Background());
    stop_ = cc.cancel;
    runner_ = std::thread([ctx = cc.ctx, script, port_file] {
      proc::Run(ctx, proc::Command{.path = kPython, .args = {script, port_file}}).ok();
    });
    for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::string port;
    std::ifstream(port_file) >> port;
    ASSERT_FALSE(port.empty()) << "python server did not start";
    base_ = "http://127.0.0.1:" + port;
  }
  void TearDown() override {
    if (stop_) stop_();
    if (runner_.joinable()) runner_.join();
  }

  // Ignores the scheme, counts each dial, and dials host:port over TCP, so tests can tell reused
  // connections from new ones.
  Dialer Counting() {
    return [this](const Context& ctx, std::string_view, std::string_view hp) {
      ++dials_;
      return net::DialTCP(ctx, hp);
    };
  }

  TempDir dir_;
  CancelFunc stop_;
  std::thread runner_;
  std::string base_;
  std::atomic<int> dials_{0};
};

TEST_F(OurClientAgainstPython, KeepAliveChunkedPostAndRedirect) {
  Client client(ClientOptions{.dialer = Counting()});
  auto a = client.Get(Background(), base_ + "/peer");
  auto b = client.Get(Background(), base_ + "/peer");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(dials_, 1);

  auto chunked = client.Get(Background(), base_ + "/chunked");
  ASSERT_TRUE(chunked.ok()) << chunked.error().message();
  std::string want;
  for (int i = 0; i < 50; ++i) {
    for (int j = 0; j <= i; ++j) want += StrCat("piece ", i, ";");
  }
  EXPECT_EQ(chunked->body, want);

  auto post = client.Post(Background(), base_ + "/echo", "text/plain", "some data");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->body, "posted some data");
  EXPECT_EQ(post->header.Get("content-type"), "text/plain");

  auto redirected = client.Get(Background(), base_ + "/redirect");
  ASSERT_TRUE(redirected.ok());
  EXPECT_EQ(redirected->body, "hello from python\n");
  EXPECT_EQ(redirected->url, base_ + "/hello");

  auto closing = client.Get(Background(), base_ + "/close");
  ASSERT_TRUE(closing.ok());
  EXPECT_EQ(closing->body, "bye");
  EXPECT_EQ(client.IdleConnections(), 0u);
  EXPECT_EQ(dials_, 1);

  auto headers = client.Get(Background(), base_ + "/headers");
  ASSERT_TRUE(headers.ok());
  EXPECT_THAT(headers->body, HasSubstr("host: " + base_.substr(7) + "\n"));
  EXPECT_EQ(dials_, 2);
}

TEST_F(OurClientAgainstPython, StallingServerTripsTheTimeOut) {
  for (const char* path : {"/stall", "/stall-body"}) {
    // Only the time-out is set, so the default TCP dialer is used. Stalling before the headers and
    // stalling mid-body must both end as a deadline error between 250ms and 3s.
    Client client(ClientOptions{.timeout = 300ms});
    auto start = std::chrono::steady_clock::now();
    auto r = client.Get(Background(), base_ + path);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().IsDeadline()) << r.error().message();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

// Closing mid-body must surface as an EOF error saying "unexpected EOF", and the broken connection
// must not be pooled.
TEST_F(OurClientAgainstPython, ServerClosingMidBodyIsAnError) {
  Client client(ClientOptions{});
  auto r = client.Get(Background(), base_ + "/close-mid-body");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsEof());
  EXPECT_THAT(r.error().message(), HasSubstr("unexpected EOF"));
  EXPECT_EQ(client.IdleConnections(), 0u);
}

// The descriptor count is checked while the Client still exists and again after it is destroyed.
// This shows a cancelled request closes its socket at once, not when the Client goes away.
TEST_F(OurClientAgainstPython, CancelFromAnotherThreadReturnsPromptlyWithoutLeaks) {
  int before = OpenFds();
  {
    Client client(ClientOptions{});
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client.Get(ctx, base_ + "/stall");
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsCanceled()) << r.error().message();
    EXPECT_LT(took, 2s);
    EXPECT_EQ(client.IdleConnections(), 0u);
    EXPECT_EQ(OpenFds(), before);
  }
  EXPECT_EQ(OpenFds(), before);
}

TEST_F(OurClientAgainstPython, ProxyVariablesInTheEnvironmentAreIgnored) {
  // A proxy that would refuse every connection.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    // Port 1 on loopback refuses connections, so consulting any of these variables would make the
    // request fail.
    setenv(var, "http://127.0.0.1:1", 1);
  }
  Client client(ClientOptions{});
  auto r = client.Get(Background(), base_ + "/hello");
  // Unset before the assertions, so a failing ASSERT cannot leave the variables set for later
  // tests.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(var);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "hello from python\n");
}

}  // namespace
}  // namespace qv::http
