/*
 * Checks the daemon's TLS settings against a loopback TLS server using a test PKI. The server's
 * key-exchange policy is varied to show that the handshake needs the hybrid group. An HTTP round
 * trip shows certificates are checked against the configured roots.
 */
#include "internal/pqcrypto/tls_config.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/context.h"
#include "platform/http/client.h"
#include "platform/tls/testing/certs.h"
#include "platform/tls/testing/server.h"
#include "platform/tls/tls.h"

namespace qv::pqcrypto {
namespace {

// Answers one HTTP request per connection with "hybrid" and the group that was agreed.
void ServeHttp(tls::TlsConn& c) {
  std::string req;
  Bytes buf(1024);
  // Reads until the blank line that ends the request headers; any read error ends the connection
  // without a reply.
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto n = c.Read(Background(), buf);
    if (!n.ok()) return;
    req.append(AsText(ByteView(buf).first(*n)));
  }
  // The response body is the negotiated key-exchange group, so the HTTP test can see which group
  // was agreed.
  const std::string body = c.State().group;
  const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  (void)c.Write(Background(), AsBytes(resp));
}

class LoopbackTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = tls::testing::MakeTestPki(RealClock(), {"coord.test"}, {"127.0.0.1"});
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = *pki;
    auto ca = tls::ParseTrustAnchors(pki_.ca.cert_pem);
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
  }

  // Each call starts a new server with the test leaf certificate and the given key-exchange
  // policy.
  Result<std::unique_ptr<tls::testing::TestServer>> Start(tls::KeyExchange kx) {
    tls::ServerConfig s;
    s.cert_chain_pem = pki_.leaf.cert_pem;
    s.key_pem = pki_.leaf.key_pem;
    s.key_exchange = kx;
    return tls::testing::TestServer::Start(s, ServeHttp);
  }

  // The daemon's settings, trusting the test CA instead of the system roots.
  tls::ClientConfig Pinned() const {
    // Only the roots change from the daemon's config, so every other setting is tested as shipped.
    tls::ClientConfig c = TLSConfig();
    c.roots = ca_;
    return c;
  }

  tls::testing::TestPki pki_;
  std::shared_ptr<const tls::TrustAnchors> ca_;
};

TEST(TLSConfig, HybridOnlyWithSystemRoots) {
  const tls::ClientConfig c = TLSConfig();
  EXPECT_EQ(c.key_exchange, tls::KeyExchange::kHybridOnly);
  EXPECT_EQ(c.roots, nullptr);
  EXPECT_TRUE(c.server_name.empty());
  EXPECT_TRUE(c.ech_config_list.empty());
}

TEST_F(LoopbackTls, HandshakeNeedsTheHybridGroup) {
  const struct {
    const char* name;
    tls::KeyExchange server;
    bool ok;
  } cases[] = {
      {"hybrid-only server", tls::KeyExchange::kHybridOnly, true},
      {"general-purpose server", tls::KeyExchange::kPlatformDefault, true},
      {"X25519-only server", tls::KeyExchange::kClassicalOnly, false},
  };
  for (const auto& c : cases) {
    auto server = Start(c.server);
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto conn = TLSDialer(Pinned())(Background(), "https", (*server)->Addr());
    ASSERT_EQ(conn.ok(), c.ok) << c.name << ": "
                               << (conn.ok() ? std::string("connected") : conn.error().message());
    if (!conn.ok()) continue;
    // The dialer returns a plain connection, so a cast is needed to read the TLS state.
    auto* t = dynamic_cast<tls::TlsConn*>(conn->get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->State().version, "TLSv1.3") << c.name;
    EXPECT_EQ(t->State().group, "X25519MLKEM768") << c.name;
    // The host of the address is the name checked against the certificate.
    EXPECT_EQ(t->State().server_name, "") << "an IP literal sends no server name";
  }
}

TEST_F(LoopbackTls, HTTPTransportSpeaksHttpsAndChecksCertificates) {
  auto server = Start(tls::KeyExchange::kHybridOnly);
  ASSERT_TRUE(server.ok());
  const std::string url = "https://" + (*server)->Addr() + "/";

  http::ClientOptions pinned = HTTPTransport();
  // Same transport, but with the dialer trusting the test CA, so the only difference from the
  // daemon's client is the roots.
  pinned.dialer = TLSDialer(Pinned());
  http::Client ok_client(std::move(pinned));
  auto resp = ok_client.Get(Background(), url);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "X25519MLKEM768");

  // The daemon's own transport trusts only the system roots, which never include a test CA.
  http::Client system(HTTPTransport());
  auto refused = system.Get(Background(), url);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace qv::pqcrypto
