// Our client against independent TLS stacks on loopback: Bun (BoringSSL, which implements
// X25519MLKEM768 on its own) and the system's openssl s_server (classical groups only); and our
// server against Bun's client.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/mutex.h"
#include "platform/net/tcp.h"
#include "platform/proc/command.h"
#include "platform/tls/testing/certs.h"
#include "platform/tls/testing/server.h"
#include "platform/tls/tls.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::tls {
namespace {

// The name the test PKI puts in the leaf, and the name both our client (through Config) and Bun's
// client ask the server for.
constexpr const char* kPeerHost = "peer.test";
// How long a peer may take to start listening.
constexpr Duration kStartLimit = 20s;

// Each test gets its own temp dir holding PEM files of a freshly made PKI, and at most one peer
// process in peer_; starting another peer replaces the previous one.
class InteropTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto pki = testing::MakeTestPki(RealClock(), {kPeerHost}, {"127.0.0.1"});
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = *pki;
    // chain.pem (leaf, then CA) is what Bun's server presents, leaf.pem is what s_server presents,
    // and ca.pem is the root that Bun's client trusts.
    dir_.WriteFile("chain.pem", pki_.leaf.cert_pem + pki_.ca.cert_pem);
    dir_.WriteFile("leaf.pem", pki_.leaf.cert_pem);
    dir_.WriteFile("key.pem", pki_.leaf.key_pem);
    dir_.WriteFile("ca.pem", pki_.ca.cert_pem);
  }
  // Drops the peer of the finished test before the temp dir and its files go away.
  void TearDown() override { peer_.reset(); }

  // Starts the Bun echo server limited to groups; returns its "127.0.0.1:port".
  std::string StartBun(const std::string& groups) { return StartBunWith(groups, ""); }

  // Returns "" when Bun is missing and records a non-fatal failure, so the test fails instead of
  // being skipped; every caller checks for "".
  std::string Bun() {
    std::string bun = testsupport::BunPath();
    EXPECT_FALSE(bun.empty()) << "Bun is not installed; run scripts/bootstrap "
                                 "(npm ci --prefix test/peers)";
    return bun;
  }

  // Bun writes its listening address into port_file once it is ready. The file name carries
  // groups, so peers started with different groups in one test use different files.
  std::string StartBunWith(const std::string& groups, const std::string& alpn) {
    std::string bun = Bun();
    if (bun.empty()) return "";
    std::string port_file = dir_.File("port-" + groups);
    proc::Command cmd;
    cmd.path = bun;
    cmd.args = {testsupport::SourceDir() + "/test/peers/tls_server.js", dir_.File("chain.pem"),
                dir_.File("key.pem"), groups, port_file};
    // alpn is a comma list such as "h2,http/1.1", passed as an extra argument only when non-empty.
    if (!alpn.empty()) cmd.args.push_back(alpn);
    peer_ = std::make_unique<testsupport::PeerProcess>(cmd);
    // An empty address means the port file did not appear within kStartLimit; the peer's output
    // goes into the failure message.
    std::string addr = peer_->WaitForPortFile(port_file, kStartLimit);
    if (addr.empty()) ADD_FAILURE() << "Bun did not start: " << peer_->Output();
    return addr;
  }

  // Starts openssl s_server limited to groups; returns its address once it accepts.
  std::string StartOpenSsl(const std::string& groups) {
    return StartOpenSslVersion(groups, "-tls1_3");
  }

  std::string StartOpenSslTls12(const std::string& groups) {
    return StartOpenSslVersion(groups, "-tls1_2");
  }

  std::string StartOpenSslVersion(const std::string& groups, const std::string& version) {
    auto probe = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(probe.ok());
    if (!probe.ok()) return "";
    std::string addr = (*probe)->Addr();
    (void)(*probe)->Close();
    proc::Command cmd;
    cmd.path = "/usr/bin/openssl";
    cmd.args = {
        "s_server", "-accept", addr,   "-cert", dir_.File("leaf.pem"), "-key", dir_.File("key.pem"),
        version,    "-groups", groups, "-quiet"};
    peer_ = std::make_unique<testsupport::PeerProcess>(cmd);
    Time limit = RealClock().Now() + kStartLimit;
    // Polls with a TCP dial, each bounded by 1 s, every 20 ms until one connects, the peer exits
    // or kStartLimit passes. A successful probe connection is closed at once.
    while (RealClock().Now() < limit && !peer_->Exited()) {
      auto ctx = WithTimeout(Background(), 1s);
      if (auto c = net::DialTCP(ctx.ctx, addr); c.ok()) {
        (void)(*c)->Close();
        return addr;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "openssl s_server did not start: " << peer_->Output();
    return "";
  }

  // The dial and the TLS handshake share a single 10 s deadline.
  Result<std::unique_ptr<TlsConn>> Connect(const std::string& addr, ClientConfig config) {
    auto ctx = WithTimeout(Background(), 10s);
    QV_ASSIGN_OR_RETURN(auto raw, net::DialTCP(ctx.ctx, addr));
    return Client(ctx.ctx, std::move(raw), config);
  }

  // Runs Bun's TLS client against addr offering only groups, sending bytes to be echoed.
  Result<proc::Output> RunBunClient(const std::string& addr, const std::string& groups,
                                    size_t bytes) {
    std::string bun = Bun();
    if (bun.empty()) return Error::New("no Bun");
    // With check_exit off, a failing client comes back as an ok Output carrying its exit code,
    // which lets the refusal test expect exit_code 1.
    return proc::Run(
        Background(),
        proc::Command{.path = bun,
                      .args = {testsupport::SourceDir() + "/test/peers/tls_client.js", addr,
                               kPeerHost, dir_.File("ca.pem"), groups, std::to_string(bytes)},
                      .timeout = 30s,
                      .check_exit = false});
  }

  // Trusts only pem: a CA certificate, or a leaf, which then acts as a pin. key_exchange keeps
  // ClientConfig's default, which the refusal tests expect to demand X25519MLKEM768.
  ClientConfig Config(std::string pem) {
    ClientConfig c;
    c.server_name = kPeerHost;
    auto roots = ParseTrustAnchors(pem);
    EXPECT_TRUE(roots.ok());
    if (roots.ok()) c.roots = *roots;
    return c;
  }

  testsupport::TempDir dir_{"qv-tls-interop"};
  testing::TestPki pki_;
  std::unique_ptr<testsupport::PeerProcess> peer_;
};

// Reads the greeting, then sends a payload of several records and reads the echo.
void ExchangeWithEcho(TlsConn& conn) {
  // The first bytes Bun's echo server sends on a new connection.
  const std::string greeting = "hello from bun\n";
  Bytes got(greeting.size());
  ASSERT_TRUE(net::ReadFull(conn, Background(), got).ok());
  EXPECT_EQ(AsText(got), greeting);

  // 100000 bytes spans about seven TLS records of at most 16384 bytes. The pattern repeats every
  // 251 bytes, so a chunk that is lost or misplaced at a power-of-two boundary changes the
  // content.
  Bytes payload(100000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  Bytes echo(payload.size());
  // The write runs on its own thread while this thread drains the echo; writing everything before
  // reading could block once the echoed data backs up.
  std::thread writer([&] { EXPECT_TRUE(conn.Write(Background(), payload).ok()); });
  Error read = net::ReadFull(conn, Background(), echo);
  writer.join();
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(echo, payload);
}

TEST_F(InteropTest, BunHybridServerAcceptsOurClient) {
  std::string addr = StartBun("X25519MLKEM768");
  ASSERT_FALSE(addr.empty());
  auto conn = Connect(addr, Config(pki_.ca.cert_pem));
  ASSERT_TRUE(conn.ok()) << conn.error().message() << "\n" << peer_->Output();
  EXPECT_EQ((*conn)->State().version, "TLSv1.3");
  EXPECT_EQ((*conn)->State().group, "X25519MLKEM768");
  ExchangeWithEcho(**conn);
  EXPECT_TRUE((*conn)->Close().ok());
}

TEST_F(InteropTest, BunHybridServerWithPins) {
  std::string addr = StartBun("X25519MLKEM768");
  ASSERT_FALSE(addr.empty());
  // The leaf alone is a pin although a CA signed it.
  auto pinned = Connect(addr, Config(pki_.leaf.cert_pem));
  ASSERT_TRUE(pinned.ok()) << pinned.error().message();
  ExchangeWithEcho(**pinned);

  // An unrelated PKI gives a leaf for the same name that the server never presents, so pinning it
  // must fail.
  auto other = testing::MakeTestPki(RealClock(), {kPeerHost}, {});
  ASSERT_TRUE(other.ok());
  auto wrong = Connect(addr, Config(other->leaf.cert_pem));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "tls: server certificate does not match the pinned certificate");

  ClientConfig by_ip = Config(pki_.ca.cert_pem);
  by_ip.server_name = "127.0.0.1";  // no SNI; the certificate's IP entry is checked
  auto ip = Connect(addr, by_ip);
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  // No SNI was sent for an IP address, so the negotiated server name is empty.
  EXPECT_EQ((*ip)->State().server_name, "");
  ExchangeWithEcho(**ip);
}

// The coordinator link offers "http/1.1" only.
TEST_F(InteropTest, BunSelectsOurApplicationProtocol) {
  // Bun prefers h2 but also accepts http/1.1, so the result shows our client's offer deciding the
  // protocol.
  std::string addr = StartBunWith("X25519MLKEM768", "h2,http/1.1");
  ASSERT_FALSE(addr.empty());
  ClientConfig config = Config(pki_.ca.cert_pem);
  config.alpn = {"http/1.1"};
  auto conn = Connect(addr, config);
  ASSERT_TRUE(conn.ok()) << conn.error().message() << "\n" << peer_->Output();
  EXPECT_EQ((*conn)->State().alpn, "http/1.1");
  // Bun's greeting names the protocol it selected.
  const std::string greeting = "hello from bun over http/1.1\n";
  Bytes got(greeting.size());
  ASSERT_TRUE(net::ReadFull(**conn, Background(), got).ok());
  EXPECT_EQ(AsText(got), greeting);
}

// Each case starts one classical server and checks two things: our default client fails with
// want_error in its message, and a kPlatformDefault client to the same server succeeds with the
// server's group and want_version.
TEST_F(InteropTest, ClassicalServersAreRefused) {
  struct Case {
    const char* name;
    // A pointer to a fixture member, so each case can pick StartBun, StartOpenSsl or
    // StartOpenSslTls12.
    std::string (InteropTest::*start)(const std::string&);
    std::string groups;
    std::string want_error;    // part of our client's error
    std::string want_version;  // what the default settings then negotiate
  };
  // For the TLS 1.2-only server the refusal is the peer's protocol_version alert rather than a
  // group mismatch, and kPlatformDefault then settles on TLSv1.2.
  const Case cases[] = {
      {"bun X25519", &InteropTest::StartBun, "X25519", "X25519MLKEM768", "TLSv1.3"},
      {"openssl s_server X25519", &InteropTest::StartOpenSsl, "X25519", "X25519MLKEM768",
       "TLSv1.3"},
      {"openssl s_server P-256", &InteropTest::StartOpenSsl, "P-256", "X25519MLKEM768", "TLSv1.3"},
      {"openssl s_server TLS 1.2 only", &InteropTest::StartOpenSslTls12, "X25519",
       "remote error: protocol version", "TLSv1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the chosen start member on this fixture.
    std::string addr = (this->*c.start)(c.groups);
    ASSERT_FALSE(addr.empty());
    auto refused = Connect(addr, Config(pki_.ca.cert_pem));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find(c.want_error), std::string::npos)
        << refused.error().message();
    // The same server takes the same stack with a classical group, so the refusal above is
    // the key exchange and nothing else.
    ClientConfig classical = Config(pki_.ca.cert_pem);
    classical.key_exchange = KeyExchange::kPlatformDefault;
    auto ok = Connect(addr, classical);
    ASSERT_TRUE(ok.ok()) << ok.error().message() << "\n" << peer_->Output();
    EXPECT_EQ((*ok)->State().group, c.groups);
    EXPECT_EQ((*ok)->State().version, c.want_version);
    // Releases this case's server before the next case starts its own.
    peer_.reset();
  }
}

// Our server, which takes the hybrid group only, against Bun's client offering one group.
TEST_F(InteropTest, BunClientAgainstOurHybridServer) {
  // The handler may run on a thread other than the test's, so served is guarded by mu.
  qv::Mutex mu;
  std::vector<ConnectionState> served;
  ServerConfig config;
  config.cert_chain_pem = pki_.leaf.cert_pem + pki_.ca.cert_pem;
  config.key_pem = pki_.leaf.key_pem;
  // The handler records the negotiated state, sends a greeting, then echoes every read back until
  // a read or a write fails.
  auto server = testing::TestServer::Start(config, [&](TlsConn& conn) {
    {
      qv::MutexLock lock(mu);
      served.push_back(conn.State());
    }
    if (!conn.Write(Background(), AsBytes("hello from qv\n")).ok()) return;
    // 16384 bytes is the largest TLS record payload.
    Bytes buf(16384);
    for (;;) {
      auto n = conn.Read(Background(), buf);
      if (!n.ok() || !conn.Write(Background(), ByteView(buf.data(), *n)).ok()) return;
    }
  });
  ASSERT_TRUE(server.ok()) << server.error().message();

  // 100 kB spans many records in both directions.
  auto hybrid = RunBunClient((*server)->Addr(), "X25519MLKEM768", 100000);
  ASSERT_TRUE(hybrid.ok()) << hybrid.error().message();
  EXPECT_EQ(hybrid->exit_code, 0) << hybrid->output;
  // The line Bun's client script prints when the greeting and the full echo arrived.
  EXPECT_EQ(hybrid->output, "greeting=hello from qv protocol=TLSv1.3 echoed=100000\n");
  {
    qv::MutexLock lock(mu);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].version, "TLSv1.3");
    EXPECT_EQ(served[0].group, "X25519MLKEM768");
    EXPECT_EQ(served[0].server_name, kPeerHost);
  }
  // The hybrid connection must leave no handshake error on the server.
  EXPECT_TRUE((*server)->HandshakeErrors().empty());

  // A client without the hybrid group is refused during the handshake.
  for (const char* groups : {"X25519", "P-256"}) {
    SCOPED_TRACE(groups);
    auto classical = RunBunClient((*server)->Addr(), groups, 10);
    ASSERT_TRUE(classical.ok()) << classical.error().message();
    EXPECT_EQ(classical->exit_code, 1) << classical->output;
    // rfind with position 0 checks that the output starts with "error: ".
    EXPECT_EQ(classical->output.rfind("error: ", 0), 0u) << classical->output;
  }
  // The server records handshake errors on its own schedule, so this waits up to 5 s (500 × 10 ms)
  // for both refusals to show up.
  for (int i = 0; i < 500 && (*server)->HandshakeErrors().size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ((*server)->HandshakeErrors().size(), 2u);
  qv::MutexLock lock(mu);
  // Neither refused client reached the handler.
  EXPECT_EQ(served.size(), 1u);
}

}  // namespace
}  // namespace qv::tls
