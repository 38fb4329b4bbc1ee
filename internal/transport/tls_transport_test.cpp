// The transports that run TLS, against our own TLS server on an in-memory pipe, and the ECH
// lookup against a DNS-over-HTTPS stand-in on loopback.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/transport/ech.h"
#include "internal/transport/tlscamo.h"
#include "internal/transport/transport.h"
#include "internal/transport/wss.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"
#include "platform/net/pipe.h"
#include "platform/net/tcp.h"
#include "platform/tls/testing/certs.h"
#include "test/support/read_n.h"

namespace qv::transport {
namespace {

using ConnPtr = std::unique_ptr<net::Conn>;
using testsupport::ReadN;

// Built once on first use and shared by all tests: a CA and a leaf certificate for "camo.test".
const tls::testing::TestPki& Pki() {
  static const tls::testing::TestPki pki = [] {
    auto p = tls::testing::MakeTestPki(RealClock(), {"camo.test"}, {});
    EXPECT_TRUE(p.ok());
    return *p;
  }();
  return pki;
}

// Runs server.Server on one end of a pipe and client.Client on the other; echoes one message.
struct Exchange {
  // Both results start as errors, so an `Exchange` always holds a value even before either side
  // runs.
  Result<ConnPtr> client = Error::New("unset");
  Result<ConnPtr> server = Error::New("unset");
};

// The server side runs on its own thread over one end of an in-memory pipe, while the client runs
// on the calling thread over the other, so both handshakes can progress together.
Exchange Connect(const Transport& client, const Transport& server) {
  auto [a, b] = net::Pipe();
  auto srv = std::async(std::launch::async, [&server, b = std::move(b)]() mutable {
    return server.Server(Background(), std::move(b));
  });
  Exchange e;
  e.client = client.Client(Background(), std::move(a));
  if (!e.client.ok()) {
    // Let the server side fail too rather than wait for bytes that never come.
    srv.wait();
  }
  e.server = srv.get();
  return e;
}

// Each write runs on its own thread while this thread reads, so a write that waits for its reader
// cannot stall the test. The 14 matches the length of "ping over camo".
void ExpectStream(Exchange& e) {
  ASSERT_TRUE(e.client.ok()) << e.client.error().message();
  ASSERT_TRUE(e.server.ok()) << e.server.error().message();
  auto& c = **e.client;
  auto& s = **e.server;
  std::thread w([&] { ASSERT_TRUE(c.Write(Background(), AsBytes("ping over camo")).ok()); });
  EXPECT_EQ(ReadN(s, 14), "ping over camo");
  w.join();
  std::thread w2([&] { ASSERT_TRUE(s.Write(Background(), AsBytes("pong")).ok()); });
  EXPECT_EQ(ReadN(c, 4), "pong");
  w2.join();
}

// Known names give their own transport. Every other name, including "wss", "quic" and empty, falls
// back to "plain".
TEST(Factory, NamesAndFallbackToPlain) {
  const std::pair<const char*, const char*> cases[] = {
      {"obfs", "obfs"}, {"wscamo", "wscamo"}, {"tlscamo", "tlscamo"}, {"plain", "plain"},
      {"wss", "plain"}, {"quic", "plain"},    {"", "plain"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(New(name, AsBytes("param"))->Name(), want) << name;
  }
}

// The client pins the test CA, so the handshake succeeds without system roots.
TEST(TLSCamo, PinnedHandshakeCarriesTheStream) {
  auto server = TLSCamo::NewServer(Pki().leaf.cert_pem + Pki().ca.cert_pem, Pki().leaf.key_pem);
  auto client = NewTLSCamoClient("camo.test", Pki().ca.cert_pem);
  EXPECT_TRUE(client->pinned());
  Exchange e = Connect(*client, *server);
  ExpectStream(e);
}

// A name the certificate does not cover, and an empty pin that falls back to system roots, both
// fail in the client handshake with the same message prefix.
TEST(TLSCamo, RefusesWrongNameUnpinnedAndInvalidPin) {
  auto server = TLSCamo::NewServer(Pki().leaf.cert_pem + Pki().ca.cert_pem, Pki().leaf.key_pem);
  struct Case {
    const char* name;
    std::unique_ptr<TLSCamo> client;
  };
  Case cases[] = {
      {"wrong name", NewTLSCamoClient("other.test", Pki().ca.cert_pem)},
      {"system roots", NewTLSCamoClient("camo.test", "")},
  };
  for (auto& c : cases) {
    Exchange e = Connect(*c.client, *server);
    ASSERT_FALSE(e.client.ok()) << c.name;
    EXPECT_EQ(e.client.error().message().rfind("tlscamo: client handshake: ", 0), 0u)
        << c.name << ": " << e.client.error().message();
  }

  // A pin that is not PEM fails every dial before anything is written.
  auto bad = NewTLSCamoClient("camo.test", "not a certificate");
  // Tried twice, so each dial fails the same way. The peer reading end-of-file shows the client
  // closed the pipe without writing a byte.
  for (int i = 0; i < 2; ++i) {
    auto [a, b] = net::Pipe();
    auto r = bad->Client(Background(), std::move(a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "tlscamo: supplied certificate pin is not valid PEM");
    Bytes buf(1);
    auto n = b->Read(Background(), buf);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().IsEof());  // closed without a byte
  }
}

// A server limited to classical key exchange is refused by the client, and so the server's
// handshake fails as well.
TEST(TLSCamo, RefusesAClassicalOnlyServer) {
  auto [a, b] = net::Pipe();
  tls::ServerConfig cfg;
  cfg.cert_chain_pem = Pki().leaf.cert_pem + Pki().ca.cert_pem;
  cfg.key_pem = Pki().leaf.key_pem;
  cfg.key_exchange = tls::KeyExchange::kClassicalOnly;
  auto settings = tls::NewServerContext(cfg);
  ASSERT_TRUE(settings.ok());
  auto srv = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
    return tls::Server(Background(), std::move(b), **settings).ok();
  });
  auto r = NewTLSCamoClient("camo.test", Pki().ca.cert_pem)->Client(Background(), std::move(a));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(srv.get());
}

// A DNS-over-HTTPS stand-in answering every HTTPS query with the given JSON.
class DohServer {
 public:
  // Listens on a loopback port the system picks. The handler records each request target and the
  // Accept header under `mu_`, then answers 200 with the fixed JSON.
  explicit DohServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = std::move(*net::ListenTCP("127.0.0.1:0"));
    http::ServerOptions opt;
    opt.handler = [this](http::ResponseWriter& w, const http::Request& r) {
      {
        qv::MutexLock lock(mu_);
        queries_.push_back(r.target);
        accept_ = r.header.Get("Accept");
      }
      w.header().Set("Content-Type", "application/dns-json");
      w.WriteHeader(200);
      (void)w.Write(answer_);
    };
    server_ = std::make_unique<http::Server>(std::move(opt));
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  // Stops the server first so `Serve` returns, then joins its thread.
  ~DohServer() {
    (void)server_->Shutdown(Background());
    thread_.join();
  }
  // Plain HTTP over a TCP dialer, so the lookup needs no TLS.
  EchLookup Lookup() const { return EchLookup{"http://" + listener_->Addr(), http::TCPDialer()}; }
  std::vector<std::string> queries() {
    qv::MutexLock lock(mu_);
    return queries_;
  }
  std::string accept() {
    qv::MutexLock lock(mu_);
    return accept_;
  }

 private:
  std::string answer_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  qv::Mutex mu_;
  std::vector<std::string> queries_;
  std::string accept_;
};

// priority 1, target ".", ech = 0a0b0c.
constexpr char kRecordWithEch[] = "\\\\# 10 0001 00 0005 0003 0a0b0c";

// The type-5 answer is skipped. The first type-65 answer decodes to 00 01 00, which has no
// parameters, so it yields nothing. The third gives 0a 0b 0c, showing the loop moves past answers
// without an ech value.
TEST(Ech, FetchReadsTheFirstHttpsAnswerWithEch) {
  DohServer doh(std::string(R"({"Status":0,"Answer":[{"type":5,"data":"x."},)") +
                R"({"type":65,"data":"\\# 3 0001 00"},{"type":65,"data":")" + kRecordWithEch +
                R"("}]})");
  Bytes ech = fetchECHConfigList(Background(), "camo.test", doh.Lookup());
  EXPECT_EQ(ech, (Bytes{0x0a, 0x0b, 0x0c}));
  // Exactly one request, with the host escaped into the fixed query path.
  ASSERT_EQ(doh.queries().size(), 1u);
  EXPECT_EQ(doh.queries()[0], "/dns-query?type=HTTPS&name=camo.test");
  EXPECT_EQ(doh.accept(), "application/dns-json");
}

TEST(Ech, FailuresGiveNoConfiguration) {
  // Bodies that fail in turn: JSON parsing, a non-array Answer, an answer without data, a generic
  // text with only two fields, and no Answer at all.
  for (const char* body : {"not json", R"({"Answer":"x"})", R"({"Answer":[{"type":65}]})",
                           R"({"Answer":[{"type":65,"data":"\\# 19"}]})", "{}"}) {
    DohServer doh(body);
    EXPECT_TRUE(fetchECHConfigList(Background(), "h", doh.Lookup()).empty()) << body;
  }
  // Nobody listening: empty at once.
  auto l = std::move(*net::ListenTCP("127.0.0.1:0"));
  // The port is closed again before the lookup, so the connection is refused rather than left
  // waiting.
  std::string addr = l->Addr();
  (void)l->Close();
  EXPECT_TRUE(fetchECHConfigList(Background(), "h", {"http://" + addr, http::TCPDialer()}).empty());
}

TEST(Ech, LookupEndsAtItsFourSecondBound) {
  // A resolver that accepts but never answers; time runs on a fake clock.
  auto l = std::move(*net::ListenTCP("127.0.0.1:0"));
  FakeClock clock;
  Context ctx = Background(clock);
  auto lookup = std::async(std::launch::async, [&] {
    return fetchECHConfigList(ctx, "h", {"http://" + l->Addr(), http::TCPDialer()});
  });
  // Waits until the lookup has registered its timeout timer, so the clock is not advanced before
  // the bound exists.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // One millisecond short of the bound, the lookup is still running. The last millisecond ends it
  // with empty bytes.
  clock.Advance(kEchLookupTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(lookup.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(lookup.get().empty());
}

// A published ECH configuration is looked up but cannot be used by this TLS stack, so each
// handshake still completes, with a warning logged.
TEST(WSS, ConnectsWithAndWithoutAPublishedConfiguration) {
  auto sink = std::make_shared<log::CaptureSink>();
  auto logger = std::make_shared<log::Logger>(sink);
  auto server = WSSCamo::NewServer(Pki().leaf.cert_pem + Pki().ca.cert_pem, Pki().leaf.key_pem);
  auto roots = tls::ParseTrustAnchors(Pki().ca.cert_pem);
  ASSERT_TRUE(roots.ok());

  DohServer doh(std::string(R"({"Answer":[{"type":65,"data":")") + kRecordWithEch + R"("}]})");
  // Two separate clients share one logger and one resolver. There are two lookups, but only one
  // warning line.
  for (int i = 0; i < 2; ++i) {
    WSSCamo client("camo.test", logger, doh.Lookup());
    client.SetRoots(*roots);
    Exchange e = Connect(client, *server);
    ExpectStream(e);
  }
  EXPECT_EQ(doh.queries().size(), 2u);  // looked up on every handshake
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);  // but warned once
  EXPECT_NE(lines[0].find("ECH configuration found but this TLS stack cannot use it"),
            std::string::npos);

  // An unreachable resolver leaves a plain TLS 1.3 handshake.
  auto l = std::move(*net::ListenTCP("127.0.0.1:0"));
  std::string addr = l->Addr();
  (void)l->Close();
  // A resolver that refuses connections gives no configuration, and the handshake goes ahead
  // without ECH.
  WSSCamo offline("camo.test", logger, {"http://" + addr, http::TCPDialer()});
  offline.SetRoots(*roots);
  Exchange e = Connect(offline, *server);
  ExpectStream(e);

  // A certificate for another name fails the TLS step.
  WSSCamo wrong("other.test", logger, {"http://" + addr, http::TCPDialer()});
  // The name check happens in the TLS step, so the error carries the "wss: tls client handshake: "
  // prefix.
  wrong.SetRoots(*roots);
  Exchange bad = Connect(wrong, *server);
  ASSERT_FALSE(bad.client.ok());
  EXPECT_EQ(bad.client.error().message().rfind("wss: tls client handshake: ", 0), 0u);
}

}  // namespace
}  // namespace qv::transport
