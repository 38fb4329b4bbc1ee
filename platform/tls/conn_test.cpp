/*
 * Exercises the TLS client and server end to end. Handshake tests run both sides over an in-memory
 * pipe through HandshakePair, using certificates from the shared fixtures Pki() and DatedPki().
 * They check the error message the client reports for each certificate, key exchange, ALPN and
 * stream failure, with wrapper connections that tamper with or count the bytes in transit.
 * Connection tests then use a TCP loopback pair from ConnectTcp to check concurrent reads and
 * writes, close, half-close, key updates, read deadlines and the testing server.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/net/pipe.h"
#include "platform/net/tcp.h"
#include "platform/tls/hybrid_kem.h"
#include "platform/tls/testing/certs.h"
#include "platform/tls/testing/server.h"
#include "platform/tls/tls.h"

namespace qv::tls {
namespace {

using testing::KeyAndCert;
using testing::MakeCert;
using testing::MakeTestPki;
using testing::TestPki;

// The leaf of Pki() carries this name and "*.wild.test", and the cases below rely on both.
constexpr const char* kHost = "server.test";

struct Fixture {
  TestPki pki;
  std::shared_ptr<const TrustAnchors> ca;
  std::shared_ptr<const TrustAnchors> leaf;
};

const Fixture& Pki() {
  // Built once on first use and shared by every test. The CA and the leaf are each parsed as an
  // anchor set, and the leaf's set serves as a pin.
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
  // Both results start as an error, so a side that never ran still reads as failed.
  Result<std::unique_ptr<TlsConn>> client = Error::New("not run");
  Result<std::unique_ptr<TlsConn>> server = Error::New("not run");
};

// Runs both handshakes over an in-memory pipe.
PairResult HandshakePair(const ClientConfig& cc, const ServerConfig& sc) {
  // The server runs on its own thread over one end of the pipe while this thread runs the client
  // on the other. Both share a 10 s deadline.
  auto [a, b] = net::Pipe();
  PairResult r;
  auto sctx = NewServerContext(sc);
  if (!sctx.ok()) {
    // A server context that cannot be built is reported as the server's result, and the client
    // never runs.
    r.server = sctx.error();
    return r;
  }
  auto ctx = WithTimeout(Background(), 10s);
  std::thread server(
      [&, raw = std::move(b)]() mutable { r.server = Server(ctx.ctx, std::move(raw), **sctx); });
  r.client = Client(ctx.ctx, std::move(a), cc);
  // When the client fails first, canceling stops the server thread from waiting out the 10 s
  // deadline. The join must come before returning, because the thread writes into r.
  if (!r.client.ok()) ctx.cancel();
  server.join();
  return r;
}

TEST(TlsHandshakeTest, HybridHandshakeCarriesDataBothWays) {
  ClientConfig cc = ClientFor(kHost, Pki().ca);
  // The client offers only http/1.1, so the server can pick only that, even though it prefers h2.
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
  // The server sees the name the client sent as SNI.
  EXPECT_EQ(s.State().server_name, kHost);
  // No ECH list was given, so no ECH error is reported.
  EXPECT_TRUE(c.State().ech_error.ok());

  // 300000 bytes of the pattern i*31+7 cut to a byte: byte 1 is 38, and byte 9 is 286 mod 256 =
  // 30.
  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  // The write runs on its own thread while this thread reads, so a write that waits for the reader
  // cannot stall the test.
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

// A fixed validity window, so the clock tests never depend on today's date.
const Time kValidFrom = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
const Time kValidUntil = std::chrono::sys_days{std::chrono::year{2026} / 2 / 1};

// A CA valid for two years around the window and a leaf valid inside it.
const TestPki& DatedPki() {
  // Built once. The leaf is signed by the CA through the &*ca_kc issuer argument and is valid only
  // inside the window. The CA spans 365 days more on each side, so only the leaf's dates decide
  // the clock cases.
  static const TestPki pki = [] {
    testing::CertOptions ca;
    ca.common_name = "Dated CA";
    ca.is_ca = true;
    ca.not_before = kValidFrom - 24h * 365;
    ca.not_after = kValidUntil + 24h * 365;
    auto ca_kc = MakeCert(ca);
    EXPECT_TRUE(ca_kc.ok()) << ca_kc.error().message();
    testing::CertOptions leaf;
    leaf.common_name = kHost;
    leaf.dns_names = {kHost};
    leaf.not_before = kValidFrom;
    leaf.not_after = kValidUntil;
    auto leaf_kc = MakeCert(leaf, &*ca_kc);
    EXPECT_TRUE(leaf_kc.ok()) << leaf_kc.error().message();
    return TestPki{*ca_kc, *leaf_kc};
  }();
  return pki;
}

TEST(TlsHandshakeTest, CertificateChecksGiveDistinctErrors) {
  auto unrelated = MakeTestPki(RealClock(), {kHost}, {});
  ASSERT_TRUE(unrelated.ok());
  auto unrelated_pin = ParseTrustAnchors(unrelated->leaf.cert_pem);
  ASSERT_TRUE(unrelated_pin.ok());
  auto dated_ca = ParseTrustAnchors(DatedPki().ca.cert_pem);
  ASSERT_TRUE(dated_ca.ok());
  const KeyAndCert* dated = &DatedPki().leaf;
  // One day after the leaf expires, one day before it starts, and one day into its window.
  FakeClock expired_clock(kValidUntil + 24h);
  FakeClock early_clock(kValidFrom - 24h);
  FakeClock inside_clock(kValidFrom + 24h);

  struct Case {
    const char* name;
    std::string server_name;
    std::shared_ptr<const TrustAnchors> roots;
    const KeyAndCert* leaf;
    Clock* clock;
    std::string want_error;  // empty: the handshake succeeds
  };
  // Cases with no wanted error show each accepted form; the others each hit one branch of
  // DescribeClientFailure. The leaf of Pki() works as its own pin because anchors end a chain even
  // when not self-signed. A leaf from an unrelated PKI fails the chain and, with roots pinned,
  // reads as a pin mismatch. The system-roots case assumes the host's store does not hold the
  // freshly made test CA.
  const Case cases[] = {
      {"CA as anchor", kHost, Pki().ca, &Pki().pki.leaf, nullptr, ""},
      {"leaf signed by a CA as the pin", kHost, Pki().leaf, &Pki().pki.leaf, nullptr, ""},
      {"wildcard name", "a.wild.test", Pki().ca, &Pki().pki.leaf, nullptr, ""},
      {"IPv4 literal", "127.0.0.1", Pki().ca, &Pki().pki.leaf, nullptr, ""},
      {"IPv6 literal in brackets", "[::1]", Pki().ca, &Pki().pki.leaf, nullptr, ""},
      {"inside the validity window", kHost, *dated_ca, dated, &inside_clock, ""},
      {"wrong host name", "other.test", Pki().ca, &Pki().pki.leaf, nullptr,
       "tls: server certificate is not valid for \"other.test\""},
      {"wildcard covers one label only", "a.b.wild.test", Pki().ca, &Pki().pki.leaf, nullptr,
       "tls: server certificate is not valid for \"a.b.wild.test\""},
      {"wrong IP address", "10.0.0.1", Pki().ca, &Pki().pki.leaf, nullptr,
       "tls: server certificate is not valid for \"10.0.0.1\""},
      {"wrong pin", kHost, *unrelated_pin, &Pki().pki.leaf, nullptr,
       "tls: server certificate does not match the pinned certificate"},
      {"expired", kHost, *dated_ca, dated, &expired_clock, "tls: server certificate has expired"},
      {"not valid yet", kHost, *dated_ca, dated, &early_clock,
       "tls: server certificate is not valid yet"},
      {"system roots do not know the test CA", kHost, nullptr, &Pki().pki.leaf, nullptr,
       "tls: server certificate is not trusted: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cc = ClientFor(c.server_name, c.roots);
    // A null clock leaves the check at the real time.
    cc.clock = c.clock;
    auto r = HandshakePair(cc, ServerFor(*c.leaf));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.client.ok()) << r.client.error().message();
      EXPECT_TRUE(r.server.ok());
      continue;
    }
    ASSERT_FALSE(r.client.ok());
    EXPECT_EQ(r.client.error().message(), c.want_error);
    // The client gave up inside the handshake: the server never got a Finished, so no
    // application byte can have been sent.
    ASSERT_FALSE(r.server.ok());
    // The client's alert reaches the server, whose error names it as a remote error.
    EXPECT_NE(r.server.error().message().find("remote error"), std::string::npos)
        << r.server.error().message();
  }
}

// Without a pin the client trusts the system store, which OpenSSL lets the environment point
// elsewhere: with our CA as that store the same server passes.
TEST(TlsHandshakeTest, SystemRootsComeFromTheSystemStore) {
  char path[] = "/tmp/qv-tls-roots-XXXXXX";
  // The CA is written to a temporary file that SSL_CERT_FILE then names, and the client is given
  // no pin.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string& pem = Pki().pki.ca.cert_pem;
  ASSERT_EQ(write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
  close(fd);
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old != nullptr ? old : "";
  setenv("SSL_CERT_FILE", path, 1);
  // The environment is restored and the file removed before any assertion, so a failure cannot
  // carry them into later tests.
  auto r = HandshakePair(ClientFor(kHost, nullptr), ServerFor(Pki().pki.leaf));
  if (old != nullptr) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  unlink(path);
  ASSERT_TRUE(r.client.ok()) << r.client.error().message();
  EXPECT_EQ((*r.client)->State().group, "X25519MLKEM768");
}

TEST(TlsHandshakeTest, ServerNameIndication) {
  struct Case {
    std::string server_name;
    std::string want_sni;
  };
  for (const Case& c :
       {Case{kHost, kHost}, Case{"127.0.0.1", ""}, Case{"[::1]", ""}, Case{"::1", ""}}) {
    SCOPED_TRACE(c.server_name);
    auto r = HandshakePair(ClientFor(c.server_name, Pki().ca), ServerFor(Pki().pki.leaf));
    ASSERT_TRUE(r.client.ok()) << r.client.error().message();
    ASSERT_TRUE(r.server.ok());
    EXPECT_EQ((*r.server)->State().server_name, c.want_sni);
    EXPECT_EQ((*r.client)->State().server_name, c.want_sni);
  }
}

TEST(TlsHandshakeTest, KeyExchangeModes) {
  const std::string refused =
      "tls: handshake: remote error: handshake failure (the server may not support the key "
      "exchange X25519MLKEM768)";
  struct Case {
    const char* name;
    KeyExchange client;
    KeyExchange server;
    std::string want_group;  // empty: the handshake fails
    std::string want_error;
  };
  // Only a kHybridOnly client adds the X25519MLKEM768 hint to a handshake_failure alert, so a
  // classical client against a hybrid server gets the bare message. A kPlatformDefault client
  // agrees on X25519 with a classical server and on the hybrid group with a hybrid one.
  const Case cases[] = {
      {"hybrid both", KeyExchange::kHybridOnly, KeyExchange::kHybridOnly, "X25519MLKEM768", ""},
      {"hybrid client, classical server", KeyExchange::kHybridOnly, KeyExchange::kClassicalOnly, "",
       refused},
      {"classical client, hybrid server", KeyExchange::kClassicalOnly, KeyExchange::kHybridOnly, "",
       "tls: handshake: remote error: handshake failure"},
      {"default client, classical server", KeyExchange::kPlatformDefault,
       KeyExchange::kClassicalOnly, "X25519", ""},
      {"default client, hybrid server", KeyExchange::kPlatformDefault, KeyExchange::kHybridOnly,
       "X25519MLKEM768", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cc = ClientFor(kHost, Pki().ca);
    cc.key_exchange = c.client;
    auto r = HandshakePair(cc, ServerFor(Pki().pki.leaf, c.server));
    if (c.want_group.empty()) {
      ASSERT_FALSE(r.client.ok());
      EXPECT_EQ(r.client.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.client.ok()) << r.client.error().message();
    EXPECT_EQ((*r.client)->State().group, c.want_group);
    // Every mode that succeeds ends on TLS 1.3, including the default mode, which also allows 1.2.
    EXPECT_EQ((*r.client)->State().version, "TLSv1.3");
  }
}

TEST(TlsHandshakeTest, ApplicationProtocols) {
  struct Case {
    std::vector<std::string> client, server;
    std::string want;  // chosen protocol, or the error
    bool ok;
  };
  // The server's order decides: in the second case it picks http/1.1 although the client lists h2
  // first. If either list is empty, no protocol is chosen. Disjoint lists make the server refuse
  // with no_application_protocol.
  const Case cases[] = {
      {{"http/1.1"}, {"h2", "http/1.1"}, "http/1.1", true},
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "http/1.1", true},  // server preference
      {{}, {"http/1.1"}, "", true},
      {{"http/1.1"}, {}, "", true},
      {{"http/1.1"}, {"h2"}, "tls: handshake: remote error: no application protocol", false},
  };
  for (const Case& c : cases) {
    ClientConfig cc = ClientFor(kHost, Pki().ca);
    cc.alpn = c.client;
    ServerConfig sc = ServerFor(Pki().pki.leaf);
    sc.alpn = c.server;
    auto r = HandshakePair(cc, sc);
    if (!c.ok) {
      ASSERT_FALSE(r.client.ok());
      EXPECT_EQ(r.client.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(r.client.ok()) << r.client.error().message();
    EXPECT_EQ((*r.client)->State().alpn, c.want);
    EXPECT_EQ((*r.server)->State().alpn, c.want);
  }
  ClientConfig bad = ClientFor(kHost, Pki().ca);
  bad.alpn = {""};
  // An empty protocol name is refused while the context is built, before any connection.
  EXPECT_FALSE(NewClientContext(bad).ok());
}

TEST(TlsHandshakeTest, EchListIsReportedUnusable) {
  EXPECT_FALSE(EchSupported());
  ClientConfig cc = ClientFor(kHost, Pki().ca);
  // Only the fact that the list is non-empty matters here; Client never looks at its content.
  cc.ech_config_list = {0x00, 0x05, 0xfe, 0x0d, 0x00, 0x01, 0x00};
  auto r = HandshakePair(cc, ServerFor(Pki().pki.leaf));
  ASSERT_TRUE(r.client.ok()) << r.client.error().message();
  // The handshake still succeeds, but ECH is not accepted and the unsupported error is kept in the
  // state.
  EXPECT_FALSE((*r.client)->State().ech_accepted);
  EXPECT_TRUE((*r.client)->State().ech_error.Is(ErrEchUnsupported()));
  EXPECT_EQ((*r.client)->State().ech_error.message(),
            "tls: this TLS stack cannot use Encrypted Client Hello");
  // The real name still went out in the clear.
  EXPECT_EQ((*r.server)->State().server_name, kHost);
}

// A stream that lets a test rewrite the bytes passing through it.
class TamperConn final : public net::WrappedConn {
 public:
  using Fn = std::function<void(Bytes&)>;
  TamperConn(std::unique_ptr<net::Conn> inner, Fn on_write, Fn on_read)
      : WrappedConn(std::move(inner)),
        on_write_(std::move(on_write)),
        on_read_(std::move(on_read)) {}
  // Copies what arrived into b, lets the hook edit it in place, then copies it back over buf. The
  // hook must keep b's length, because n is returned unchanged.
  Result<size_t> Read(const Context& ctx, MutableByteView buf) override {
    QV_ASSIGN_OR_RETURN(size_t n, inner().Read(ctx, buf));
    Bytes b(buf.begin(), buf.begin() + n);
    if (on_read_) on_read_(b);
    std::copy(b.begin(), b.end(), buf.begin());
    return n;
  }
  // The inner connection gets the edited copy, never the caller's bytes.
  Error Write(const Context& ctx, ByteView data) override {
    Bytes b(data.begin(), data.end());
    if (on_write_) on_write_(b);
    return inner().Write(ctx, b);
  }

 private:
  Fn on_write_, on_read_;
};

// Overwrites the key share of group 0x11EC with the given length: the tail of the share when
// replacement is shorter than the share.
bool ReplaceKeyShare(Bytes& b, uint16_t share_len, ByteView replacement) {
  // The header sought is the group id followed by the big-endian share length. With share_len 1120
  // and a 32-byte replacement, share bytes 1088 to 1119 are overwritten. Returns false when the
  // header is absent from this chunk or the share does not fit in it.
  const uint8_t head[] = {0x11, 0xEC, static_cast<uint8_t>(share_len >> 8),
                          static_cast<uint8_t>(share_len)};
  auto it = std::search(b.begin(), b.end(), std::begin(head), std::end(head));
  if (it == b.end() || static_cast<size_t>(b.end() - it) < 4u + share_len) return false;
  auto share_end = it + 4 + share_len;
  std::copy(replacement.begin(), replacement.end(), share_end - replacement.size());
  return true;
}

// A client share whose ML-KEM key has coefficient 1 of t-hat equal to q = 3329.
Bytes BadEncapsulationKeyShare() {
  // Starts from a freshly generated client share and edits it so that HybridCheckClientShare must
  // reject it.
  auto key = HybridGenerateClientKey();
  EXPECT_TRUE(key.ok());
  Bytes share(key->share.begin(), key->share.end());
  // Coefficients are 12 bits, packed little-endian: coefficient 1 is the top nibble of byte 1
  // and all of byte 2.
  share[1] = static_cast<uint8_t>((share[1] & 0x0f) | ((3329 & 0x0f) << 4));
  share[2] = static_cast<uint8_t>(3329 >> 4);
  EXPECT_FALSE(HybridCheckClientShare(share).ok());
  return share;
}

TEST(TlsHandshakeTest, DefectiveKeySharesAbortTheHandshake) {
  auto bad_kem = BadEncapsulationKeyShare();
  struct Case {
    const char* name;
    bool tamper_client_hello;
    Bytes replacement;
    std::string want_client, want_server;
  };
  // The first two cases edit the ClientHello the client writes, with share_len 1216. The third
  // edits what the client reads from the server, with share_len 1120. The side that detects the
  // defect reports the key exchange failure, and the other side sees its alert.
  const Case cases[] = {
      {"encapsulation key fails the FIPS 203 check", true, bad_kem,
       "tls: handshake: remote error: illegal parameter",
       "tls: server handshake: key exchange failed: tls: X25519MLKEM768: client share: "
       "mlkem768: encapsulation key coefficient 1 is 3329, not below q"},
      {"all-zero X25519 result at the server", true, Bytes(32, 0),
       "tls: handshake: remote error: illegal parameter",
       "tls: server handshake: key exchange failed: tls: X25519MLKEM768: crypto: x25519: "
       "low-order point"},
      {"all-zero X25519 result at the client", false, Bytes(32, 0),
       "tls: handshake: key exchange failed: tls: X25519MLKEM768: crypto: x25519: low-order "
       "point",
       "tls: server handshake: remote error: internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = net::Pipe();
    bool replaced = false;
    auto tamper = [&](Bytes& bytes) {
      // replaced ensures only the first matching chunk is edited; later chunks pass untouched.
      if (!replaced) {
        replaced = ReplaceKeyShare(bytes, c.tamper_client_hello ? 1216 : 1120, c.replacement);
      }
    };
    std::unique_ptr<net::Conn> client_raw = std::make_unique<TamperConn>(
        std::move(a), c.tamper_client_hello ? TamperConn::Fn(tamper) : nullptr,
        c.tamper_client_hello ? nullptr : TamperConn::Fn(tamper));
    auto sctx = NewServerContext(ServerFor(Pki().pki.leaf));
    ASSERT_TRUE(sctx.ok());
    auto ctx = WithTimeout(Background(), 10s);
    Result<std::unique_ptr<TlsConn>> server = Error::New("not run");
    std::thread st(
        [&, raw = std::move(b)]() mutable { server = Server(ctx.ctx, std::move(raw), **sctx); });
    auto client = Client(ctx.ctx, std::move(client_raw), ClientFor(kHost, Pki().ca));
    // Once the client has returned, canceling ends the server's handshake if it is still waiting.
    ctx.cancel();
    st.join();
    // Confirms the tamper really happened, so the errors come from the edited share.
    EXPECT_TRUE(replaced);
    ASSERT_FALSE(client.ok());
    EXPECT_FALSE(server.ok());
    EXPECT_EQ(client.error().message(), c.want_client);
    EXPECT_EQ(server.error().message(), c.want_server);
  }
}

TEST(TlsHandshakeTest, StreamEndsDuringHandshake) {
  auto [a, b] = net::Pipe();
  // The server reads one chunk and then closes, so the client's handshake meets the closed pipe
  // partway through.
  std::thread server([raw = std::move(b)]() mutable {
    Bytes hello(4096);
    (void)raw->Read(Background(), hello);  // the ClientHello, then hang up
    (void)raw->Close();
  });
  auto r = Client(Background(), std::move(a), ClientFor(kHost, Pki().ca));
  server.join();
  ASSERT_FALSE(r.ok());
  // The end of the stream, or a write into the closed pipe, depending on who is faster.
  EXPECT_EQ(r.error().message().rfind(
                "tls: handshake: the server closed the connection before the handshake "
                "completed: ",
                0),
            0u)
      << r.error().message();
}

TEST(TlsHandshakeTest, HandshakeEndsWithTheContext) {
  auto [a, b] = net::Pipe();
  // The thread borrows b by pointer; b stays alive in this scope until after the join.
  std::thread server([raw = b.get()] {
    Bytes hello(4096);
    (void)raw->Read(Background(), hello);  // and never answer
  });
  auto ctx = WithTimeout(Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Client(ctx.ctx, std::move(a), ClientFor(kHost, Pki().ca));
  // The 100 ms deadline must end the handshake well within the 5 s bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  server.join();
  ASSERT_FALSE(r.ok());
  // The failure must be the deadline, not a closed stream.
  EXPECT_TRUE(r.error().IsDeadline()) << r.error().message();
}

TEST(TrustAnchorsTest, ParsesCertificatesOnly) {
  const std::string ca = Pki().pki.ca.cert_pem;
  const std::string leaf = Pki().pki.leaf.cert_pem;
  struct Case {
    const char* name;
    std::string pem;
    size_t want;  // 0: an error
    std::string want_error;
  };
  // Replacing a character in the middle of the base64 breaks the block, which ends the PEM scan.
  // With no certificate found, the error is "no certificate" rather than a parse error.
  std::string damaged = leaf;
  damaged[damaged.size() / 2] = '*';
  // Key blocks are skipped and text outside blocks is ignored, so only the certificates count.
  const Case cases[] = {
      {"one", leaf, 1, ""},
      {"two, with a key between", leaf + Pki().pki.leaf.key_pem + ca, 2, ""},
      {"text around", "pinned:\n" + ca + "end\n", 1, ""},
      {"empty", "", 0, "tls: no certificate in PEM"},
      {"not PEM", "hello", 0, "tls: no certificate in PEM"},
      {"a key only", Pki().pki.leaf.key_pem, 0, "tls: no certificate in PEM"},
      {"damaged base64", damaged, 0, "tls: no certificate in PEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTrustAnchors(c.pem);
    if (c.want == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)->size(), c.want);
    }
  }
}

// A connected client and server over TCP loopback.
struct TcpPair {
  std::unique_ptr<TlsConn> client;
  std::unique_ptr<TlsConn> server;
};

TcpPair ConnectTcp() {
  TcpPair p;
  // Port 0 lets the system pick a free port, which is read back through Addr().
  auto listener = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(listener.ok());
  auto sctx = NewServerContext(ServerFor(Pki().pki.leaf));
  EXPECT_TRUE(sctx.ok());
  // The server thread accepts one connection and fills p.server, so the join must come before
  // returning p. A failed step on either side leaves that member null, which each caller checks.
  std::thread server([&] {
    auto raw = (*listener)->Accept(Background());
    ASSERT_TRUE(raw.ok());
    auto s = Server(Background(), std::move(*raw), **sctx);
    ASSERT_TRUE(s.ok()) << s.error().message();
    p.server = std::move(*s);
  });
  auto raw = net::DialTCP(Background(), (*listener)->Addr());
  EXPECT_TRUE(raw.ok());
  auto c = Client(Background(), std::move(*raw), ClientFor(kHost, Pki().ca));
  EXPECT_TRUE(c.ok()) << c.error().message();
  server.join();
  if (c.ok()) p.client = std::move(*c);
  return p;
}

// The byte at offset i of a direction's test stream.
uint8_t StreamByte(uint64_t i, uint8_t salt) { return static_cast<uint8_t>((i * 131 + salt) >> 3); }

// Writes the stream for duration in writes of varying size, then half-closes. A failure
// closes the connection so the other threads of the test end too.
void WriteStream(TlsConn& c, uint8_t salt, Duration duration, uint64_t* sent) {
  auto end = std::chrono::steady_clock::now() + duration;
  uint64_t off = 0;
  size_t size = 1;
  Bytes buf;
  Error err;
  while (err.ok() && std::chrono::steady_clock::now() < end) {
    // Sizes run 8, 57, 400, 2801, 19608, 17257 and onward, always between 1 and 40000.
    size = size * 7 % 40000 + 1;
    buf.resize(size);
    for (size_t i = 0; i < size; ++i) buf[i] = StreamByte(off + i, salt);
    err = c.Write(Background(), buf);
    // off advances only past writes that succeeded, so it is the count the peer should read.
    if (err.ok()) off += size;
  }
  // The half-close lets the peer's ReadStream see the end of the stream and stop.
  if (err.ok()) err = c.CloseWrite();
  if (!err.ok()) {
    ADD_FAILURE() << "write: " << err.message();
    (void)c.Close();
  }
  *sent = off;
}

// Reads until the end of the stream, checking every byte.
void ReadStream(TlsConn& c, uint8_t salt, uint64_t* received) {
  Bytes buf(32768);
  uint64_t off = 0;
  for (;;) {
    auto n = c.Read(Background(), buf);
    if (!n.ok()) {
      // The end of the stream is the normal way out. Any other error fails the test and closes the
      // connection.
      if (!n.error().Is(Error::Eof())) {
        ADD_FAILURE() << "read: " << n.error().message();
        (void)c.Close();
      }
      break;
    }
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != StreamByte(off + i, salt)) {
        ADD_FAILURE() << "stream corrupt at offset " << off + i;
        (void)c.Close();
        *received = off;
        return;
      }
    }
    off += *n;
  }
  *received = off;
}

TEST(TlsConnTest, ConcurrentReadAndWriteInBothDirections) {
  // Each side writes its own salted stream for two seconds while reading the other side's, on four
  // threads over one TLS connection.
  TcpPair p = ConnectTcp();
  ASSERT_TRUE(p.client && p.server);
  uint64_t c_sent = 0, s_sent = 0, c_got = 0, s_got = 0;
  constexpr Duration kRun = 2s;
  std::thread t1([&] { WriteStream(*p.client, 1, kRun, &c_sent); });
  std::thread t2([&] { ReadStream(*p.client, 2, &c_got); });
  std::thread t3([&] { WriteStream(*p.server, 2, kRun, &s_sent); });
  std::thread t4([&] { ReadStream(*p.server, 1, &s_got); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_GT(c_sent, 0u);
  // Every byte written must arrive, so each reader's count matches the other side's writer.
  EXPECT_EQ(s_got, c_sent);
  EXPECT_EQ(c_got, s_sent);
}

TEST(TlsConnTest, CloseWakesBlockedReaderAndWriter) {
  TcpPair p = ConnectTcp();
  ASSERT_TRUE(p.client && p.server);
  // The server never reads, so a large write blocks once the socket buffers are full.
  std::promise<Error> write_done, read_done;
  std::thread writer([&] {
    // 64 MiB of 0x5a, far more than the socket buffers hold while the server does not read.
    Bytes big(64 << 20, 0x5a);
    write_done.set_value(p.client->Write(Background(), big));
  });
  std::thread reader([&] {
    Bytes buf(1024);
    auto n = p.client->Read(Background(), buf);
    read_done.set_value(n.ok() ? Error::New("read returned data") : n.error());
  });
  auto wf = write_done.get_future();
  auto rf = read_done.get_future();
  // After 300 ms the write must still be blocked and the read still waiting.
  EXPECT_EQ(wf.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(rf.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(p.client->Close().ok());
  ASSERT_EQ(wf.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(rf.wait_for(5s), std::future_status::ready);
  // Close ends both blocked calls with a closed error instead of leaving them waiting.
  EXPECT_TRUE(wf.get().IsClosed());
  EXPECT_TRUE(rf.get().IsClosed());
  writer.join();
  reader.join();
  EXPECT_TRUE(p.client->Close().ok());  // twice is harmless
  Bytes buf(1);
  // Reads after Close keep failing as closed.
  EXPECT_TRUE(p.client->Read(Background(), buf).error().IsClosed());
}

TEST(TlsConnTest, HalfCloseAndEndOfStream) {
  TcpPair p = ConnectTcp();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Write(Background(), AsBytes("last words")).ok());
  ASSERT_TRUE(p.client->CloseWrite().ok());
  Bytes got(10);
  ASSERT_TRUE(net::ReadFull(*p.server, Background(), got).ok());
  EXPECT_EQ(AsText(got), "last words");
  Bytes one(1);
  // After the client's CloseWrite, the server reads the end of the stream.
  EXPECT_TRUE(p.server->Read(Background(), one).error().Is(Error::Eof()));
  // The other direction still works after the client's close_notify.
  ASSERT_TRUE(p.server->Write(Background(), AsBytes("reply")).ok());
  Bytes reply(5);
  ASSERT_TRUE(net::ReadFull(*p.client, Background(), reply).ok());
  EXPECT_EQ(AsText(reply), "reply");
  // A Close sends close_notify, which the peer reads as the end of the stream.
  ASSERT_TRUE(p.server->Close().ok());
  EXPECT_TRUE(p.client->Read(Background(), one).error().Is(Error::Eof()));
}

// Counts the bytes written through it.
class CountingConn final : public net::WrappedConn {
 public:
  CountingConn(std::unique_ptr<net::Conn> inner, std::atomic<size_t>* written)
      : WrappedConn(std::move(inner)), written_(written) {}
  Result<size_t> Read(const Context& ctx, MutableByteView buf) override {
    return inner().Read(ctx, buf);
  }
  // Counts every byte handed to the inner connection, handshake and KeyUpdate records included,
  // before passing it on.
  Error Write(const Context& ctx, ByteView data) override {
    *written_ += data.size();
    return inner().Write(ctx, data);
  }

 private:
  std::atomic<size_t>* written_;
};

TEST(TlsConnTest, KeyUpdateInBothDirections) {
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto sctx = NewServerContext(ServerFor(Pki().pki.leaf));
  ASSERT_TRUE(sctx.ok());
  std::unique_ptr<TlsConn> server;
  std::thread st([&] {
    auto raw = (*listener)->Accept(Background());
    ASSERT_TRUE(raw.ok());
    auto s = Server(Background(), std::move(*raw), **sctx);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  });
  std::atomic<size_t> client_wrote{0};
  auto raw = net::DialTCP(Background(), (*listener)->Addr());
  ASSERT_TRUE(raw.ok());
  // The counter wraps the raw TCP connection, so it sees the encrypted records.
  auto client = Client(Background(), std::make_unique<CountingConn>(std::move(*raw), &client_wrote),
                       ClientFor(kHost, Pki().ca));
  st.join();
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(server);

  ASSERT_TRUE(server->UpdateKeys().ok());
  ASSERT_TRUE(server->Write(Background(), AsBytes("after update")).ok());
  Bytes got(12);
  // The server's KeyUpdate comes before this record, so the client meets it while reading.
  ASSERT_TRUE(net::ReadFull(**client, Background(), got).ok());
  EXPECT_EQ(AsText(got), "after update");
  // The client answers the request with its own KeyUpdate ahead of its next record; a later
  // record of the same size goes alone (header 5, type 1, tag 16).
  constexpr size_t kRecordOverhead = 5 + 1 + 16;
  size_t before = client_wrote;
  ASSERT_TRUE((*client)->Write(Background(), AsBytes("client too")).ok());
  // More than 32 bytes means the client's own KeyUpdate went out with this write.
  EXPECT_GT(client_wrote - before, 10 + kRecordOverhead);
  before = client_wrote;
  ASSERT_TRUE((*client)->Write(Background(), AsBytes("client two")).ok());
  EXPECT_EQ(client_wrote - before, 10 + kRecordOverhead);
  // Both directions run on the new keys.
  Bytes back(20);
  ASSERT_TRUE(net::ReadFull(*server, Background(), back).ok());
  EXPECT_EQ(AsText(back), "client tooclient two");
  // Now the client starts the update, and the server must still read what follows.
  ASSERT_TRUE((*client)->UpdateKeys().ok());
  ASSERT_TRUE((*client)->Write(Background(), AsBytes("x")).ok());
  Bytes one(1);
  ASSERT_TRUE(net::ReadFull(*server, Background(), one).ok());
  EXPECT_EQ(one[0], 'x');
}

TEST(TlsConnTest, ReadDeadline) {
  TcpPair p = ConnectTcp();
  ASSERT_TRUE(p.client && p.server);
  // Nothing is sent, so the read can only end when the 50 ms deadline passes.
  ASSERT_TRUE(p.client->SetReadDeadline(RealClock().Now() + 50ms).ok());
  Bytes buf(1);
  auto r = p.client->Read(Background(), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsDeadline()) << r.error().message();
  // Clearing the deadline makes the connection usable again.
  ASSERT_TRUE(p.client->SetReadDeadline(net::kNoDeadline).ok());
  ASSERT_TRUE(p.server->Write(Background(), AsBytes("x")).ok());
  ASSERT_TRUE(p.client->Read(Background(), buf).ok());
  EXPECT_EQ(buf[0], 'x');
}

TEST(TlsTestServerTest, ServesHandshakesAndRecordsFailures) {
  // The handler echoes one 5-byte message back.
  auto server = testing::TestServer::Start(ServerFor(Pki().pki.leaf), [](TlsConn& c) {
    Bytes buf(5);
    if (net::ReadFull(c, Background(), buf).ok()) (void)c.Write(Background(), buf);
  });
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto raw = net::DialTCP(Background(), (*server)->Addr());
  ASSERT_TRUE(raw.ok());
  auto c = Client(Background(), std::move(*raw), ClientFor(kHost, Pki().ca));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->Write(Background(), AsBytes("hello")).ok());
  Bytes got(5);
  ASSERT_TRUE(net::ReadFull(**c, Background(), got).ok());
  EXPECT_EQ(AsText(got), "hello");

  ClientConfig classical = ClientFor(kHost, Pki().ca);
  classical.key_exchange = KeyExchange::kClassicalOnly;
  auto raw2 = net::DialTCP(Background(), (*server)->Addr());
  ASSERT_TRUE(raw2.ok());
  // The server is hybrid only, so a classical client is refused.
  EXPECT_FALSE(Client(Background(), std::move(*raw2), classical).ok());
  // The server records the failure on its own thread. Up to 500 polls of 10 ms, 5 s in all, wait
  // for it to appear.
  for (int i = 0; i < 500 && (*server)->HandshakeErrors().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((*server)->HandshakeErrors().size(), 1u);
}

}  // namespace
}  // namespace qv::tls
