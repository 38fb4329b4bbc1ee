#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/net/pipe.h"
#include "platform/net/tcp.h"
#include "platform/tls/testing/certs.h"
#include "platform/tls/testing/server.h"
#include "platform/tls/tls.h"

namespace qv::tls {
namespace {

using testing::KeyAndCert;
using testing::MakeCert;
using testing::MakeTestPki;
using testing::TestPki;

constexpr const char* kHost = "server.test";

struct Fixture {
  TestPki pki;
  std::shared_ptr<const TrustAnchors> ca;
  std::shared_ptr<const TrustAnchors> leaf;
};

const Fixture& Pki() {
  static const Fixture f = [] {
    auto pki = MakeTestPki(RealClock(), {kHost, "*.wild.test"}, {"127.0.0.1", "::1"});
    EXPECT_TRUE(pki.ok()) << pki.error().message();
    Fixture f{*pki, nullptr, nullptr};
    f.ca = *ParseTrustAnchors(f.pki.ca.cert_pem);
    f.leaf = *ParseTrustAnchors(f.pki.leaf.cert_pem);
    return f;
  }();
  return f;
}

ServerConfig ServerFor(const KeyAndCert& kc, KeyExchange kx = KeyExchange::kHybridOnly) {
  ServerConfig s;
  s.cert_chain_pem = kc.cert_pem;
  s.key_pem = kc.key_pem;
  s.key_exchange = kx;
  return s;
}

ClientConfig ClientFor(std::string name, std::shared_ptr<const TrustAnchors> roots) {
  ClientConfig c;
  c.server_name = std::move(name);
  c.roots = std::move(roots);
  return c;
}

struct PairResult {
  Result<std::unique_ptr<TlsConn>> client = Error::New("not run");
  Result<std::unique_ptr<TlsConn>> server = Error::New("not run");
};

// Runs both handshakes over an in-memory pipe.
PairResult HandshakePair(const ClientConfig& cc, const ServerConfig& sc) {
  auto [a, b] = net::Pipe();
  PairResult r;
  auto sctx = NewServerContext(sc);
  if (!sctx.ok()) {
    r.server = sctx.error();
    return r;
  }
  auto ctx = WithTimeout(Background(), 10s);
  std::thread server(
      [&, raw = std::move(b)]() mutable { r.server = Server(ctx.ctx, std::move(raw), **sctx); });
  r.client = Client(ctx.ctx, std::move(a), cc);
  if (!r.client.ok()) ctx.cancel();
  server.join();
  return r;
}

TEST(TlsHandshakeTest, HybridHandshakeCarriesDataBothWays) {
  ClientConfig cc = ClientFor(kHost, Pki().ca);
  cc.alpn = {"http/1.1"};
  ServerConfig sc = ServerFor(Pki().pki.leaf);
  sc.alpn = {"h2", "http/1.1"};
  auto r = HandshakePair(cc, sc);
  ASSERT_TRUE(r.client.ok()) << r.client.error().message();
  ASSERT_TRUE(r.server.ok()) << r.server.error().message();
  TlsConn& c = **r.client;
  TlsConn& s = **r.server;
  EXPECT_EQ(c.State().version, "TLSv1.3");
  EXPECT_EQ(c.State().group, "X25519MLKEM768");
  EXPECT_EQ(s.State().group, "X25519MLKEM768");
  EXPECT_EQ(c.State().alpn, "http/1.1");
  EXPECT_EQ(s.State().server_name, kHost);
  EXPECT_TRUE(c.State().ech_error.ok());

  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  std::thread writer([&] { EXPECT_TRUE(c.Write(Background(), big).ok()); });
  Bytes got(big.size());
  ASSERT_TRUE(net::ReadFull(s, Background(), got).ok());
  writer.join();
  EXPECT_EQ(got, big);

  std::thread reply([&] { EXPECT_TRUE(s.Write(Background(), AsBytes("pong")).ok()); });
  Bytes four(4);
  ASSERT_TRUE(net::ReadFull(c, Background(), four).ok());
  reply.join();
  EXPECT_EQ(AsText(four), "pong");
}

}  // namespace
}  // namespace qv::tls
