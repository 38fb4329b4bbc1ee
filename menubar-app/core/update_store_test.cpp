#include "menubar-app/core/update_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "menubar-app/core/manual_executor.h"
#include "menubar-app/core/update_test_util.h"
#include "platform/base/encoding.h"
#include "platform/crypto/sha256.h"
#include "test/support/temp_dir.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using P = UpdatePhase;
using F = UpdateFailure;

// Holds every request until the test answers it; answers arrive on the executor, as the real
// session's do.
class FakeSession final : public UpdateSession {
 public:
  explicit FakeSession(MainExecutor& ex) : ex_(ex) {}

  struct Fetch {
    UpdateRequest request;
    size_t maxBody;
    std::function<void(Result<FetchResult>)> done;
  };
  struct Download {
    UpdateRequest request;
    std::filesystem::path file;
    int64_t maxBytes;
    std::function<void(Result<DownloadResult>)> done;
  };

  void fetch(UpdateRequest r, size_t maxBody,
             std::function<void(Result<FetchResult>)> done) override {
    fetches.push_back({std::move(r), maxBody, std::move(done)});
  }
  void download(UpdateRequest r, std::filesystem::path file, int64_t maxBytes,
                std::function<void(Result<DownloadResult>)> done) override {
    downloads.push_back({std::move(r), std::move(file), maxBytes, std::move(done)});
  }

  void answerFetch(int status, std::string body, std::string url = "") {
    Fetch f = std::move(fetches.back());
    if (url.empty()) url = f.request.url;
    if (body.size() > f.maxBody + 1) body.resize(f.maxBody + 1);
    FetchResult r{{true, status, url}, std::move(body)};
    ex_.post([done = f.done, r] { done(r); });
  }
  void failFetch(Error e) {
    ex_.post([done = fetches.back().done, e] { done(e); });
  }
  // Writes what a session would keep of body into the download's file.
  void answerDownload(const std::string& body, int status = 200) {
    const Download& d = downloads.back();
    const bool over = static_cast<int64_t>(body.size()) > d.maxBytes;
    testing::writeFile(d.file, over ? body.substr(0, static_cast<size_t>(d.maxBytes)) : body);
    DownloadResult r{{true, status, d.request.url}, over};
    ex_.post([done = d.done, r] { done(r); });
  }

  std::vector<Fetch> fetches;
  std::vector<Download> downloads;

 private:
  MainExecutor& ex_;
};

class UpdateStoreTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir("qv-update-keys");
    signer_ = new testing::OpensslSigner(keys_->path());
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete keys_;
  }

  void SetUp() override { cache_ = std::filesystem::path(dir_.path()) / "cache"; }

  std::unique_ptr<UpdateStore> makeStore(
      bool schedule = false, std::optional<std::string> feed = feedURL(),
      const std::function<void(UpdateStoreOptions&)>& tweak = {}) {
    UpdateStoreOptions o;
    o.feedURL = std::move(feed);
    o.publicKey = signer_->publicKeyBase64();
    o.currentVersion = "1.4.0";
    o.cacheRoot = cache_;
    o.session = session_;
    o.scheduleAutomaticCheck = schedule;
    o.systemVersion = "14.0.0";
    if (tweak) tweak(o);
    return std::make_unique<UpdateStore>(
        UpdateStoreEnv{ex_, defaults_, bundle_, workspace_, alerts_, languages_, log_},
        std::move(o));
  }

  static std::string feedURL() {
    return StrCat("https://", UpdateSecurity::downloadHost(), "/feed.json");
  }

  // A signed manifest of version for package.
  std::string manifestFor(const std::string& version, const std::string& package,
                          std::string minimumSystem = "13.0") {
    UpdateManifest m = testing::unsignedManifest(version, ex_.wallNow(),
                                                 HexEncode(crypto::Sha256(AsBytes(package))),
                                                 static_cast<int64_t>(package.size()));
    m.minimumSystemVersion = std::move(minimumSystem);
    m.signature = signer_->sign(m.canonicalData());
    return m.encode();
  }

  // Starts a check and answers its feed request with version's manifest.
  void checkOffering(UpdateStore& s, bool manual, const std::string& version) {
    s.check(manual);
    ASSERT_FALSE(session_->fetches.empty());
    session_->answerFetch(200, manifestFor(version, package_));
    ex_.runUntilIdle();
  }

  std::filesystem::path packagePath(const std::string& version) const {
    return cache_ / StrCat("Quorvalen-macOS-", version, "-universal.pkg");
  }

  static testsupport::TempDir* keys_;
  static testing::OpensslSigner* signer_;
  testsupport::TempDir dir_{"qv-update-store"};
  std::filesystem::path cache_;
  ManualExecutor ex_;
  MemoryDefaults defaults_;
  testing::StaticBundle bundle_;
  testing::RecordingWorkspace workspace_;
  testing::ScriptedAlerts alerts_;
  testing::FixedLanguages languages_;
  testing::RecordingLog log_;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>(ex_);
  std::string package_ = std::string(5000, 'p') + "end";
};
testsupport::TempDir* UpdateStoreTest::keys_ = nullptr;
testing::OpensslSigner* UpdateStoreTest::signer_ = nullptr;

TEST_F(UpdateStoreTest, FirstLaunchChecksThreeSecondsAfterStart) {
  auto s = makeStore(true);
  EXPECT_EQ(defaults_.get<bool>(UpdateStore::automaticKey), true);
  EXPECT_TRUE(s->automaticUpdates());
  ex_.advance(2999ms);
  EXPECT_TRUE(session_->fetches.empty());
  ex_.advance(1ms);
  ASSERT_EQ(session_->fetches.size(), 1u);
  const UpdateRequest& r = session_->fetches[0].request;
  EXPECT_EQ(r.url, feedURL());
  EXPECT_EQ(r.headers, (HttpHeaders{{"Accept", "application/json"}}));
  EXPECT_EQ(r.timeout, 60s);
  EXPECT_EQ(session_->fetches[0].maxBody, 65536u);
  EXPECT_EQ(s->phase(), P::checking);
}

TEST_F(UpdateStoreTest, StoredSwitchIsKeptAndItsFirstValueIsNotAnnounced) {
  defaults_.set(UpdateStore::automaticKey, false);
  auto s = makeStore(true);
  EXPECT_FALSE(s->automaticUpdates());
  EXPECT_EQ(defaults_.get<bool>(UpdateStore::automaticKey), false);
  ex_.advance(2h);
  EXPECT_TRUE(session_->fetches.empty()) << "automatic updates are off";
}

// The scheduler's wake-ups against the due rule: a recent check, one in the future (the clock
// was set back), and the switch turned off and on again.
TEST_F(UpdateStoreTest, DueRule) {
  struct Case {
    const char* name;
    Duration lastCheckAgo;
    // Continuous time from launch of the first wake-up that checks.
    Duration firstCheck;
  };
  const Case cases[] = {
      {"recent check skipped until a day has passed", 10min, 3s + 24 * 3600s},
      {"a day ago: due at once", 24h, 3s},
      {"check date in the future: due", -2h, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor ex;
    MemoryDefaults defaults;
    auto session = std::make_shared<FakeSession>(ex);
    defaults.set(UpdateStore::lastCheckKey, ex.wallNow() - c.lastCheckAgo);
    UpdateStoreOptions o;
    o.feedURL = feedURL();
    o.session = session;
    o.cacheRoot = cache_;
    UpdateStore s({ex, defaults, bundle_, workspace_, alerts_, languages_, log_}, o);
    const ContinuousTime start = ex.continuousNow();
    ex.runUntil([&] { return !session->fetches.empty(); }, 0ms);
    while (session->fetches.empty() && ex.continuousNow() - start < 30 * 3600s) ex.advance(1s);
    ASSERT_EQ(session->fetches.size(), 1u);
    EXPECT_EQ(ex.continuousNow() - start, c.firstCheck);
  }
}

TEST_F(UpdateStoreTest, SwitchingOnChecksAtOnceWhateverTheDueRuleSays) {
  defaults_.set(UpdateStore::lastCheckKey, ex_.wallNow() - 10min);
  auto s = makeStore(true);
  int announced = 0;
  s->observe([&] { ++announced; });
  s->setAutomaticUpdates(false);
  EXPECT_EQ(defaults_.get<bool>(UpdateStore::automaticKey), false);
  EXPECT_EQ(announced, 1);
  ex_.advance(25h);
  EXPECT_TRUE(session_->fetches.empty()) << "off: no wake-up checks";
  s->setAutomaticUpdates(true);
  EXPECT_EQ(defaults_.get<bool>(UpdateStore::automaticKey), true);
  EXPECT_TRUE(session_->fetches.empty()) << "the check runs as its own task";
  ex_.runUntilIdle();
  ASSERT_EQ(session_->fetches.size(), 1u);
  // Switched on and off again before the task ran: nothing starts.
  session_->answerFetch(200, manifestFor("1.4.0", package_));
  ex_.runUntilIdle();
  s->setAutomaticUpdates(true);
  s->setAutomaticUpdates(false);
  ex_.runUntilIdle();
  EXPECT_EQ(session_->fetches.size(), 1u);
}

TEST_F(UpdateStoreTest, SameVersionManualAndAutomatic) {
  struct Case {
    bool manual;
    std::optional<std::string> highestBefore;
    UpdatePhase want;
  };
  const Case cases[] = {
      {true, std::nullopt, P::upToDate},
      {false, std::nullopt, P::idle},
      {true, "1.3.9", P::upToDate},
      {false, "1.4", P::idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        StrCat(c.manual ? "manual" : "automatic", " over ", c.highestBefore.value_or("nothing")));
    defaults_.remove(UpdateStore::lastCheckKey);
    defaults_.remove(UpdateStore::highestManifestVersionKey);
    if (c.highestBefore) defaults_.set(UpdateStore::highestManifestVersionKey, *c.highestBefore);
    auto s = makeStore();
    checkOffering(*s, c.manual, "1.4.0");
    EXPECT_EQ(s->phase(), c.want);
    EXPECT_FALSE(s->manifest());
    EXPECT_FALSE(s->failure());
    EXPECT_EQ(defaults_.get<WallTime>(UpdateStore::lastCheckKey), ex_.wallNow());
    // "1.4" equals 1.4.0, so it stays as it was.
    EXPECT_EQ(defaults_.get<std::string>(UpdateStore::highestManifestVersionKey),
              c.highestBefore == "1.4" ? "1.4" : "1.4.0");
    EXPECT_TRUE(session_->downloads.empty());
  }
}

TEST_F(UpdateStoreTest, RollbackIsRefusedAndTheHighestVersionIsNotLowered) {
  defaults_.set(UpdateStore::highestManifestVersionKey, std::string("2.0.0"));
  auto s = makeStore();
  checkOffering(*s, true, "1.5.0");
  EXPECT_EQ(s->phase(), P::failed);
  EXPECT_EQ(s->failure(), F::rollbackProtection);
  EXPECT_EQ(s->failureMessage(false), "Rollback protection rejected an older update version.");
  EXPECT_EQ(defaults_.get<std::string>(UpdateStore::highestManifestVersionKey), "2.0.0");
  EXPECT_FALSE(defaults_.value(UpdateStore::lastCheckKey));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0], "Quorvalen update check failed: UpdateSecurityError.rollbackManifest");
}

// Bad answers of the feed: each fails the check with its sentence, keeps both stored values and
// leaves an offered manifest in place.
TEST_F(UpdateStoreTest, FeedFailures) {
  const std::string host(UpdateSecurity::downloadHost());
  struct Case {
    const char* name;
    std::function<void(FakeSession&, UpdateStoreTest&)> answer;
    UpdateFailure want;
  };
  const Case cases[] = {
      {"transport error",
       [](FakeSession& f, UpdateStoreTest&) { f.failFetch(Error::New("dial: refused")); },
       F::network},
      {"status 304", [](FakeSession& f, UpdateStoreTest&) { f.answerFetch(304, ""); }, F::network},
      {"body of 65537 bytes",
       [](FakeSession& f, UpdateStoreTest&) { f.answerFetch(200, std::string(65537, ' ')); },
       F::network},
      {"final URL on another host",
       [&](FakeSession& f, UpdateStoreTest& t) {
         f.answerFetch(200, t.manifestFor("1.5.0", t.package_), "https://other.example/feed.json");
       },
       F::network},
      {"final URL over http",
       [&](FakeSession& f, UpdateStoreTest& t) {
         f.answerFetch(200, t.manifestFor("1.5.0", t.package_), "http://" + host + "/feed.json");
       },
       F::network},
      {"not a manifest",
       [](FakeSession& f, UpdateStoreTest&) { f.answerFetch(200, R"({"schema":1})"); },
       F::verification},
      {"signature does not verify",
       [](FakeSession& f, UpdateStoreTest& t) {
         std::string m = t.manifestFor("1.5.0", t.package_);
         m.replace(m.find("1.5.0"), 5, "1.6.0");
         f.answerFetch(200, m);
       },
       F::verification},
      {"system too old",
       [](FakeSession& f, UpdateStoreTest& t) {
         f.answerFetch(200, t.manifestFor("1.5.0", t.package_, "14.0.1"));
       },
       F::unsupportedSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_.set(UpdateStore::highestManifestVersionKey, std::string("1.4.0"));
    const WallTime before = ex_.wallNow() - 1h;
    defaults_.set(UpdateStore::lastCheckKey, before);
    log_.lines.clear();
    auto s = makeStore();
    checkOffering(*s, true, "1.5.0");
    ASSERT_EQ(s->phase(), P::available);
    const WallTime offeredAt = ex_.wallNow();
    s->check(true);
    c.answer(*session_, *this);
    ex_.runUntilIdle();
    EXPECT_EQ(s->phase(), P::failed);
    EXPECT_EQ(s->failure(), c.want);
    EXPECT_EQ(s->failureMessage(true), c.want.message(true));
    EXPECT_TRUE(s->manifest()) << "the offer stays";
    EXPECT_EQ(defaults_.get<WallTime>(UpdateStore::lastCheckKey), offeredAt);
    EXPECT_EQ(defaults_.get<std::string>(UpdateStore::highestManifestVersionKey), "1.5.0");
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].rfind("Quorvalen update check failed: ", 0), 0u) << log_.lines[0];
  }
}

TEST_F(UpdateStoreTest, WithoutFeedAManualCheckFailsAndAnAutomaticOneStaysSilent) {
  auto s = makeStore(false, std::nullopt);
  s->check(false);
  EXPECT_EQ(s->phase(), P::idle);
  EXPECT_FALSE(s->failure());
  s->check(true);
  EXPECT_EQ(s->phase(), P::failed);
  EXPECT_EQ(s->failure(), F::configuration);
  EXPECT_TRUE(session_->fetches.empty());
  // No failure at all reads as the unknown sentence.
  auto fresh = makeStore(false, std::nullopt);
  EXPECT_EQ(fresh->failureMessage(false),
            "The update failed. Try again; if it continues, reinstall Quorvalen.");
}

TEST_F(UpdateStoreTest, FeedAndKeysComeFromTheBundleWhenNotGiven) {
  bundle_.info = {{"QuorvalenUpdateFeedURL", feedURL()},
                  {"QuorvalenUpdatePublicKey", "cGs="},
                  {"QuorvalenUpdatePQPublicKey", "cHE="},
                  {"CFBundleShortVersionString", "1.2.3"}};
  UpdateStore s({ex_, defaults_, bundle_, workspace_, alerts_, languages_, log_},
                {.session = session_, .scheduleAutomaticCheck = false});
  EXPECT_EQ(s.feedURL(), feedURL());
  EXPECT_EQ(s.publicKey(), "cGs=");
  EXPECT_EQ(s.pqPublicKey(), "cHE=");
  EXPECT_EQ(s.currentVersion(), "1.2.3");
  bundle_.info = {{"QuorvalenUpdateFeedURL", "not a url"}};
  UpdateStore bare({ex_, defaults_, bundle_, workspace_, alerts_, languages_, log_},
                   {.session = session_, .scheduleAutomaticCheck = false});
  EXPECT_FALSE(bare.feedURL());
  EXPECT_EQ(bare.publicKey(), "");
}

TEST_F(UpdateStoreTest, ManualCheckOnlyOffersANewerVersion) {
  auto s = makeStore();
  checkOffering(*s, true, "1.5.0");
  EXPECT_EQ(s->phase(), P::available);
  ASSERT_TRUE(s->manifest());
  EXPECT_EQ(s->manifest()->version, "1.5.0");
  EXPECT_TRUE(session_->downloads.empty());
}

TEST_F(UpdateStoreTest, AutomaticCheckDownloadsThenPrompts) {
  struct Case {
    std::vector<std::string> languages;
    Alert want;
  };
  const Case cases[] = {
      {{"en-US"},
       {AlertStyle::informational,
        "Update ready",
        "Quorvalen v1.5.0 was downloaded and verified. Open the system installer now?",
        {"Install now", "Later"}}},
      {{"ZH-Hans-CN", "en"},
       {AlertStyle::informational,
        "更新已准备好",
        "Quorvalen v1.5.0 已下载并通过签名校验。现在打开系统安装器吗？",
        {"现在安装", "稍后"}}},
      {{}, {AlertStyle::informational, "Update ready", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.languages.empty() ? "no languages" : c.languages[0]);
    languages_.languages = c.languages;
    alerts_.shown.clear();
    auto s = makeStore();
    bool done = false;
    s->check(false, [&] { done = true; });
    session_->answerFetch(200, manifestFor("1.5.0", package_));
    ex_.runUntilIdle();
    EXPECT_EQ(s->phase(), P::downloading);
    ASSERT_FALSE(session_->downloads.empty());
    const auto& d = session_->downloads.back();
    EXPECT_EQ(d.request.url, testing::packageURL("1.5.0"));
    EXPECT_TRUE(d.request.headers.empty());
    EXPECT_EQ(d.maxBytes, static_cast<int64_t>(package_.size()));
    EXPECT_EQ(d.file.parent_path(), cache_) << "the temporary file lies in the cache folder";
    EXPECT_FALSE(done);
    session_->answerDownload(package_);
    ex_.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(s->phase(), P::ready);
    EXPECT_EQ(s->downloadedPackage(), packagePath("1.5.0"));
    EXPECT_EQ(testing::readFile(packagePath("1.5.0")), package_);
    EXPECT_EQ(testing::filesIn(cache_),
              std::vector<std::string>{"Quorvalen-macOS-1.5.0-universal.pkg"});
    ASSERT_EQ(alerts_.shown.size(), 1u);
    const Alert& a = alerts_.shown[0];
    EXPECT_EQ(a.style, c.want.style);
    EXPECT_EQ(a.message, c.want.message);
    if (!c.want.informativeText.empty()) {
      EXPECT_EQ(a.informativeText, c.want.informativeText);
      EXPECT_EQ(a.buttons, c.want.buttons);
    }
    EXPECT_TRUE(workspace_.opened.empty()) << "Later does nothing";
  }
}

// Packages that do not match the manifest: the checksum sentence, and nothing left in the cache.
TEST_F(UpdateStoreTest, WrongPackageLeavesNothing) {
  std::string flipped = package_;
  flipped[100] ^= 1;
  struct Case {
    const char* name;
    std::string body;
    int status;
    UpdateFailure want;
  };
  const Case cases[] = {
      {"one byte short", package_.substr(0, package_.size() - 1), 200, F::checksum},
      {"one byte more", package_ + "x", 200, F::checksum},
      {"grows far past its size", package_ + std::string(1 << 20, 'g'), 200, F::checksum},
      {"one bit changed", flipped, 200, F::checksum},
      {"status 404", package_, 404, F::network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.lines.clear();
    auto s = makeStore();
    checkOffering(*s, true, "1.5.0");
    s->downloadAvailableUpdate();
    EXPECT_EQ(s->phase(), P::downloading);
    session_->answerDownload(c.body, c.status);
    ex_.runUntilIdle();
    EXPECT_EQ(s->phase(), P::failed);
    EXPECT_EQ(s->failure(), c.want);
    EXPECT_TRUE(s->manifest()) << "kept for another try";
    EXPECT_FALSE(s->downloadedPackage());
    EXPECT_EQ(testing::filesIn(cache_), std::vector<std::string>{});
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].rfind("Quorvalen update download failed: ", 0), 0u) << log_.lines[0];
    EXPECT_TRUE(alerts_.shown.empty());
  }
}

TEST_F(UpdateStoreTest, CachedPackageOfTheSameVersionIsReplacedByAMove) {
  std::filesystem::create_directories(cache_);
  testing::writeFile(packagePath("1.5.0"), "an older download");
  auto s = makeStore();
  checkOffering(*s, true, "1.5.0");
  s->downloadAvailableUpdate();
  session_->answerDownload(package_);
  struct stat temp {};
  ASSERT_EQ(::stat(session_->downloads.back().file.c_str(), &temp), 0);
  ex_.runUntilIdle();
  ASSERT_EQ(s->phase(), P::ready);
  EXPECT_EQ(testing::readFile(packagePath("1.5.0")), package_);
  struct stat stored {};
  ASSERT_EQ(::stat(packagePath("1.5.0").c_str(), &stored), 0);
  EXPECT_EQ(stored.st_ino, temp.st_ino) << "moved, not copied";
  EXPECT_TRUE(alerts_.shown.empty()) << "the download button does not ask";
  // A new check forgets the package even when it offers the same version again.
  checkOffering(*s, true, "1.5.0");
  EXPECT_EQ(s->phase(), P::available);
  EXPECT_FALSE(s->downloadedPackage());
}

TEST_F(UpdateStoreTest, Install) {
  struct Case {
    const char* name;
    bool changeFile;
    bool workspaceAccepts;
    std::optional<UpdateFailure> want;
    size_t opened;
  };
  const Case cases[] = {
      {"opens the package", false, true, std::nullopt, 1},
      {"package changed before install", true, true, F::checksum, 0},
      {"workspace refuses", false, false, F::network, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace_.opened.clear();
    workspace_.accept = c.workspaceAccepts;
    log_.lines.clear();
    auto s = makeStore();
    checkOffering(*s, true, "1.5.0");
    s->downloadAvailableUpdate();
    session_->answerDownload(package_);
    ex_.runUntilIdle();
    ASSERT_EQ(s->phase(), P::ready);
    if (c.changeFile) testing::writeFile(packagePath("1.5.0"), package_ + "!");
    s->installDownloadedUpdate();
    EXPECT_EQ(s->failure(), c.want);
    EXPECT_EQ(s->phase(), c.want ? P::failed : P::ready);
    ASSERT_EQ(workspace_.opened.size(), c.opened);
    if (c.opened) {
      EXPECT_EQ(workspace_.opened[0], "file://" + packagePath("1.5.0").string());
    }
    EXPECT_EQ(log_.lines.size(), c.want ? 1u : 0u);
    if (c.want) {
      EXPECT_EQ(log_.lines[0].rfind("Quorvalen update launch failed: ", 0), 0u);
    }
  }
}

TEST_F(UpdateStoreTest, CheckWhileDownloadingIsIgnored) {
  auto s = makeStore();
  checkOffering(*s, true, "1.5.0");
  s->downloadAvailableUpdate();
  ASSERT_EQ(s->phase(), P::downloading);
  bool done = false;
  s->check(true, [&] { done = true; });
  s->downloadAvailableUpdate();
  EXPECT_TRUE(done) << "a dropped check still ends";
  EXPECT_EQ(session_->fetches.size(), 1u);
  EXPECT_EQ(session_->downloads.size(), 1u);
  EXPECT_EQ(s->phase(), P::downloading);
}

TEST_F(UpdateStoreTest, CheckAskedForFromInsideTheInstallPromptIsDropped) {
  auto s = makeStore();
  alerts_.answer = 0;
  alerts_.onRun = [&] {
    s->check(true);
    s->downloadAvailableUpdate();
    ex_.runUntilIdle();
  };
  s->check(false);
  session_->answerFetch(200, manifestFor("1.5.0", package_));
  ex_.runUntilIdle();
  session_->answerDownload(package_);
  ex_.runUntilIdle();
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(session_->fetches.size(), 1u);
  EXPECT_EQ(session_->downloads.size(), 1u);
  // "Install now" then found the package still in place.
  EXPECT_EQ(workspace_.opened.size(), 1u);
  EXPECT_EQ(s->phase(), P::ready);
  // After the prompt, checks run again.
  s->check(true);
  EXPECT_EQ(session_->fetches.size(), 2u);
}

// The verifier runs on the main thread, so its limit bounds how long a check can hold the loop.
TEST_F(UpdateStoreTest, HangingVerifierFailsTheCheckWithinItsLimit) {
  const auto program = std::filesystem::path(dir_.path()) / "hanging-pqverify";
  testing::writeScript(program, "exec sleep 60");
  Bytes key(1952), sig(3309);
  auto s = makeStore(false, feedURL(), [&](UpdateStoreOptions& o) {
    o.pqPublicKey = Base64Encode(key);
    o.pqVerifierURL = program;
    o.pqVerifierLimit = 300ms;
  });
  UpdateManifest m = testing::unsignedManifest("1.5.0", ex_.wallNow(),
                                               HexEncode(crypto::Sha256(AsBytes(package_))),
                                               static_cast<int64_t>(package_.size()));
  m.schema = 2;
  m.pqSignature = Base64Encode(sig);
  m.signature = signer_->sign(m.canonicalData());
  s->check(true);
  session_->answerFetch(200, m.encode());
  const auto start = std::chrono::steady_clock::now();
  ex_.runUntilIdle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(s->phase(), P::failed);
  EXPECT_EQ(s->failure(), F::verification);
  EXPECT_EQ(log_.lines,
            std::vector<std::string>{
                "Quorvalen update check failed: UpdateSecurityError.invalidPQSignature"});
}

TEST_F(UpdateStoreTest, DestroyedStoreIgnoresLateAnswersAndStopsItsScheduler) {
  auto s = makeStore(true);
  ex_.advance(3s);
  ASSERT_EQ(session_->fetches.size(), 1u);
  s.reset();
  EXPECT_EQ(ex_.pendingTimed(), 0u);
  session_->answerFetch(200, manifestFor("1.5.0", package_));
  ex_.runUntilIdle();
  EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
}  // namespace qv::app
