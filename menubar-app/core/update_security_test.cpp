#include "menubar-app/core/update_security.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "menubar-app/core/update_manifest.h"
#include "menubar-app/core/update_test_util.h"
#include "platform/base/encoding.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "test/support/temp_dir.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using testing::OpensslSigner;
using testing::packageURL;
using testing::rfc3339;
using E = UpdateSecurityError;

const WallTime kNow{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z

std::string randomBase64(size_t n) {
  Bytes b(n);
  EXPECT_TRUE(crypto::RandomBytes(b).ok());
  return Base64Encode(b);
}

TEST(UpdateManifest, CanonicalTextAndStrictDecoding) {
  const std::string json =
      R"({"schema":2,"platform":"macos","version":"1.4.0","minimumSystemVersion":"13.0",)"
      R"("url":"https://h/download/x.pkg","sha256":"ab","size":42,)"
      R"("publishedAt":"2026-01-01T00:00:00Z","signature":"c2ln","pqSignature":"cHE=",)"
      R"("extra":{"ignored":[1,2]}})";
  auto m = UpdateManifest::decode(json);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->canonicalData(),
            "schema=2\nplatform=macos\nversion=1.4.0\nminimumSystemVersion=13.0\n"
            "url=https://h/download/x.pkg\nsha256=ab\nsize=42\n"
            "publishedAt=2026-01-01T00:00:00Z\n");
  EXPECT_EQ(m->pqSignature, std::optional<std::string>("cHE="));
  // Encoding and decoding again gives the same record.
  auto back = UpdateManifest::decode(m->encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *m);
  // Values go into the text as decoded, escapes resolved and nothing trimmed.
  auto spaced = UpdateManifest::decode(
      R"({"schema":1,"platform":" mac\u006fs","version":"1","minimumSystemVersion":"",)"
      R"("url":"","sha256":"","size":1,"publishedAt":"","signature":""})");
  ASSERT_TRUE(spaced.ok()) << spaced.error().message();
  EXPECT_EQ(spaced->canonicalData(),
            "schema=1\nplatform= macos\nversion=1\nminimumSystemVersion=\nurl=\nsha256=\n"
            "size=1\npublishedAt=\n");
  EXPECT_FALSE(spaced->pqSignature);

  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = json;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {"pqSignature null", with(R"("cHE=")", "null"), true},
      {"pqSignature missing", with(R"(,"pqSignature":"cHE=")", ""), true},
      {"schema as a float", with(R"("schema":2)", R"("schema":2.0)"), false},
      {"schema with an exponent", with(R"("schema":2)", R"("schema":2e0)"), false},
      {"size as a string", with(R"("size":42)", R"("size":"42")"), false},
      {"size beyond 64 bits", with(R"("size":42)", R"("size":18446744073709551616)"), false},
      {"size above int64", with(R"("size":42)", R"("size":9223372036854775808)"), false},
      {"negative size decodes", with(R"("size":42)", R"("size":-1)"), true},
      {"version missing", with(R"("version":"1.4.0",)", ""), false},
      {"version null", with(R"("1.4.0")", "null"), false},
      {"version as a number", with(R"("1.4.0")", "140"), false},
      {"key in other case", with(R"("signature")", R"("Signature")"), false},
      {"pqSignature as a number", with(R"("cHE=")", "7"), false},
      {"not an object", "[1]", false},
      {"not JSON", "{", false},
      {"invalid UTF-8 in a text", with("macos", "mac\xff"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateManifest::decode(c.json).ok(), c.ok);
  }
}

// Every check of the manifest, in the order they run: each row breaks one rule (or keeps to
// its edge) and is signed afterwards, so only the rule under test can fail it.
TEST(UpdateSecurityVerify, ManifestMutations) {
  testsupport::TempDir dir("qv-update-verify");
  OpensslSigner signer(dir.path());
  OpensslSigner other(dir.path() + "/..");  // a second key, made beside the first
  const std::string key = signer.publicKeyBase64();
  ASSERT_EQ(Base64Decode(key)->size(), 32u);

  // A stand-in verifier that records every start.
  const auto started = std::filesystem::path(dir.path()) / "started";
  const auto fake = std::filesystem::path(dir.path()) / "fake-pqverify";
  testing::writeScript(fake, StrCat("cat >/dev/null; echo x >> '", started.string(), "'"));
  const std::string pqKey = randomBase64(1952);
  const std::string pqSig = randomBase64(3309);

  using Mutate = std::function<void(UpdateManifest&)>;
  auto version = [](std::string v) {
    return [v](UpdateManifest& m) {
      m.version = v;
      m.url = packageURL(v);
    };
  };
  auto field = [](auto member, auto value) {
    return [member, value](UpdateManifest& m) { m.*member = value; };
  };
  auto url = [](std::string u) { return [u](UpdateManifest& m) { m.url = u; }; };
  const std::string host(UpdateSecurity::downloadHost());
  std::string upperHost = host;
  for (char& c : upperHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string path = "/download/Quorvalen-macOS-1.4.0-universal.pkg";
  auto published = [](Duration d) {
    return [d](UpdateManifest& m) { m.publishedAt = rfc3339(kNow + d); };
  };
  auto schema2 = [&](UpdateManifest& m) {
    m.schema = 2;
    m.pqSignature = pqSig;
  };

  struct Case {
    const char* name;
    Mutate mutate;
    std::optional<E> want;
    std::string key = "";    // "" : the signer's key
    std::string pqKey = "";  // configured post-quantum key
    // Replaces the signature made over the mutated manifest.
    std::function<std::string(const UpdateManifest&)> signature = {};
    bool verifierStarts = false;
  };
  const Case cases[] = {
      {"valid", [](UpdateManifest&) {}, std::nullopt},
      {"schema 0", field(&UpdateManifest::schema, int64_t{0}), E::malformedManifest},
      {"schema 3", field(&UpdateManifest::schema, int64_t{3}), E::malformedManifest},
      {"platform macOS", field(&UpdateManifest::platform, std::string("macOS")),
       E::malformedManifest},
      {"version 1.2", version("1.2"), E::malformedManifest},
      {"version 1.02.3", version("1.02.3"), E::malformedManifest},
      {"version 1.2.3.4", version("1.2.3.4"), E::malformedManifest},
      {"version 1.2.1000000", version("1.2.1000000"), E::malformedManifest},
      {"version 1.2.3-beta", version("1.2.3-beta"), E::malformedManifest},
      {"version 0.10.999999", version("0.10.999999"), std::nullopt},
      {"minimum system 13", field(&UpdateManifest::minimumSystemVersion, std::string("13")),
       E::malformedManifest},
      {"minimum system 13.0.1", field(&UpdateManifest::minimumSystemVersion, std::string("13.0.1")),
       std::nullopt},
      {"sha256 upper case", field(&UpdateManifest::sha256, std::string(63, 'a') + "A"),
       E::malformedManifest},
      {"sha256 63 digits", field(&UpdateManifest::sha256, std::string(63, 'a')),
       E::malformedManifest},
      {"size 0", field(&UpdateManifest::size, int64_t{0}), E::malformedManifest},
      {"size 1", field(&UpdateManifest::size, int64_t{1}), std::nullopt},
      {"size 1000000000", field(&UpdateManifest::size, int64_t{1000000000}), std::nullopt},
      {"size 1000000001", field(&UpdateManifest::size, int64_t{1000000001}), E::malformedManifest},
      {"published with fraction",
       field(&UpdateManifest::publishedAt, std::string("2025-12-31T12:00:00.5Z")),
       E::malformedManifest},
      {"published without zone",
       field(&UpdateManifest::publishedAt, std::string("2025-12-31T12:00:00")),
       E::malformedManifest},
      {"published with offset",
       field(&UpdateManifest::publishedAt, std::string("2026-01-01T08:04:59+08:00")), std::nullopt},
      {"published 301 s ahead by offset",
       field(&UpdateManifest::publishedAt, std::string("2026-01-01T08:05:01+08:00")),
       E::malformedManifest},
      {"published with offset lacking colon",
       field(&UpdateManifest::publishedAt, std::string("2026-01-01T08:00:00+0800")),
       E::malformedManifest},
      {"published on 30 February",
       field(&UpdateManifest::publishedAt, std::string("2025-02-30T00:00:00Z")),
       E::malformedManifest},
      {"published 300 s ahead", published(300s), std::nullopt},
      {"published 301 s ahead", published(301s), E::malformedManifest},
      {"published 30 days ago", published(-2592000s), std::nullopt},
      {"published 30 days and 1 s ago", published(-2592001s), E::malformedManifest},
      {"url not absolute", url(path), E::unsafeURL},
      {"url scheme in capitals", url("HTTPS://" + host + path), E::unsafeURL},
      {"url over http", url("http://" + host + path), E::unsafeURL},
      {"url host in capitals", url("https://" + upperHost + path), std::nullopt},
      {"url on another host", url("https://other.example" + path), E::unsafeURL},
      {"url host as a suffix", url("https://" + host + ".other.example" + path), E::unsafeURL},
      {"url with a port", url("https://" + host + ":8443" + path), std::nullopt},
      {"url with a bare question mark", url("https://" + host + path + "?"), E::unsafeURL},
      {"url with a bare number sign", url("https://" + host + path + "#"), E::unsafeURL},
      {"url with a user", url("https://me@" + host + path), E::unsafeURL},
      {"url with a password", url("https://me:pw@" + host + path), E::unsafeURL},
      {"url of another version", url(packageURL("1.4.1")), E::unsafeURL},
      {"url path percent-encoded",
       url("https://" + host + "/download/Quorvalen-macOS-1.4.0-universal%2Epkg"), std::nullopt},
      {"public key of 31 bytes", [](UpdateManifest&) {}, E::invalidPublicKey, randomBase64(31)},
      {"public key empty", [](UpdateManifest&) {}, E::invalidPublicKey, "-"},
      {"public key with a newline", [](UpdateManifest&) {}, E::invalidPublicKey, key + "\n"},
      {"signature of 63 bytes", [](UpdateManifest&) {}, E::invalidPublicKey, "", "",
       [](const UpdateManifest&) { return randomBase64(63); }},
      {"signature without padding", [](UpdateManifest&) {}, E::invalidPublicKey, "", "",
       [&](const UpdateManifest& m) {
         std::string s = signer.sign(m.canonicalData());
         while (!s.empty() && s.back() == '=') s.pop_back();
         return s;
       }},
      {"signature without the final line feed", [](UpdateManifest&) {}, E::invalidSignature, "", "",
       [&](const UpdateManifest& m) {
         std::string t = m.canonicalData();
         t.pop_back();
         return signer.sign(t);
       }},
      {"signature by another key", [](UpdateManifest&) {}, E::invalidSignature, "", "",
       [&](const UpdateManifest& m) { return other.sign(m.canonicalData()); }},
      {"schema 1 ignores its pqSignature",
       field(&UpdateManifest::pqSignature, std::optional<std::string>("junk")), std::nullopt},
      {"schema 1 with a post-quantum key configured", [](UpdateManifest&) {}, E::invalidPQSignature,
       "", pqKey},
      {"schema 2 passes the verifier", schema2, std::nullopt, "", pqKey, {}, true},
      {"schema 2 without a post-quantum key", schema2, E::invalidPQSignature},
      {"schema 2 with a short post-quantum key", schema2, E::invalidPQSignature, "",
       randomBase64(1951)},
      {"schema 2 without pqSignature", [](UpdateManifest& m) { m.schema = 2; },
       E::invalidPQSignature, "", pqKey},
      {"schema 2 with a short pqSignature",
       [&](UpdateManifest& m) {
         schema2(m);
         m.pqSignature = randomBase64(3308);
       },
       E::invalidPQSignature, "", pqKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest m = testing::unsignedManifest("1.4.0", kNow);
    m.publishedAt = "2025-12-31T12:00:00Z";
    c.mutate(m);
    m.signature = c.signature ? c.signature(m) : signer.sign(m.canonicalData());
    std::filesystem::remove(started);
    const std::string useKey = c.key.empty() ? key : (c.key == "-" ? "" : c.key);
    auto got = UpdateSecurity::verify(m, useKey, c.pqKey, fake, {kNow, nullptr});
    EXPECT_EQ(got, c.want) << (got ? describe(*got) : "passed");
    EXPECT_EQ(std::filesystem::exists(started), c.verifierStarts);
  }
}

TEST(UpdateSecurity, Versions) {
  using V = std::vector<int64_t>;
  struct Parse {
    const char* text;
    bool exact;
    std::optional<V> want;
  };
  const Parse parses[] = {
      {"1.2.3", true, V{1, 2, 3}},           {"0.0.0", true, V{0, 0, 0}},
      {"1.2", true, std::nullopt},           {"1.2", false, V{1, 2}},
      {"13", false, std::nullopt},           {"1.2.3.4", false, std::nullopt},
      {"1..3", true, std::nullopt},          {"1.2.", true, std::nullopt},
      {".1.2", true, std::nullopt},          {"01.2.3", true, std::nullopt},
      {"1.2.999999", true, V{1, 2, 999999}}, {"1.2.1000000", true, std::nullopt},
      {"1.2.0999999", true, std::nullopt},   {"1.+2.3", true, std::nullopt},
      {"1.2.3 ", true, std::nullopt},        {"", false, std::nullopt},
      {"١.2.3", true, std::nullopt},  // non-ASCII digit
  };
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(UpdateSecurity::parseVersion(p.text, p.exact), p.want);
  }

  const auto less = std::strong_ordering::less, same = std::strong_ordering::equal,
             more = std::strong_ordering::greater;
  struct Compare {
    const char* lhs;
    const char* rhs;
    std::strong_ordering want;
  };
  const Compare compares[] = {
      {"1.2", "1.2.0", same},
      {"1.10.0", "1.9.9", more},
      {"1.4.0", "1.4.1", less},
      {"2.0", "1.99.99", more},
      {"14.0.0", "13.0", more},
      {"13.0.0", "13.0.1", less},
      // Not both versions: digit runs by value, the rest byte by byte.
      {"1.2.3-beta", "1.2.3-beta", same},
      {"v10", "v9", more},
      {"1.2.3-beta", "1.2.10-beta", less},
      {"a", "b", less},
      {"1.2.3", "1.2.3a", less},
      {"", "1.0", less},
  };
  for (const Compare& c : compares) {
    SCOPED_TRACE(StrCat(c.lhs, " vs ", c.rhs));
    EXPECT_EQ(UpdateSecurity::compareVersions(c.lhs, c.rhs), c.want);
  }

  struct System {
    const char* running;
    const char* minimum;
    bool want;
  };
  const System systems[] = {
      {"14.0.0", "13.0", true},  {"14.0.0", "14.0", true},   {"14.0.0", "14.0.1", false},
      {"13.6.0", "14.0", false}, {"14.2.1", "14.2.1", true},
  };
  for (const System& s : systems) {
    SCOPED_TRACE(StrCat(s.running, " for ", s.minimum));
    EXPECT_EQ(UpdateSecurity::systemSupports(s.minimum, s.running), s.want);
  }
  EXPECT_TRUE(UpdateSecurity::parseVersion(UpdateSecurity::runningSystemVersion(), true));
}

TEST(UpdateFailure, ClassifyAndSentences) {
  using F = UpdateFailure;
  struct Classify {
    UpdateError error;
    UpdateFailure want;
  };
  const Classify classes[] = {
      {UpdateError::urlLoading(Error::New("dial tcp: connection refused")), F::network},
      {UpdateError::badServerResponse(), F::network},
      {UpdateError::cannotOpenFile(), F::network},
      {UpdateError::decoding(Error::New("bad json")), F::verification},
      {UpdateError::fileSystem(Error::FromErrno(ENOSPC, "write")), F::localFile},
      {UpdateError::of(E::malformedManifest), F::verification},
      {UpdateError::of(E::unsupportedPlatform), F::unsupportedSystem},
      {UpdateError::of(E::unsafeURL), F::verification},
      {UpdateError::of(E::invalidPublicKey), F::configuration},
      {UpdateError::of(E::invalidSignature), F::verification},
      {UpdateError::of(E::invalidPQSignature), F::verification},
      {UpdateError::of(E::checksumMismatch), F::checksum},
      {UpdateError::of(E::rollbackManifest), F::rollbackProtection},
      {UpdateError::other("something unrelated"), F::unknown},
  };
  for (const Classify& c : classes) {
    SCOPED_TRACE(c.error.description);
    EXPECT_EQ(F::classify(c.error), c.want);
  }

  struct Sentence {
    UpdateFailure failure;
    const char* en;
    const char* zh;
  };
  const Sentence golden[] = {
      {F::network,
       "The official update service could not be reached. Check your network and try again.",
       "无法连接官方更新服务，请检查网络后重试。"},
      {F::configuration, "Update security configuration is missing. Reinstall Quorvalen.",
       "更新安全配置缺失，请重新安装 Quorvalen。"},
      {F::verification,
       "The update manifest or signature could not be verified. The update was stopped.",
       "更新签名或清单验证失败，已停止更新。"},
      {F::unsupportedSystem, "This update does not support the current macOS version.",
       "这个更新不支持当前 macOS 版本。"},
      {F::rollbackProtection, "Rollback protection rejected an older update version.",
       "更新版本低于已验证版本，已被回滚保护拦截。"},
      {F::checksum, "The downloaded file failed verification. Download it again.",
       "下载文件校验失败，请重新下载。"},
      {F::localFile, "The update file could not be saved or opened. Check available disk space.",
       "无法保存或打开更新文件，请检查磁盘空间。"},
      {F::unknown, "The update failed. Try again; if it continues, reinstall Quorvalen.",
       "更新失败，请重试；如仍失败，请重新安装。"},
  };
  for (const Sentence& s : golden) {
    SCOPED_TRACE(s.en);
    EXPECT_EQ(s.failure.message(false), s.en);
    EXPECT_EQ(s.failure.message(true), s.zh);
  }
}

TEST(UpdateSecurity, Sha256StreamsTheFile) {
  testsupport::TempDir dir("qv-update-hash");
  const std::filesystem::path p = dir.File("pkg");
  // Larger than one read, and not a multiple of it.
  std::string data(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  testing::writeFile(p, data);
  auto got = UpdateSecurity::sha256(p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, HexEncode(crypto::Sha256(AsBytes(data))));
  testing::writeFile(p, "");
  EXPECT_EQ(UpdateSecurity::sha256(p).value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = UpdateSecurity::sha256(dir.File("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsErrno(ENOENT));
}

TEST(UpdateSecurity, ResponseMustComeFromTheDownloadHostOverHttps) {
  const std::string host(UpdateSecurity::downloadHost());
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"https://" + host + "/feed.json", true},
      {"https://" + host + ":8443/any/path?q=1#f", true},
      {"http://" + host + "/feed.json", false},
      {"HTTPS://" + host + "/feed.json", false},
      {"https://other.example/feed.json", false},
      {"https://" + host + ".other.example/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UpdateSecurity::responseIsAllowed({true, 200, c.url}), c.want);
  }
}

TEST(UpdateSecurity, BundledVerifierMustExistAndBeExecutable) {
  testsupport::TempDir dir("qv-update-bundle");
  testing::StaticBundle bundle;
  bundle.path = std::filesystem::path(dir.path()) / "X.app";
  const auto helpers = bundle.path / "Contents" / "Helpers";
  const auto program = helpers / "quorvalen-pqverify";
  EXPECT_FALSE(UpdateSecurity::bundledPQVerifierURL(bundle)) << "missing";
  std::filesystem::create_directories(program);
  EXPECT_FALSE(UpdateSecurity::bundledPQVerifierURL(bundle)) << "a folder";
  std::filesystem::remove(program);
  testing::writeScript(program, "exit 0");
  ::chmod(program.c_str(), 0644);
  EXPECT_FALSE(UpdateSecurity::bundledPQVerifierURL(bundle)) << "not executable";
  ::chmod(program.c_str(), 0755);
  EXPECT_EQ(UpdateSecurity::bundledPQVerifierURL(bundle), program);
}

// The verifier program's ways to end, each judged by exit status alone and within the limit.
TEST(UpdateSecurity, VerifierChild) {
  testsupport::TempDir dir("qv-update-child");
  const std::filesystem::path d = dir.path();
  const std::string text = "schema=2\nplatform=macos\n";
  const auto expected = d / "expected";
  testing::writeFile(expected, text);
  struct Case {
    const char* name;
    std::string script;
    bool want;
    std::string input = "";  // "" : text
  };
  const std::string big(4 << 20, 'm');  // far more than a pipe holds
  const Case cases[] = {
      {"takes its arguments and the whole text",
       StrCat("[ \"$#\" = 4 ] && [ \"$1\" = -public ] && [ \"$2\" = 'K+/=' ] && "
              "[ \"$3\" = -signature ] && [ \"$4\" = 'S  s' ] || exit 3\n"
              "cat > '",
              (d / "got").string(), "'; cmp -s '", (d / "got").string(), "' '", expected.string(),
              "'"),
       true},
      {"exit 1", "cat >/dev/null; exit 1", false},
      {"exit 0 after megabytes of output",
       "head -c 8000000 /dev/zero; head -c 8000000 /dev/zero >&2;"
       " cat >/dev/null; exit 0",
       true},
      {"endless output", "cat >/dev/null; exec yes", false},
      {"ended by a signal", "cat >/dev/null; kill -KILL $$", false},
      {"hangs", "exec sleep 60", false},
      {"hangs after reading", "cat >/dev/null; exec sleep 60", false},
      {"closes its input and exits 0", "exec 0<&-; exit 0", false, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = d / "verifier";
    testing::writeScript(program, c.script);
    const auto start = std::chrono::steady_clock::now();
    const bool got = UpdateSecurity::runPQVerifier(program, "K+/=", "S  s",
                                                   c.input.empty() ? text : c.input, 500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, c.want);
    EXPECT_LT(took, 5s);
  }
  EXPECT_FALSE(UpdateSecurity::runPQVerifier(d / "absent", "K", "S", text, 500ms));
  EXPECT_FALSE(UpdateSecurity::runPQVerifier("relative-name", "K", "S", text, 500ms));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

TEST(FolderBundle, ReadsTheTextValuesOfItsInformationList) {
  testsupport::TempDir dir("qv-update-info");
  const std::filesystem::path app = std::filesystem::path(dir.path()) / "X.app";
  auto empty = FolderBundle::open(app);
  ASSERT_TRUE(empty.ok()) << "no information list reads as empty";
  EXPECT_FALSE(empty->infoString("QuorvalenUpdateFeedURL"));
  EXPECT_EQ(empty->bundlePath(), app);

  std::filesystem::create_directories(app / "Contents");
  testing::writeFile(
      app / "Contents" / "Info.json",
      R"({"QuorvalenUpdateFeedURL":"https://h/feed.json","QuorvalenUpdatePublicKey":7,)"
      R"("CFBundleShortVersionString":"1.4.0"})");
  auto b = FolderBundle::open(app);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->infoString("QuorvalenUpdateFeedURL"), "https://h/feed.json");
  EXPECT_FALSE(b->infoString("QuorvalenUpdatePublicKey")) << "not text: absent";
  EXPECT_EQ(b->infoString("CFBundleShortVersionString"), "1.4.0");

  testing::writeFile(app / "Contents" / "Info.json", "{");
  EXPECT_FALSE(FolderBundle::open(app).ok());
}

}  // namespace
}  // namespace qv::app
