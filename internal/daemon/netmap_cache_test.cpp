/*
 * Exercises the last-known-good map cache end to end through saveCachedNetmap and loadCachedNetmap
 * in temporary directories. RichMap builds a map with awkward text, extreme numbers and large byte
 * fields; it must survive a round trip and re-save to the same bytes. WriteEnvelope hand-builds
 * files so that each load check can be reached on its own. Other tests pin the size limit, the
 * order of the load checks, MAC coverage of the map's values, coordinator URL normalisation, and
 * that an invalid map is never written.
 */
#include "internal/daemon/netmap_cache.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/daemon/netmap_cache_json.h"
#include "internal/types/records.h"
#include "internal/types/test_key.h"
#include "platform/base/encoding.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::StartsWith;
using testsupport::ReadFile;
using testsupport::TempDir;
using types::testing::NewKey;

constexpr std::string_view kCoord = "https://coord.example.net";
constexpr std::string_view kRole = "exit";

// Falls back to a default key if the public key cannot be derived, so a bad key shows up as a
// mismatch in the test rather than a crash.
types::Key PublicOf(const types::Key& priv) { return priv.Public().value_or(types::Key()); }

// A failed parse fails the test and returns a default time.
OffsetTime TimeAt(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value_or(OffsetTime{});
}

// A map that exercises every kind of field: offsets, nanoseconds, omitempty fields both set and
// unset, Unicode, and the characters the encoder escapes.
types::Netmap RichMap(const types::Key& priv) {
  types::Netmap m;
  // The largest uint64 value, which would expose any signed or floating-point conversion in the
  // codec.
  m.Version = 18446744073709551615ull;
  m.Self.ID = "self-\u00e9";
  // Characters an encoder may escape (<, &, >, U+2028, U+2029, quote, backslash) sit next to
  // multi-byte text and a four-byte emoji.
  m.Self.Name = "mac <&> \u2028\u2029 \u6771\u4eac \U0001F600 \"q\" \\";
  m.Self.User = "u\tser\n";
  m.Self.Platform = "macOS";
  m.Self.Key = PublicOf(priv);
  m.Self.MeshIPs = {"100.64.0.1", "fd7a:115c:a1e0::1"};
  m.Self.LastSeen = TimeAt("2025-01-02T03:04:05.123456789+05:30");
  m.Self.Capabilities.Exit = true;
  types::Node p;
  p.ID = "peer-1";
  p.Name = "\u00fcber\x7f";
  p.Key = NewKey();
  p.PQKEMPublicKey = Bytes(1184, 0xab);
  p.Sig = {0, 1, 2, 255};
  p.MeshIPs = {"100.64.0.2"};
  p.Endpoints = {"192.0.2.1:41641", "[2001:db8::1]:41641"};
  p.AllowedIPs = {"0.0.0.0/0"};
  p.Role = "exit";
  // An empty tag must survive the round trip rather than be dropped.
  p.Tags = {"tag:a", ""};
  p.Online = true;
  p.LastSeen = TimeAt("1999-12-31T23:59:59.000000001-00:30");
  p.SelectedExitID = "x";
  // A peer with only ID and key set, so its optional fields stay unset.
  types::Node bare;
  bare.ID = "peer-2";
  bare.Key = NewKey();
  m.Peers = {p, bare};
  m.PQSessions = {types::PQSession{"self-\u00e9", "peer-1", Bytes(1088, 7), Bytes(3309, 9)}};
  m.Relays = {"relay.example:443|obfs|k|YWJj"};
  return m;
}

TEST(NetmapCache, RichMapRoundTripsAndSavesAgainByteForByte) {
  TempDir tmp;
  const types::Key priv = NewKey();
  const types::Netmap m = RichMap(priv);
  ASSERT_TRUE(saveCachedNetmap(tmp.path(), kCoord, priv, kRole, m).ok());
  const std::string path = tmp.File("netmap-lkg.json");
  const std::string first = ReadFile(path);
  // The file starts with the payload keys in codec order and the normalised coordinator URL.
  EXPECT_THAT(first, StartsWith("{\"schema\":1,\"coordURL\":\"https://coord.example.net\","
                                "\"nodeKey\":\"" +
                                PublicOf(priv).String() + "\",\"role\":\"exit\",\"netmap\":{"));
  // Loosening the mode lets the test see that loading tightens it back.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  auto loaded = loadCachedNetmap(tmp.path(), kCoord, kRole, priv);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, m);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The load left the file readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saving the loaded map reproduces the file exactly, so decoding and re-encoding lose nothing.
  ASSERT_TRUE(saveCachedNetmap(tmp.path(), kCoord, priv, kRole, *loaded).ok());
  EXPECT_EQ(ReadFile(path), first);
}

// Only a map built in code can hold invalid UTF-8; it is cached as it will be read back.
TEST(NetmapCache, MapWithInvalidUTF8StillLoads) {
  TempDir tmp;
  const types::Key priv = NewKey();
  types::Netmap m = RichMap(priv);
  m.Peers[0].Name = "bad \xff\xfe name \\ufffd";
  ASSERT_TRUE(saveCachedNetmap(tmp.path(), kCoord, priv, kRole, m).ok());
  auto loaded = loadCachedNetmap(tmp.path(), kCoord, kRole, priv);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Peers[0].Name, "bad \ufffd\ufffd name \\ufffd");
}

// Writes an envelope around payload with a correct MAC under mac_key, then extra top-level
// text before the final "}".
void WriteEnvelope(const TempDir& tmp, const cachedNetmapPayload& payload,
                   const types::Key& mac_key, const std::string& extra = "") {
  // Same construction as saveCachedNetmap: the MAC goes over the marshalled payload, then the
  // closing brace is replaced by the mac key, extra, and a new brace.
  std::string text = json::Marshal(payload);
  const auto mac = netmapCacheMAC(text, mac_key);
  text.pop_back();
  text += ",\"mac\":\"" + Base64Encode(mac, Base64::kRawStd) + "\"" + extra + "}";
  tmp.WriteFile("netmap-lkg.json", text);
}

// The limit is inclusive: a file of exactly kMaxCachedNetmapSize bytes (8 << 20 = 8388608) loads,
// and one byte more is refused.
TEST(NetmapCache, SizeLimitCountsEveryByteOfTheFile) {
  TempDir tmp;
  const types::Key priv = NewKey();
  cachedNetmapPayload p{1, std::string(kCoord), PublicOf(priv).String(), std::string(kRole),
                        RichMap(priv)};
  std::string base = json::Marshal(p);
  const auto mac = netmapCacheMAC(base, priv);
  base.pop_back();
  // An unknown padding key follows mac. The MAC stays valid because the reader drops keys it does
  // not know before re-encoding.
  base += ",\"mac\":\"" + Base64Encode(mac, Base64::kRawStd) + "\",\"padding\":\"\"}";
  // Grow the unknown key's value until the file is exactly at the limit.
  std::string exact = base;
  // base ends in ""}, so inserting at size() - 2 puts the filler between the padding value's
  // quotes and keeps the JSON valid.
  exact.insert(exact.size() - 2, std::string(kMaxCachedNetmapSize - base.size(), 'p'));
  ASSERT_EQ(exact.size(), 8388608u);
  tmp.WriteFile("netmap-lkg.json", exact);
  auto at_limit = loadCachedNetmap(tmp.path(), kCoord, kRole, priv);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  EXPECT_EQ(*at_limit, p.Netmap) << "an unknown key is neither kept nor covered";

  // One more filler byte makes the file 8388609 bytes.
  exact.insert(exact.size() - 2, "p");
  tmp.WriteFile("netmap-lkg.json", exact);
  auto over = loadCachedNetmap(tmp.path(), kCoord, kRole, priv);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "cached netmap exceeds 8388608 bytes");
}

// Each case breaks one thing, and also everything the later checks look at, so a check that
// ran out of order would report the wrong failure.
TEST(NetmapCache, LoadChecksInOrderAndReportsTheFirstFailure) {
  const types::Key priv = NewKey();
  const types::Key other = NewKey();
  const cachedNetmapPayload good{1, std::string(kCoord), PublicOf(priv).String(),
                                 std::string(kRole), RichMap(priv)};
  types::Netmap zero_version = good.Netmap;
  zero_version.Version = 0;
  types::Netmap no_id = good.Netmap;
  no_id.Self.ID = "";

  struct Case {
    const char* name;
    std::function<void(const TempDir&)> write;
    std::string want;  // the whole error text, or its start when it ends in "*"
  };
  auto with = [&](auto change) {
    cachedNetmapPayload p = good;
    change(p);
    return p;
  };
  // The checks run as decode, schema, coordinator, node key, role, MAC, then map validation. For
  // example, the role case signs with a fresh key, so a MAC check run before the role check would
  // report authentication instead.
  const Case cases[] = {
      {"not JSON", [&](const TempDir& t) { t.WriteFile("netmap-lkg.json", "{\"schema\":1,"); },
       "decode cached netmap: json: *"},
      {"wrong type",
       [&](const TempDir& t) {
         // Schema 2 would also fail later, but a version given as a string fails decoding first,
         // and the error names the field by its path.
         t.WriteFile("netmap-lkg.json", "{\"schema\":2,\"netmap\":{\"version\":\"7\"}}");
       },
       "decode cached netmap: json: field \"netmap.version\": *"},
      {"binary",
       [&](const TempDir& t) { t.WriteFile("netmap-lkg.json", std::string("\0\xff", 2)); },
       "decode cached netmap: *"},
      {"schema 2",
       [&](const TempDir& t) {
         // Schema 2 is reported even though the coordinator and the MAC key are wrong as well.
         WriteEnvelope(t, with([](auto& p) {
                         p.Schema = 2;
                         p.CoordURL = "other";
                       }),
                       other);
       },
       "unsupported cached netmap schema 2"},
      {"schema missing",
       [&](const TempDir& t) { t.WriteFile("netmap-lkg.json", "{\"coordURL\":\"x\"}"); },
       "unsupported cached netmap schema 0"},
      {"coordinator",
       [&](const TempDir& t) {
         WriteEnvelope(t, with([&](auto& p) {
                         // The quotes inside the URL show that the error text quotes and escapes
                         // it.
                         p.CoordURL = "https://evil.example/\"x\"";
                         p.NodeKey = PublicOf(other).String();
                       }),
                       other);
       },
       "cached netmap belongs to coordinator \"https://evil.example/\\\"x\\\"\""},
      {"scheme changed",
       [&](const TempDir& t) {
         // Only the scheme differs; normalisation trims space and trailing slashes, nothing else.
         WriteEnvelope(t, with([](auto& p) { p.CoordURL = "http://coord.example.net"; }), priv);
       },
       "cached netmap belongs to coordinator \"http://coord.example.net\""},
      {"other device",
       [&](const TempDir& t) {
         WriteEnvelope(t, with([&](auto& p) {
                         p.NodeKey = PublicOf(other).String();
                         p.Role = "plain";
                       }),
                       other);
       },
       "cached netmap belongs to another device"},
      {"role",
       [&](const TempDir& t) {
         WriteEnvelope(t, with([](auto& p) { p.Role = "plain"; }), NewKey());
       },
       "cached netmap belongs to role \"plain\""},
      {"sealed under another key",
       [&](const TempDir& t) {
         // A zero version would fail validation, so getting an authentication failure shows the
         // MAC is checked first.
         WriteEnvelope(t, with([&](auto& p) { p.Netmap = zero_version; }), other);
       },
       "cached netmap authentication failed"},
      {"mac missing",
       [&](const TempDir& t) { t.WriteFile("netmap-lkg.json", json::Marshal(good)); },
       "cached netmap authentication failed"},
      {"mac padded",
       [&](const TempDir& t) {
         // The tag is encoded without Base64::kRawStd, the padded form this case is named for, so
         // the reader's unpadded decoding must reject it.
         std::string text = json::Marshal(good);
         text.pop_back();
         text += ",\"mac\":\"" + Base64Encode(netmapCacheMAC(json::Marshal(good), priv)) + "\"}";
         t.WriteFile("netmap-lkg.json", text);
       },
       "cached netmap authentication failed"},
      {"mac truncated",
       [&](const TempDir& t) {
         std::string text = json::Marshal(good);
         text.pop_back();
         auto mac = netmapCacheMAC(json::Marshal(good), priv);
         // Only 31 of the tag's bytes, so a shortened tag never compares equal.
         text += ",\"mac\":\"" + Base64Encode(ByteView(mac).first(31), Base64::kRawStd) + "\"}";
         t.WriteFile("netmap-lkg.json", text);
       },
       "cached netmap authentication failed"},
      {"version zero",
       [&](const TempDir& t) {
         // A correct MAC over a zero-version map: the validation error comes back wrapped as
         // "invalid cached netmap".
         WriteEnvelope(t, with([&](auto& p) { p.Netmap = zero_version; }), priv);
       },
       "invalid cached netmap: netmap version is zero"},
      {"self without ID",
       [&](const TempDir& t) { WriteEnvelope(t, with([&](auto& p) { p.Netmap = no_id; }), priv); },
       "invalid cached netmap: netmap self identity is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.write(tmp);
    auto got = loadCachedNetmap(tmp.path(), kCoord, kRole, priv);
    ASSERT_FALSE(got.ok());
    if (c.want.back() == '*') {
      EXPECT_THAT(got.error().message(), StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }

  // A missing file is a kNotFound error, distinct from a cache that is present but bad.
  TempDir none;
  auto missing = loadCachedNetmap(none.path(), kCoord, kRole, priv);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
}

// Each tampered value still decodes, so the failure must come from the MAC rather than from the
// parser.
TEST(NetmapCache, FlippingAnyByteInsideTheMapFailsAuthentication) {
  TempDir tmp;
  const types::Key priv = NewKey();
  ASSERT_TRUE(saveCachedNetmap(tmp.path(), kCoord, priv, kRole, RichMap(priv)).ok());
  const std::string saved = ReadFile(tmp.File("netmap-lkg.json"));
  // Values whose change still decodes: a digit of the version, a letter of a name, a base64
  // character of a signature, a digit of a time.
  for (const std::string& from : {std::string("\"version\":1844"), std::string("\"name\":\"mac"),
                                  std::string("\"sig\":\"AAEC"), std::string("03:04:05.12")}) {
    SCOPED_TRACE(from);
    const size_t at = saved.find(from);
    ASSERT_NE(at, std::string::npos);
    std::string tampered = saved;
    char& c = tampered[at + from.size() - 1];
    // The last character of each pattern is bumped: '4' of 1844 becomes '3', 'c' of mac becomes
    // 'd', 'C' of the signature text becomes 'D', and '2' of .12 becomes '3'.
    c = c == '1' ? '2' : c == 'c' ? 'd' : c == 'C' ? 'D' : '3';
    tmp.WriteFile("netmap-lkg.json", tampered);
    auto got = loadCachedNetmap(tmp.path(), kCoord, kRole, priv);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "cached netmap authentication failed");
  }
}

TEST(NetmapCache, CoordinatorURLIsComparedAfterTrimmingSpaceAndTrailingSlashes) {
  const types::Key priv = NewKey();
  struct Case {
    const char* saved_with;
    const char* loaded_with;
    bool ok;
  };
  // Trailing slashes and surrounding white space on either side are ignored; a different scheme or
  // an extra path segment is not.
  const Case cases[] = {
      {"https://coord.example.net///", "https://coord.example.net", true},
      {"  https://coord.example.net/\n", "https://coord.example.net//  ", true},
      {"https://coord.example.net", "\thttps://coord.example.net/", true},
      {"https://coord.example.net", "http://coord.example.net", false},
      {"https://coord.example.net/a/", "https://coord.example.net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved_with);
    TempDir tmp;
    ASSERT_TRUE(saveCachedNetmap(tmp.path(), c.saved_with, priv, kRole, RichMap(priv)).ok());
    EXPECT_EQ(loadCachedNetmap(tmp.path(), c.loaded_with, kRole, priv).ok(), c.ok);
  }
  // Unicode spaces such as U+3000 and U+00A0 are trimmed too, and a URL of only slashes normalises
  // to the empty string.
  EXPECT_EQ(normalizedCoordURL(" \u3000https://x.example//\u00a0"), "https://x.example");
  EXPECT_EQ(normalizedCoordURL("///"), "");
}

// Each change makes validateCacheableNetmap fail, and saveCachedNetmap must return the same error
// text without creating the file.
TEST(NetmapCache, IncompleteOrForeignMapsAreNeverWritten) {
  const types::Key priv = NewKey();
  struct Case {
    const char* name;
    std::function<void(types::Netmap&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"version 0", [](auto& m) { m.Version = 0; }, "netmap version is zero"},
      {"no ID", [](auto& m) { m.Self.ID.clear(); }, "netmap self identity is incomplete"},
      {"no mesh address", [](auto& m) { m.Self.MeshIPs.clear(); },
       "netmap self identity is incomplete"},
      {"other key", [](auto& m) { m.Self.Key = NewKey(); },
       "netmap self key does not match device identity"},
      {"zero key", [](auto& m) { m.Self.Key = types::Key(); },
       "netmap self key does not match device identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    types::Netmap m = RichMap(priv);
    c.change(m);
    EXPECT_EQ(validateCacheableNetmap(priv, m).message(), c.want);
    EXPECT_EQ(saveCachedNetmap(tmp.path(), kCoord, priv, kRole, m).message(), c.want);
    EXPECT_FALSE(std::filesystem::exists(tmp.File("netmap-lkg.json")));
  }
}

}  // namespace
}  // namespace qv::daemon
