// wscamo against the `ws` package (Node.js), and wss against a `ws` server behind Bun's TLS,
// which speaks X25519MLKEM768.
#include <gtest/gtest.h>

#include "internal/transport/wscamo.h"
#include "internal/transport/wss.h"
#include "platform/net/tcp.h"
#include "platform/tls/testing/certs.h"
#include "test/support/peer_process.h"
#include "test/support/read_n.h"
#include "test/support/temp_dir.h"

namespace qv::transport {
namespace {

using testsupport::PeerProcess;
using testsupport::ReadN;

class WsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ must exist, because Start writes the peer's port file into it.
    ASSERT_TRUE(dir_.ok());
    // scripts/bootstrap installs every peer, so a missing one is a failure, not a skip.
    ASSERT_EQ(access((testsupport::SourceDir() + "/test/peers/node_modules/ws").c_str(), R_OK), 0)
        << "the ws package is not installed; run scripts/bootstrap (npm ci --prefix test/peers)";
  }

  // Starts ws_server.js with runtime; returns "127.0.0.1:port" or "".
  std::string Start(const std::string& runtime, std::vector<std::string> tls_args = {}) {
    // Argument order for the script: its path, the port-file path, then any TLS arguments.
    std::vector<std::string> args = {testsupport::SourceDir() + "/test/peers/ws_server.js",
                                     dir_.File("port")};
    args.insert(args.end(), tls_args.begin(), tls_args.end());
    // The fixture holds peer_, so the process lives for the rest of the test.
    peer_ = std::make_unique<PeerProcess>(proc::Command{.path = runtime, .args = args});
    std::string addr = peer_->WaitForPortFile(dir_.File("port"));
    EXPECT_FALSE(addr.empty()) << "ws server did not start: " << peer_->Output();
    return addr;
  }

  std::unique_ptr<net::Conn> Dial(const std::string& addr) {
    auto c = net::DialTCP(Background(), addr);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Every behaviour of one connection, the same for ws and wss.
  void Exercise(net::Conn& c) {
    // The sizes straddle WebSocket's length encodings: 125 is the largest 7-bit length, 126 and
    // 65535 fit the 16-bit form, and 65536 and 200000 need the 64-bit form. The fill letter
    // changes with size, so a reply left over from another round would not match.
    for (size_t size : {1, 125, 126, 65535, 65536, 200000}) {
      std::string data(size, static_cast<char>('a' + size % 26));
      ASSERT_TRUE(c.Write(Background(), AsBytes(data)).ok()) << size;
      EXPECT_EQ(ReadN(c, size), data) << size;
    }
    ASSERT_TRUE(c.Write(Background(), AsBytes("cmd:frag")).ok());
    // However the peer frames its answer to cmd:frag, the client must deliver these six bytes in
    // order.
    EXPECT_EQ(ReadN(c, 6), "abcdef");
    ASSERT_TRUE(c.Write(Background(), AsBytes("cmd:ping")).ok());
    EXPECT_EQ(ReadN(c, 24), "pong seen: are you there");
    ASSERT_TRUE(c.Write(Background(), AsBytes("cmd:close")).ok());
    Bytes buf(16);
    // After cmd:close, the stream must end with EOF rather than some other error.
    auto end = c.Read(Background(), buf);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().IsEof()) << end.error().message();
  }

  testsupport::TempDir dir_{"qv-ws-interop"};
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(WsInterop, WsCamoAgainstTheWsPackage) {
  std::string node = testsupport::SystemTool("node");
  ASSERT_FALSE(node.empty()) << "Node.js is not installed; run scripts/bootstrap";
  std::string addr = Start(node);
  ASSERT_FALSE(addr.empty());
  auto c = NewWSCamoClient("peer.test")->Client(Background(), Dial(addr));
  ASSERT_TRUE(c.ok()) << c.error().message();
  Exercise(**c);

  // This is a second connection, because cmd:close ended the first.
  auto big = NewWSCamoClient("peer.test")->Client(Background(), Dial(addr));
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE((*big)->Write(Background(), AsBytes("cmd:big")).ok());
  Bytes buf(16);
  auto r = (*big)->Read(Background(), buf);
  ASSERT_FALSE(r.ok());
  // The peer answers cmd:big with a frame larger than the client accepts, so the first Read fails
  // with the size error.
  EXPECT_EQ(r.error().message(), "wscamo: frame exceeds maximum size");
}

TEST_F(WsInterop, WssBehindBunTls) {
  std::string bun = testsupport::BunPath();
  ASSERT_FALSE(bun.empty()) << "Bun is not installed; run scripts/bootstrap "
                               "(npm ci --prefix test/peers)";
  // The test PKI holds a CA and a leaf for peer.test, the name the client verifies.
  auto pki = tls::testing::MakeTestPki(RealClock(), {"peer.test"}, {});
  ASSERT_TRUE(pki.ok());
  // Bun serves the leaf followed by the CA as its chain, and the last argument names the hybrid
  // group it should use.
  dir_.WriteFile("chain.pem", pki->leaf.cert_pem + pki->ca.cert_pem);
  dir_.WriteFile("key.pem", pki->leaf.key_pem);
  std::string addr = Start(bun, {dir_.File("chain.pem"), dir_.File("key.pem"), "X25519MLKEM768"});
  ASSERT_FALSE(addr.empty());
  auto roots = tls::ParseTrustAnchors(pki->ca.cert_pem);
  ASSERT_TRUE(roots.ok());
  // No resolver is reachable in tests: the lookup fails at once and TLS goes ahead without ECH.
  auto closed = std::move(*net::ListenTCP("127.0.0.1:0"));
  std::string nowhere = "http://" + closed->Addr();
  (void)closed->Close();
  WSSCamo wss("peer.test", log::Logger::Discard(), {nowhere, http::TCPDialer()});
  // Trusting the test CA lets the peer's leaf verify.
  wss.SetRoots(*roots);
  auto c = wss.Client(Background(), Dial(addr));
  ASSERT_TRUE(c.ok()) << c.error().message();
  Exercise(**c);
}

}  // namespace
}  // namespace qv::transport
