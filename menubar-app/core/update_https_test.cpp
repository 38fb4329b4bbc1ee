// The updater against a real HTTPS server on loopback (a CA and certificate made here), with the
// real post-quantum verifier in a bundle folder and signatures made by independent signers:
// ML-DSA-65 by @noble/post-quantum (run with Bun), Ed25519 by the openssl command.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <set>

#include "cmd/quorvalen-pqverify/verifier.h"
#include "menubar-app/core/https_update_session.h"
#include "menubar-app/core/manual_executor.h"
#include "menubar-app/core/update_store.h"
#include "menubar-app/core/update_test_util.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/crypto/sha256.h"
#include "platform/tls/testing/certs.h"
#include "platform/tls/testing/server.h"
#include "test/support/peer_process.h"
#include "test/support/temp_dir.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using P = UpdatePhase;
using F = UpdateFailure;

struct Route {
  int status = 200;
  std::string body{};
  std::string location{};
  bool stall = false;  // sends nothing until the client goes away
};

// Answers each connection's one request from a route table and closes it.
class PackageServer {
 public:
  PackageServer() {
    auto pki = tls::testing::MakeTestPki(
        RealClock(), {std::string(UpdateSecurity::downloadHost()), "other.example"}, {});
    EXPECT_TRUE(pki.ok());
    ca_pem = pki->ca.cert_pem;
    tls::ServerConfig sc;
    sc.cert_chain_pem = pki->leaf.cert_pem + pki->ca.cert_pem;
    sc.key_pem = pki->leaf.key_pem;
    sc.key_exchange = tls::KeyExchange::kPlatformDefault;
    auto s = tls::testing::TestServer::Start(sc, [this](tls::TlsConn& c) { serve(c); });
    EXPECT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    port = server_->Addr().substr(server_->Addr().rfind(':') + 1);
  }

  void set(const std::string& path, Route r) {
    qv::MutexLock lock(mu_);
    routes_[path] = std::move(r);
  }
  // "host path" of every request served, and the Accept field of each.
  std::vector<std::string> seen() {
    qv::MutexLock lock(mu_);
    return seen_;
  }
  std::string url(const std::string& host, const std::string& path) const {
    return StrCat("https://", host, ":", port, path);
  }

  std::string ca_pem;
  std::string port;
  std::string addr() const { return server_->Addr(); }

 private:
  void serve(tls::TlsConn& c) {
    std::string in;
    uint8_t buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(Background(), buf);
      if (!n.ok()) return;
      in.append(reinterpret_cast<const char*>(buf), *n);
    }
    const std::string path = in.substr(4, in.find(' ', 4) - 4);
    std::string host, accept;
    for (size_t pos = in.find("\r\n"); pos != std::string::npos && pos + 2 < in.size();) {
      const size_t end = in.find("\r\n", pos + 2);
      const std::string line = in.substr(pos + 2, end - pos - 2);
      if (line.rfind("Host: ", 0) == 0) host = line.substr(6);
      if (line.rfind("Accept: ", 0) == 0) accept = line.substr(8);
      pos = end;
    }
    Route r;
    {
      qv::MutexLock lock(mu_);
      seen_.push_back(StrCat(host.substr(0, host.rfind(':')), " ", path, " ", accept));
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        r.status = 404;
      } else {
        r = it->second;
      }
    }
    if (r.stall) {
      (void)c.Read(Background(), buf);  // until the client closes
      return;
    }
    std::string out = StrCat("HTTP/1.1 ", r.status, " X\r\nContent-Length: ", r.body.size(),
                             "\r\nConnection: close\r\n");
    if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
    out += "\r\n" + r.body;
    (void)c.Write(Background(), AsBytes(out));
    (void)c.Close();
  }

  std::unique_ptr<tls::testing::TestServer> server_;
  qv::Mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> seen_;
};

struct MLDSA {
  std::string publicKey;
  std::vector<std::string> signatures;
};

// A fresh ML-DSA-65 key of the independent signer and its signatures over messages, under the
// context of update signatures.
MLDSA signElsewhere(const std::vector<std::string>& messages) {
  const std::string bun = testsupport::BunPath();
  if (bun.empty()) return {};
  boost::json::array list;
  for (const auto& m : messages) {
    list.push_back({{"message", Base64Encode(AsBytes(m))},
                    {"context", std::string(pqverify::kUpdateSignatureContext)}});
  }
  proc::Command cmd;
  cmd.path = bun;
  cmd.args = {testsupport::SourceDir() + "/test/peers/mldsa_sign.mjs"};
  cmd.input = boost::json::serialize(boost::json::object{{"messages", list}});
  cmd.timeout = 60s;
  cmd.merge_stderr = false;
  auto out = proc::Run(Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (!out.ok()) return {};
  MLDSA s;
  const auto doc = boost::json::parse(out->output).as_object();
  s.publicKey = std::string(doc.at("public").as_string());
  for (const auto& sig : doc.at("signatures").as_array())
    s.signatures.emplace_back(sig.as_string());
  return s;
}

class UpdateHttpsTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (testsupport::BunPath().empty()) {
      GTEST_SKIP() << "Bun is not installed; run scripts/bootstrap (npm ci --prefix test/peers)";
    }
    root_ = dir_.path();
    bundle_.path = root_ / "X.app";
    std::filesystem::create_directories(bundle_.path / "Contents" / "Helpers");
    std::filesystem::copy_file(QV_PQVERIFY_PATH,
                               bundle_.path / "Contents" / "Helpers" / "quorvalen-pqverify");
    cache_ = root_ / "cache";
    signer_ = std::make_unique<testing::OpensslSigner>(root_);
    host_ = std::string(UpdateSecurity::downloadHost());
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 7 + i / 251);

    // 1.5.0 as offered; 1.6.0 whose package grows past its size; a text nobody offers.
    UpdateManifest good = manifest("1.5.0", package_);
    UpdateManifest grows = manifest("1.6.0", package_);
    const MLDSA pq = signElsewhere({good.canonicalData(), grows.canonicalData(), "other text"});
    ASSERT_EQ(pq.signatures.size(), 3u);
    pqKey_ = pq.publicKey;
    good.pqSignature = pq.signatures[0];
    grows.pqSignature = pq.signatures[1];
    UpdateManifest misSigned = good;
    misSigned.pqSignature = pq.signatures[2];

    server_.set("/feed.json", {200, good.encode()});
    server_.set("/feed-grows.json", {200, grows.encode()});
    server_.set("/feed-mis-signed.json", {200, misSigned.encode()});
    server_.set("/feed-long.json", {200, std::string(70000, ' ')});
    server_.set("/feed-304.json", {304, ""});
    server_.set("/redirect-same", {302, "", server_.url(host_, "/feed.json")});
    server_.set("/redirect-other", {302, "", server_.url("other.example", "/feed.json")});
    server_.set("/redirect-http",
                {302, "", StrCat("http://", host_, ":", server_.port, "/feed.json")});
    server_.set("/download/Quorvalen-macOS-1.5.0-universal.pkg", {200, package_});
    server_.set("/download/Quorvalen-macOS-1.6.0-universal.pkg",
                {200, package_ + std::string(100000, 'g')});
    server_.set("/stall", {200, "", "", true});
  }

  UpdateManifest manifest(const std::string& version, const std::string& package) {
    UpdateManifest m = testing::unsignedManifest(version, ex_.wallNow(),
                                                 HexEncode(crypto::Sha256(AsBytes(package))),
                                                 static_cast<int64_t>(package.size()));
    m.schema = 2;
    m.url = testing::packageURL(version, server_.port);
    m.signature = signer_->sign(m.canonicalData());
    return m;
  }

  // Every connection goes to the test server, whatever host it names; the names are recorded.
  std::shared_ptr<HttpsUpdateSession> session(std::string ca_pem = "") {
    HttpsUpdateSessionOptions o;
    o.roots = *tls::ParseTrustAnchors(ca_pem.empty() ? server_.ca_pem : ca_pem);
    o.tcpDialer = [this, tcp = http::TCPDialer()](const Context& ctx, std::string_view scheme,
                                                  std::string_view hp) {
      {
        qv::MutexLock lock(mu_);
        dialed_.push_back(StrCat(scheme, " ", hp));
      }
      return tcp(ctx, scheme, server_.addr());
    };
    return std::make_shared<HttpsUpdateSession>(ex_, std::move(o));
  }

  std::unique_ptr<UpdateStore> store(const std::string& feedPath,
                                     std::shared_ptr<UpdateSession> s = nullptr) {
    UpdateStoreOptions o;
    o.feedURL = server_.url(host_, feedPath);
    o.publicKey = signer_->publicKeyBase64();
    o.pqPublicKey = pqKey_;
    o.currentVersion = "1.4.0";
    o.cacheRoot = cache_;
    o.session = s ? s : session();
    o.scheduleAutomaticCheck = false;
    o.systemVersion = "14.0.0";
    return std::make_unique<UpdateStore>(
        UpdateStoreEnv{ex_, defaults_, bundle_, workspace_, alerts_, languages_, log_},
        std::move(o));
  }

  bool settle(UpdateStore& s) {
    return ex_.runUntil([&] { return !busy(s.phase()); }, 20s);
  }

  std::vector<std::string> dialed() {
    qv::MutexLock lock(mu_);
    return dialed_;
  }

  testsupport::TempDir dir_{"qv-update-https"};
  std::filesystem::path root_, cache_;
  PackageServer server_;
  ManualExecutor ex_{
      std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now())};
  MemoryDefaults defaults_;
  testing::StaticBundle bundle_;
  testing::RecordingWorkspace workspace_;
  testing::ScriptedAlerts alerts_;
  testing::FixedLanguages languages_;
  testing::RecordingLog log_;
  std::unique_ptr<testing::OpensslSigner> signer_;
  std::string host_, pqKey_;
  std::string package_ = std::string(3 << 20, '\0');
  qv::Mutex mu_;
  std::vector<std::string> dialed_;
};

TEST_F(UpdateHttpsTest, CheckDownloadAndInstallOverHttps) {
  auto s = store("/feed.json");
  s->check(true);
  ASSERT_TRUE(settle(*s));
  ASSERT_EQ(s->phase(), P::available) << (log_.lines.empty() ? "" : log_.lines.back());
  ASSERT_TRUE(s->manifest());
  EXPECT_EQ(s->manifest()->version, "1.5.0");
  s->downloadAvailableUpdate();
  EXPECT_EQ(s->phase(), P::downloading);
  ASSERT_TRUE(settle(*s));
  ASSERT_EQ(s->phase(), P::ready) << (log_.lines.empty() ? "" : log_.lines.back());
  const auto stored = cache_ / "Quorvalen-macOS-1.5.0-universal.pkg";
  EXPECT_EQ(s->downloadedPackage(), stored);
  EXPECT_TRUE(testing::readFile(stored) == package_);
  s->installDownloadedUpdate();
  EXPECT_EQ(workspace_.opened, std::vector<std::string>{"file://" + stored.string()});
  EXPECT_EQ(s->phase(), P::ready);
  EXPECT_EQ(server_.seen(), (std::vector<std::string>{
                                StrCat(host_, " /feed.json application/json"),
                                StrCat(host_, " /download/Quorvalen-macOS-1.5.0-universal.pkg ")}));

  // An automatic check on a fresh store downloads at once and asks; "Install now" opens it.
  alerts_.answer = 0;
  workspace_.opened.clear();
  auto automatic = store("/feed.json");
  automatic->check(false);
  ASSERT_TRUE(ex_.runUntil([&] { return !alerts_.shown.empty(); }, 20s));
  EXPECT_EQ(alerts_.shown[0].message, "Update ready");
  EXPECT_EQ(workspace_.opened.size(), 1u);
  EXPECT_EQ(automatic->phase(), P::ready);
}

TEST_F(UpdateHttpsTest, FeedAnswersThatAreRefused) {
  struct Case {
    const char* path;
    UpdatePhase phase;
    std::optional<UpdateFailure> failure;
  };
  const Case cases[] = {
      {"/redirect-same", P::available, std::nullopt},
      {"/redirect-other", P::failed, F::network},
      {"/redirect-http", P::failed, F::network},
      {"/feed-long.json", P::failed, F::network},
      {"/feed-304.json", P::failed, F::network},
      {"/feed-mis-signed.json", P::failed, F::verification},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = store(c.path);
    s->check(true);
    ASSERT_TRUE(settle(*s));
    EXPECT_EQ(s->phase(), c.phase) << (log_.lines.empty() ? "" : log_.lines.back());
    EXPECT_EQ(s->failure(), c.failure);
  }
  // Neither another host nor plain http was ever contacted.
  for (const std::string& d : dialed()) {
    EXPECT_EQ(d, StrCat("https ", host_, ":", server_.port));
  }
  for (const std::string& r : server_.seen()) EXPECT_EQ(r.rfind(host_ + " ", 0), 0u) << r;
}

TEST_F(UpdateHttpsTest, ServerOutsideTheTrustAnchorsIsRefused) {
  auto other = tls::testing::MakeTestPki(RealClock(), {host_}, {});
  ASSERT_TRUE(other.ok());
  auto s = store("/feed.json", session(other->ca.cert_pem));
  s->check(true);
  ASSERT_TRUE(settle(*s));
  EXPECT_EQ(s->failure(), F::network);
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(UpdateHttpsTest, PackageThatGrowsPastItsSizeIsCutOffAndNothingIsKept) {
  auto s = store("/feed-grows.json");
  s->check(true);
  ASSERT_TRUE(settle(*s));
  ASSERT_EQ(s->phase(), P::available);
  s->downloadAvailableUpdate();
  ASSERT_TRUE(settle(*s));
  EXPECT_EQ(s->failure(), F::checksum);
  EXPECT_EQ(testing::filesIn(cache_), std::vector<std::string>{});

  // The session itself stops at the limit rather than reading the rest.
  auto direct = session();
  const auto file = root_ / "partial";
  testing::writeFile(file, "");
  std::optional<Result<DownloadResult>> got;
  direct->download({server_.url(host_, "/download/Quorvalen-macOS-1.6.0-universal.pkg")}, file,
                   1000, [&](Result<DownloadResult> r) { got = std::move(r); });
  ASSERT_TRUE(ex_.runUntil([&] { return got.has_value(); }, 20s));
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_TRUE((*got)->exceededLimit);
  EXPECT_EQ(std::filesystem::file_size(file), 1000u);
}

TEST_F(UpdateHttpsTest, StalledServerEndsTheTransferAfterTheWaitWithoutProgress) {
  auto s = session();
  std::optional<Result<FetchResult>> got;
  const auto start = std::chrono::steady_clock::now();
  s->fetch({server_.url(host_, "/stall"), {}, 300ms}, 100,
           [&](Result<FetchResult> r) { got = std::move(r); });
  ASSERT_TRUE(ex_.runUntil([&] { return got.has_value(); }, 20s));
  EXPECT_FALSE(got->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qv::app
