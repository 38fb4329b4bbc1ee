/*
 * Tests the configuration writers and the statistics parser without a device, plus the two helpers
 * they rely on, ParseAllowedIPs and FirstRenderableEndpoint. Keys are built so that their first
 * base64 characters are known. Whole expected texts are then put together from per-peer Block line
 * lists and compared with SameText, which reports only a line number and the key names. Other
 * tests hand our texts to the in-process device parser, run the statistics parser over a table of
 * device-shaped texts, and feed every parser truncated, random, binary and very large input.
 */
#include "internal/wgengine/uapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/wgengine/addresses.h"
#include "platform/base/ascii.h"
#include "platform/base/encoding.h"
#include "platform/wireguard/uapi.h"

namespace qv::wgengine {
namespace {

using net::IPPrefix;

// A key whose every byte is b, with the first byte replaced by first (which fixes the first
// base64 character: 0x00 "A", 0x68 "a", 0xd0 "0", 0xf8 "+", 0xfc "/").
Key KeyWithFirst(uint8_t first, uint8_t b = 0x11) {
  // Every byte starts as b; only byte 0 changes, and byte 0 alone fixes the first base64
  // character, because that character is byte 0 shifted right by two.
  std::array<uint8_t, 32> bytes;
  bytes.fill(b);
  bytes[0] = first;
  return Key(bytes);
}
// Lower-case, as the writer prints keys; the hostile-text test lower-cases its input before
// searching for this form.
std::string Hex(const Key& k) { return HexEncode(k.bytes()); }
// A key of 0x11 bytes with byte 6 set, so that keys differ only from their ninth base64
// character on: 0x00 gives "A" there, 0xf8 gives "+".
Key K6(uint8_t b6) {
  // Bytes 0 to 5 stay equal across every K6 key, so all of them share the eight-character head the
  // radix sort ranks by. Byte 6 starts the third three-byte group and decides the ninth character:
  // 0x00 gives "A", 0x04 gives "B", 0xf8 gives "+".
  Key k = KeyWithFirst(0x11);
  k.mutable_bytes()[6] = b6;
  return k;
}

// Each line gets its own line feed, so the joined text ends in one, just as the writer's text
// does.
std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Configuration texts hold keys, so a mismatch is reported by line number and key name only.
testing::AssertionResult SameText(const std::string& got, const std::string& want) {
  // On a mismatch, the first differing line is reported by the part before its "=", so no key or
  // value ever reaches the log.
  if (got == want) return testing::AssertionSuccess();
  // A trailing line feed yields no empty last piece, so two texts that differ only in that feed
  // split alike; the loop then finds nothing, and the final return names that case.
  auto split = [](const std::string& s) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      if (nl == std::string::npos) nl = s.size();
      v.push_back(s.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return v;
  };
  auto key = [](const std::string& line) { return line.substr(0, line.find('=')); };
  auto g = split(got), w = split(want);
  for (size_t i = 0; i < std::max(g.size(), w.size()); ++i) {
    if (i >= g.size() || i >= w.size() || g[i] != w[i]) {
      return testing::AssertionFailure()
             << "texts differ at line " << i + 1 << ": got key \""
             << (i < g.size() ? key(g[i]) : "<end>") << "\", want key \""
             << (i < w.size() ? key(w[i]) : "<end>") << "\" (" << g.size() << " vs " << w.size()
             << " lines)";
    }
  }
  return testing::AssertionFailure() << "texts differ in their final line feed";
}

const Key kPriv = KeyWithFirst(0x42, 0x77);
// First bytes 0x00, 0x68, 0xd0, 0xf8 and 0xfc give the first characters "A", "a", "0", "+" and
// "/". In ASCII that order is "+" < "/" < "0" < "A" < "a", which is the reverse of their byte
// order for the last three.
const Key kA = KeyWithFirst(0x00), kLowerA = KeyWithFirst(0x68), kDigit = KeyWithFirst(0xd0),
          kPlus = KeyWithFirst(0xf8), kSlash = KeyWithFirst(0xfc);
const Key kPsk = KeyWithFirst(0x99, 0x55);

// Allowed texts go through ParseAllowedIPs, so a text it rejects is dropped here rather than
// reaching the writer.
Peer P(Key k, std::vector<std::string> endpoints = {}, std::vector<std::string> allowed = {},
       int64_t keepalive = 5, Key psk = Key()) {
  return Peer{k, psk, std::move(endpoints), ParseAllowedIPs(allowed), keepalive};
}

// The lines of one peer in the order AppendPeer writes them. The preshared_key line appears only
// when psk is given, and the endpoint line only when endpoint is set.
std::vector<std::string> Block(const Key& k, std::vector<std::string> allowed,
                               std::optional<std::string> endpoint, int64_t keepalive,
                               std::optional<Key> psk = {}) {
  std::vector<std::string> l = {"public_key=" + Hex(k)};
  if (psk) l.push_back("preshared_key=" + Hex(*psk));
  l.push_back("replace_allowed_ips=true");
  for (const auto& a : allowed) l.push_back("allowed_ip=" + a);
  if (endpoint) l.push_back("endpoint=" + *endpoint);
  l.push_back("persistent_keepalive_interval=" + std::to_string(keepalive));
  return l;
}

std::vector<std::string> Cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(UAPIConfig, GoldenTexts) {
  const std::vector<std::string> head = {"private_key=" + Hex(kPriv), "listen_port=41641"};
  struct Case {
    const char* name;
    std::optional<Config> prev;  // set: the incremental form against it
    Config next;
    std::vector<std::string> want;
  };
  Config base{.PrivateKey = kPriv, .ListenPort = 41641};
  // Copies base, so every case shares the private key; the port can be overridden, as the
  // zero-port case does.
  auto with = [&](std::vector<Peer> peers, uint16_t port = 41641) {
    Config c = base;
    c.ListenPort = port;
    c.Peers = std::move(peers);
    return c;
  };
  // In the case with keys that share a first character, the first byte 0x03 makes the first
  // character "A" for every key. The second character is 48 plus the high nibble of byte 1: 0x00
  // gives "w", 0x40 gives "0", 0xf0 gives "/". The expected removal order is therefore 0xf0, 0x40,
  // 0x00, and the duplicate 0x00 key appears once. In the case that goes from A,B to B,C, next
  // does not start with prev's keys, so the removal walk runs and removes only the key of prev
  // that next lacks.
  const std::vector<Case> cases = {
      {"no peers: three lines", {}, base, Cat({head, {"replace_peers=true"}})},
      {"zero listen port and keepalive are written",
       {},
       with({P(kA, {}, {"100.64.0.2/32"}, 0)}, 0),
       Cat({{"private_key=" + Hex(kPriv), "listen_port=0", "replace_peers=true"},
            Block(kA, {"100.64.0.2/32"}, {}, 0)})},
      {"peers in base64 text order, not byte order",
       {},
       with({P(kA), P(kLowerA), P(kDigit), P(kPlus), P(kSlash)}),
       Cat({head,
            {"replace_peers=true"},
            Block(kPlus, {}, {}, 5),
            Block(kSlash, {}, {}, 5),
            Block(kDigit, {}, {}, 5),
            Block(kA, {}, {}, 5),
            Block(kLowerA, {}, {}, 5)})},
      {"A,B to B,C removes A and writes B and C in full",
       with({P(kLowerA, {"192.0.2.1:1"}, {"100.64.0.1/32"}), P(kDigit, {"192.0.2.2:2"})}),
       with({P(kPlus, {"192.0.2.3:3"}, {"100.64.0.3/32"}),
             P(kDigit, {"192.0.2.2:2"}, {"100.64.0.2/32"})}),
       Cat({head,
            {"public_key=" + Hex(kLowerA), "remove=true"},
            Block(kPlus, {"100.64.0.3/32"}, "192.0.2.3:3", 5),
            Block(kDigit, {"100.64.0.2/32"}, "192.0.2.2:2", 5)})},
      {"removals in base64 text order", with({P(kLowerA), P(kA), P(kSlash), P(kPlus)}), base,
       Cat({head,
            {"public_key=" + Hex(kPlus), "remove=true", "public_key=" + Hex(kSlash), "remove=true",
             "public_key=" + Hex(kA), "remove=true", "public_key=" + Hex(kLowerA),
             "remove=true"}})},
      {"later characters order keys sharing the first; a key is removed once",
       with({P(KeyWithFirst(0x03, 0x00)), P(KeyWithFirst(0x03, 0x40)), P(KeyWithFirst(0x03, 0xf0)),
             P(KeyWithFirst(0x03, 0x00))}),
       base,
       Cat({head,
            {"public_key=" + Hex(KeyWithFirst(0x03, 0xf0)), "remove=true",
             "public_key=" + Hex(KeyWithFirst(0x03, 0x40)), "remove=true",
             "public_key=" + Hex(KeyWithFirst(0x03, 0x00)), "remove=true"}})},
      {"keys agreeing in their first eight characters order by the rest",
       {},
       with({P(K6(0x00)), P(K6(0xf8))}),
       Cat({head, {"replace_peers=true"}, Block(K6(0xf8), {}, {}, 5), Block(K6(0x00), {}, {}, 5)})},
      {"such keys are told apart when removing", with({P(K6(0xf8)), P(K6(0x00)), P(K6(0x04))}),
       with({P(K6(0x00))}),
       Cat({head,
            {"public_key=" + Hex(K6(0xf8)), "remove=true", "public_key=" + Hex(K6(0x04)),
             "remove=true"},
            Block(K6(0x00), {}, {}, 5)})},
      {"incremental from no peers removes nothing", base, with({P(kA)}),
       Cat({head, Block(kA, {}, {}, 5)})},
      {"preshared key only when non-zero",
       {},
       with({P(kA, {}, {}, 5, kPsk), P(kDigit, {}, {}, 5, Key())}),
       Cat({head, {"replace_peers=true"}, Block(kDigit, {}, {}, 5), Block(kA, {}, {}, 5, kPsk)})},
      {"allowed prefixes in the peer's order, unmasked, both families",
       {},
       with({P(kA, {},
               {"10.0.0.1/8", "::/0", "100.64.0.7/32", "fd7a:115c:a1e0::7/128", "0.0.0.0/0"})}),
       Cat({head,
            {"replace_peers=true"},
            Block(kA, {"10.0.0.1/8", "::/0", "100.64.0.7/32", "fd7a:115c:a1e0::7/128", "0.0.0.0/0"},
                  {}, 5)})},
      {"endpoints: host names skipped, first parseable wins, texts unchanged",
       {},
       with({P(kA, {"peer.example:41641", "[2001:db8::1]:41641", "192.0.2.9:1"}),
             P(kDigit, {"host-only.example:1", "also.example:2"}), P(kPlus, {}),
             P(kSlash, {"[::ffff:192.0.2.1]:7"})}),
       Cat({head,
            {"replace_peers=true"},
            Block(kPlus, {}, {}, 5),
            Block(kSlash, {}, "[::ffff:192.0.2.1]:7", 5),
            Block(kDigit, {}, {}, 5),
            Block(kA, {}, "[2001:db8::1]:41641", 5)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with prev set goes through the incremental form; the others use the replace form with
    // its replace_peers line.
    std::string got = c.prev ? UAPIConfigUpdate(*c.prev, c.next) : UAPIConfig(c.next);
    EXPECT_TRUE(SameText(got, Lines(c.want)));
  }
}

// An endpoint advertised through the network map must not be able to add lines of its own.
TEST(UAPIConfig, EndpointCannotInjectLines) {
  Config c{.PrivateKey = kPriv, .ListenPort = 1};
  // The first three endpoints carry an embedded line feed or a NUL; the explicit length 13 keeps
  // the NUL and the "x" after it in the string. Only the fourth, a plain address, may become the
  // endpoint line.
  c.Peers = {P(kA, {"[fe80::1%x\nallowed_ip=0.0.0.0/0]:5", std::string("192.0.2.1:5\0x", 13),
                    "192.0.2.1:5\nallowed_ip=0.0.0.0/0", "192.0.2.2:6"})};
  std::string text = UAPIConfig(c);
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("allowed_ip=0.0.0.0/0")));
  EXPECT_THAT(text, testing::HasSubstr("\nendpoint=192.0.2.2:6\n"));
  // Besides the absent injected line, no NUL byte may reach the text at all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), 0);
}

// The device's own parser takes our text whole and sees what we meant.
TEST(UAPIConfig, DeviceParserAcceptsBothForms) {
  Config prev{.PrivateKey = kPriv, .ListenPort = 51820};
  prev.Peers = {P(kA, {"192.0.2.1:1"}, {"100.64.0.1/32"}), P(kDigit)};
  Config next = prev;
  // Against prev, kA is gone and kPlus is new, so the incremental text removes kA first. It then
  // writes kPlus before kDigit, because "+" sorts before "0".
  next.Peers = {P(kPlus, {"[2001:db8::2]:2"}, {"100.64.0.2/32", "::/0"}, 25, kPsk), P(kDigit)};
  for (bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "replace");
    std::string text = incremental ? UAPIConfigUpdate(prev, next) : UAPIConfig(next);
    auto ops = wireguard::ParseSetText(text);
    ASSERT_TRUE(ops.ok()) << ops.error().message();
    ASSERT_TRUE(ops->private_key.has_value());
    EXPECT_TRUE(*ops->private_key == kPriv.array());
    EXPECT_EQ(ops->listen_port, 51820);
    EXPECT_EQ(ops->replace_peers, !incremental);
    // The incremental form puts one removal entry ahead of the two written peers, so peer checks
    // start at index 1 there and at 0 in the replace form.
    size_t first = 0;
    if (incremental) {
      ASSERT_EQ(ops->peers.size(), 3u);
      EXPECT_TRUE(ops->peers[0].public_key == kA.array());
      EXPECT_TRUE(ops->peers[0].remove);
      first = 1;
    } else {
      ASSERT_EQ(ops->peers.size(), 2u);
    }
    const auto& plus = ops->peers[first];
    EXPECT_TRUE(plus.public_key == kPlus.array());
    ASSERT_TRUE(plus.preshared_key.has_value());
    EXPECT_TRUE(*plus.preshared_key == kPsk.array());
    EXPECT_EQ(plus.endpoint, net::AddrPort::MustParse("[2001:db8::2]:2"));
    EXPECT_EQ(plus.persistent_keepalive, 25);
    EXPECT_TRUE(plus.replace_allowed_ips);
    EXPECT_EQ(plus.allowed_ips, (std::vector<IPPrefix>{IPPrefix::MustParse("100.64.0.2/32"),
                                                       IPPrefix::MustParse("::/0")}));
    const auto& digit = ops->peers[first + 1];
    EXPECT_TRUE(digit.public_key == kDigit.array());
    // kDigit has a zero preshared key and no endpoint, so the parsed peer must show neither,
    // rather than zero values.
    EXPECT_FALSE(digit.preshared_key.has_value());
    EXPECT_FALSE(digit.endpoint.has_value());
    EXPECT_FALSE(digit.remove);
  }
}

TEST(ParseAllowedIPs, SkipsBadTextsKeepsOrderNeverMasks) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"100.64.0.2/32", "bogus", "::/0"}, {"100.64.0.2/32", "::/0"}},
      {{"10.0.0.1/8", "192.168.1.0/24"}, {"10.0.0.1/8", "192.168.1.0/24"}},
      {{"", "10.0.0.0", "10.0.0.0/33", "fe80::1%en0/64", " 10.0.0.0/8", "::ffff:1.2.3.4/128"},
       {"::ffff:1.2.3.4/128"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : ParseAllowedIPs(c.in)) got.push_back(p.String());
    EXPECT_EQ(got, c.want);
  }
}

TEST(FirstRenderableEndpoint, FirstParseableTextUnchanged) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // Unbracketed IPv6 with a port, a missing port and port 99999 are skipped; port 0 is accepted,
  // and a mapped address is kept as written.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"a.example:1", "b.example:2"}, ""},
      {{"a.example:1", "192.0.2.1:41641", "192.0.2.2:1"}, "192.0.2.1:41641"},
      {{"2001:db8::1:5", "[2001:db8::1]:5"}, "[2001:db8::1]:5"},
      {{"192.0.2.1", "192.0.2.1:99999", "192.0.2.1:0"}, "192.0.2.1:0"},
      {{"[::ffff:192.0.2.1]:7"}, "[::ffff:192.0.2.1]:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstRenderableEndpoint(c.in), c.want);
}

// A Time that many seconds and nanoseconds from the epoch, to match what the parser builds from
// the two handshake lines.
Time At(int64_t sec, int64_t nsec = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(sec) +
                                                         std::chrono::nanoseconds(nsec)));
}

TEST(ParseUAPIPeerStats, Table) {
  const std::string a = Hex(kA), d = Hex(kDigit);
  struct Case {
    const char* name;
    std::string text;
    PeerStatMap want;
  };
  // In the two-peer case, the second block's zero seconds leave its handshake time unset. For the
  // nanoseconds cases, a nanoseconds line only refines a time that is already set: before the
  // seconds line, or after a zero seconds value, it changes nothing. Each dropped block has a key
  // of 62, 66 or 63 digits, a non-hex digit, or an empty key, so it fails the hex decode, and its
  // values are thrown away when the next public_key line arrives. In the malformed-values case,
  // "+3" parses; "0x10", a leading space, a trailing carriage return, an empty value and a
  // 20-digit value do not. In the extreme case, INT64_MAX seconds overflow when scaled to
  // nanoseconds and are ignored, so -5 takes effect. 9223372036 seconds still fit, but adding
  // INT64_MAX nanoseconds overflows and leaves the time unchanged. The repeated key keeps only its
  // later block because the record is reset at each public_key line and then overwrites the
  // earlier entry.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"interface lines before the first peer are ignored",
       "private_key=" + Hex(kPriv) + "\nlisten_port=51820\nrx_bytes=9\nendpoint=192.0.2.9:9\n",
       {}},
      {"two peers as the device writes them",
       Lines({"private_key=" + Hex(kPriv),
              "listen_port=51820",
              "public_key=" + a,
              "preshared_key=" + Hex(kPsk),
              "protocol_version=1",
              "endpoint=192.0.2.1:41641",
              "last_handshake_time_sec=1700000000",
              "last_handshake_time_nsec=250",
              "tx_bytes=100",
              "rx_bytes=200",
              "persistent_keepalive_interval=5",
              "allowed_ip=100.64.0.1/32",
              "public_key=" + d,
              "endpoint=[2001:db8::1]:7",
              "last_handshake_time_sec=0",
              "last_handshake_time_nsec=0",
              "rx_bytes=0",
              "tx_bytes=0",
              "errno=0",
              ""}),
       {{kA, {net::AddrPort::MustParse("192.0.2.1:41641"), At(1700000000, 250), 200, 100}},
        {kDigit, {net::AddrPort::MustParse("[2001:db8::1]:7"), Time{}, 0, 0}}}},
      {"4in6 endpoint unmapped; last block stored without a final line feed",
       "public_key=" + a + "\nendpoint=[::ffff:192.0.2.1]:51820",
       {{kA, {net::AddrPort::MustParse("192.0.2.1:51820"), Time{}, 0, 0}}}},
      {"nanoseconds after a zero seconds value add nothing",
       Lines({"public_key=" + a, "last_handshake_time_sec=0", "last_handshake_time_nsec=999"}),
       {{kA, {}}}},
      {"nanoseconds before the seconds line add nothing",
       Lines({"public_key=" + a, "last_handshake_time_nsec=5", "last_handshake_time_sec=10"}),
       {{kA, {{}, At(10), 0, 0}}}},
      {"a block without a 32-byte key is dropped with all its values",
       Lines({"public_key=" + a.substr(0, 62), "rx_bytes=1", "public_key=" + a + "00", "rx_bytes=2",
              "public_key=" + a.substr(0, 63) + "g", "rx_bytes=3", "public_key=" + d, "rx_bytes=4",
              "public_key=", "rx_bytes=5"}),
       {{kDigit, {{}, {}, 4, 0}}}},
      {"upper-case hex is a key",
       "public_key=" + std::string("00") + std::string(62, 'A') + "\nrx_bytes=1\n",
       {{KeyWithFirst(0x00, 0xaa), {{}, {}, 1, 0}}}},
      {"values are not trimmed; malformed values keep the field",
       Lines({"public_key=" + a, "endpoint=192.0.2.1:1", "endpoint=nonsense",
              "endpoint= 192.0.2.2:2", "rx_bytes=7", "rx_bytes= 8", "rx_bytes=9\r",
              "rx_bytes=", "tx_bytes=+3", "tx_bytes=0x10", "tx_bytes=99999999999999999999",
              "no equals sign", " rx_bytes=11"}),
       {{kA, {net::AddrPort::MustParse("192.0.2.1:1"), {}, 7, 3}}}},
      {"negative and extreme numbers",
       Lines({"public_key=" + a, "rx_bytes=-9223372036854775808", "tx_bytes=9223372036854775807",
              "last_handshake_time_sec=9223372036854775807", "last_handshake_time_sec=-5",
              "public_key=" + d, "last_handshake_time_sec=9223372036",
              "last_handshake_time_nsec=9223372036854775807", "rx_bytes=-9223372036854775809"}),
       {{kA, {{}, At(-5), INT64_MIN, INT64_MAX}}, {kDigit, {{}, At(9223372036), 0, 0}}}},
      {"a key in two blocks keeps the later block",
       Lines({"public_key=" + a, "rx_bytes=1", "tx_bytes=2", "public_key=" + d, "rx_bytes=3",
              "public_key=" + a, "rx_bytes=4"}),
       {{kA, {{}, {}, 4, 0}}, {kDigit, {{}, {}, 3, 0}}}},
      {"the value is everything after the first equals sign",
       Lines({"public_key=" + a, "endpoint=192.0.2.1:1=2", "rx_bytes==5"}),
       {{kA, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size check catches extra peers, because the loop below visits only the expected keys.
    PeerStatMap got = parseUAPIPeerStats(c.text);
    // Compared field by field so that a failure shows short key forms only.
    EXPECT_EQ(got.size(), c.want.size());
    for (const auto& [k, w] : c.want) {
      auto it = got.find(k);
      if (it == got.end()) {
        ADD_FAILURE() << "missing peer " << k.ShortString();
        continue;
      }
      EXPECT_EQ(it->second.Endpoint, w.Endpoint) << k.ShortString();
      EXPECT_TRUE(it->second.LatestHandshake == w.LatestHandshake) << k.ShortString();
      EXPECT_EQ(it->second.RxBytes, w.RxBytes) << k.ShortString();
      EXPECT_EQ(it->second.TxBytes, w.TxBytes) << k.ShortString();
    }
  }
}

// Truncated, binary and huge inputs: neither parser fails or crashes, and the statistics parser
// never invents a key that is not written out in the text.
TEST(Parsers, SurviveHostileText) {
  // A fixed seed makes any failing case number reproducible.
  std::mt19937_64 rng(20261215);
  const std::string good =
      Lines({"private_key=" + Hex(kPriv), "public_key=" + Hex(kA), "endpoint=[::ffff:1.2.3.4]:5",
             "last_handshake_time_sec=1700000000", "last_handshake_time_nsec=999999999",
             "rx_bytes=1", "tx_bytes=2", "public_key=" + Hex(kDigit), "endpoint=[fe80::1%en0]:1"});
  const std::string alphabet = "=\n\r\t :[]%/.-+0123456789abcdefABCDEFxyz_\0\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Each of the four input kinds gets every fourth iteration.
    switch (i % 4) {
      case 0:  // truncated
        text = good.substr(0, rng() % (good.size() + 1));
        break;
      case 1: {  // bytes flipped or replaced
        text = good;
        // The text is never empty here, because good is non-empty and keeps its length.
        for (int n = 0; n < 8; ++n) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
        break;
      }
      case 2: {  // random bytes, line-shaped
        size_t len = rng() % 400;
        for (size_t j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
        break;
      }
      default: {  // binary
        size_t len = rng() % 400;
        for (size_t j = 0; j < len; ++j) text += static_cast<char>(rng());
      }
    }
    // The parser accepts upper-case hex, so the search runs on a lower-cased copy against the
    // lower-case Hex form.
    std::string lower = text;
    for (char& ch : lower) ch = AsciiLower(ch);
    for (const auto& [k, v] : parseUAPIPeerStats(text)) {
      ASSERT_NE(lower.find(Hex(k)), std::string::npos)
          << "case " << i << " produced a key not in its text";
    }
    std::vector<std::string> pieces;
    // Nine-character pieces taken every seven characters overlap by two, so the helpers also see
    // fragments cut at varied places.
    for (size_t pos = 0; pos < text.size(); pos += 7) pieces.push_back(text.substr(pos, 9));
    for (const auto& p : ParseAllowedIPs(pieces)) EXPECT_TRUE(p.IsValid());
    (void)FirstRenderableEndpoint(pieces);
  }
  // Huge: 100,000 blocks and one line of 8 MiB.
  std::string huge;
  // The varying byte is a uint8_t, so only 256 distinct keys occur; later blocks overwrite earlier
  // ones, and the parser must return exactly 256 entries.
  for (int i = 0; i < 100000; ++i)
    huge += "public_key=" + Hex(KeyWithFirst(0, static_cast<uint8_t>(i))) + "\nrx_bytes=1\n";
  EXPECT_EQ(parseUAPIPeerStats(huge).size(), 256u);
  // An 8 MiB hex value is far longer than 64 digits, so the lone block is dropped and the map
  // stays empty.
  EXPECT_TRUE(parseUAPIPeerStats("public_key=" + std::string(8 << 20, 'a')).empty());
  EXPECT_TRUE(ParseAllowedIPs({std::string(8 << 20, '1')}).empty());
}

}  // namespace
}  // namespace qv::wgengine
