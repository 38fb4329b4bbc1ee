/*
 * Tests the qv::net address types through their public entry points: parsing and canonical text,
 * error messages, classification predicates, stepping and ordering, prefix masking and
 * containment, endpoint text and sockaddr conversion, and host:port splitting. Most tests are
 * tables of input and expected result run through one loop. Parse tests print each value and parse
 * the text again, so String() and the parsers have to stay inverse. Containment is checked against
 * a hand-written table and against RefContains, a bit-by-bit reference, over random prefixes. Hash
 * sets built from lists with known duplicates check that equal values collapse while mapped,
 * unmapped and zoned forms stay apart.
 */
#include "platform/net/ip.h"

#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/bytes.h"

namespace qv::net {
namespace {

// Canonical text means lowercase hex, leading zeros dropped, and the longest run of two or more
// zero fields written as "::"; only the ::ffff: form keeps a dotted IPv4 tail.
TEST(IPAddrTest, CanonicalText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::A", "2001:db8::a"},
      // RFC 5952 4.2.3: of equal runs the first is compressed.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      // 4.2.3: the longest run wins.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      // 4.2.2: a single zero field is not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:0:0:4:5:0:0:0", "1:0:0:4:5::"},
      // IPv4-mapped addresses keep their form and print with the dotted tail.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:ffff:1.2.3.4", "::ffff:1.2.3.4"},
      // Other embedded IPv4 forms are plain IPv6.
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%25", "fe80::1%25"},
      {"FE80::ABCD%Wi-Fi_2.a", "fe80::abcd%Wi-Fi_2.a"},
      {"fe80::1%abcdefghijklmno", "fe80::1%abcdefghijklmno"},  // 15, as long as a name gets
  };
  // Each case is parsed, printed and parsed again, and the second parse must equal the first, so
  // the zone and the dotted tail survive a round trip through text.
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.want) << c.in;
    // The canonical text parses back to the same value.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again.ok()) << a->String();
    EXPECT_EQ(*again, *a) << c.in;
  }
}

// Each case pairs a text that must fail with a fragment of the reason; the message must also quote
// the input as ParseAddr("...") so a log line shows which text failed.
TEST(IPAddrTest, ParseErrorsNameTheText) {
  struct Case {
    const char* in;
    const char* why;
  } cases[] = {
      {"", "unable to parse IP"},
      {"example.com", "unexpected character"},
      {"1.2.3.04", "leading zero"},
      {"01.2.3.4", "leading zero"},
      {"1.2.3", "too short"},
      {"1.2.3.", "at least one digit"},
      {"1.2.3.4.5", "too long"},
      {"1.2.3.256", ">255"},
      {"1..2.3", "at least one digit"},
      {"1.2.3.4%eth0", "unexpected character"},
      {"%eth0", "missing IPv6 address"},
      {"fe80::1%", "zone must be a non-empty string"},
      // A zone is an interface name or index, so it cannot smuggle text into the places an
      // address is written to.
      {"fe80::1%Wi-Fi 2", "zone must be an interface name"},
      {"fe80::1%abcdefghijklmnop", "zone must be an interface name"},
      {"fe80::1%a%b", "zone must be an interface name"},
      {"fe80::1%a]", "zone must be an interface name"},
      {"fe80::1%a\n", "zone must be an interface name"},
      {"fe80::1%a\r", "zone must be an interface name"},
      {"fe80::1%a/64", "zone must be an interface name"},
      {"fe80::1%a:b", "zone must be an interface name"},
      {"fe80::1%x]:1\nallowed_ip=0.0.0.0/0\nendpoint=[fe80::1%y", "zone must be an interface name"},
      {":::", "at least one digit"},
      {"1:2:3:4:5:6:7:8:9", "trailing garbage"},
      {"1::2::3", "multiple ::"},
      {"12345::", "at most 4 hex digits"},
      {"1:2:3:4:5:6:7", "too short"},
      {"1:2:3:4::5:6:7:8", "at least one field of zeros"},
      {"1:2:3:4:5:6:7:", "colon must be followed"},
      {"::ffff:1.2.3.04", "leading zero"},
      {"::ffff:1.2.3", "too short"},
      {"1::2:3:4:5:6:7:1.2.3.4", "too many hex fields"},
      {"1:2:1.2.3.4", "must replace the final 2 fields"},
      {"g::1", "at least one digit"},
      {"1:2;3::", "want colon"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // The streamed value is only evaluated when the assertion fails, that is when the parse
    // unexpectedly succeeded; ASSERT then stops before error() is read from a success.
    ASSERT_FALSE(a.ok()) << "accepted " << c.in << " as " << a->String();
    std::string msg = a.error().message();
    EXPECT_NE(msg.find(StrCat("ParseAddr(\"", c.in, "\")")), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << c.in << ": " << msg;
  }
  // A NUL inside a zone (the table's texts end at the first one).
  using namespace std::string_view_literals;
  // The sv literal keeps the embedded NUL inside the view's length; read as a C string the text
  // would end at "a" and the zone would look valid. Both the bare-address path and the bracketed
  // endpoint path must refuse it.
  EXPECT_FALSE(ParseAddr("fe80::1%a\0b"sv).ok());
  EXPECT_FALSE(ParseAddrPort("[fe80::1%a\0]:1"sv).ok());
}

TEST(IPAddrTest, Predicates) {
  constexpr unsigned L = 1, P = 2, LL = 4, G = 8, U = 16, M = 32, LLM = 64, ILM = 128;
  struct Case {
    const char* in;
    unsigned want;
  } cases[] = {
      {"127.0.0.1", L},
      {"127.255.0.9", L},
      {"::1", L},
      {"::ffff:127.0.0.1", L},
      {"10.1.2.3", P | G},
      {"172.16.0.1", P | G},
      {"172.31.255.255", P | G},
      {"172.32.0.1", G},
      {"172.15.255.255", G},
      {"192.168.1.1", P | G},
      {"::ffff:192.168.1.1", P | G},
      {"100.64.0.1", G},
      {"fc00::1", P | G},
      {"fdff::1", P | G},
      {"fe00::1", G},
      {"169.254.1.1", LL},
      {"fe80::1", LL},
      {"fe80::1%eth0", LL},
      {"febf::1", LL},
      {"fec0::1", G},
      {"0.0.0.0", U},
      {"::", U},
      {"::ffff:0.0.0.0", 0},
      {"255.255.255.255", 0},
      {"224.0.0.1", M | LLM},
      {"239.1.1.1", M},
      {"ff02::1", M | LLM},
      {"ff01::1", M | ILM},
      {"ff05::2", M},
      {"8.8.8.8", G},
      {"2001:db8::1", G},
  };
  for (const auto& c : cases) {
    IPAddr a = IPAddr::MustParse(c.in);
    unsigned got = (a.IsLoopback() ? L : 0) | (a.IsPrivate() ? P : 0) |
                   (a.IsLinkLocalUnicast() ? LL : 0) | (a.IsGlobalUnicast() ? G : 0) |
                   (a.IsUnspecified() ? U : 0) | (a.IsMulticast() ? M : 0) |
                   (a.IsLinkLocalMulticast() ? LLM : 0) | (a.IsInterfaceLocalMulticast() ? ILM : 0);
    EXPECT_EQ(got, c.want) << c.in;
  }
  IPAddr none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.IsLoopback() || none.IsGlobalUnicast() || none.IsUnspecified() ||
               none.IsMulticast() || none.IsPrivate());
  EXPECT_EQ(none.String(), "invalid IP");
  EXPECT_EQ(none.BitLen(), 0);
}

TEST(IPAddrTest, MappedFormsStayDistinctUntilUnmapped) {
  IPAddr v4 = IPAddr::MustParse("1.2.3.4");
  IPAddr mapped = IPAddr::MustParse("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  // As16 of an IPv4 address yields the mapped bytes, so From16 gives the ::ffff: form, which
  // differs from v4 until Unmap.
  EXPECT_EQ(IPAddr::From16(v4.As16()), mapped);
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(v4.WithZone("eth0"), v4) << "IPv4 addresses take no zone";
  IPAddr z = IPAddr::MustParse("fe80::1%eth0");
  EXPECT_EQ(z.Zone(), "eth0");
  EXPECT_NE(z, z.WithZone(""));
  EXPECT_EQ(z.WithZone("").String(), "fe80::1");
  std::unordered_set<IPAddr> set = {v4, mapped, z, z.WithZone(""), IPAddr::MustParse("1.2.3.4")};
  EXPECT_EQ(set.size(), 4u);
  // A size other than 4 or 16 yields the zero value, here with a null pointer.
  EXPECT_EQ(IPAddr::FromSlice(nullptr, 3), IPAddr());
}

// The zone is kept in place: every length up to an interface name's, compared and ordered as
// text, and longer text handed to WithZone cut to that length.
TEST(IPAddrTest, ZonesOfEveryLengthCompareAsText) {
  const IPAddr bare = IPAddr::MustParse("fe80::1");
  std::vector<IPAddr> zoned;
  // Zones of every length from 1 to kMaxZoneLength, all 'a', must survive parsing, printing and
  // WithZone unchanged, and each must order after the one before, since a zone sorts after its own
  // beginning.
  for (size_t n = 1; n <= kMaxZoneLength; ++n) {
    const std::string zone(n, 'a');
    const IPAddr z = IPAddr::MustParse("fe80::1%" + zone);
    EXPECT_EQ(z.Zone(), zone);
    EXPECT_EQ(z.String(), "fe80::1%" + zone);
    EXPECT_EQ(z, bare.WithZone(zone));
    // Ties between equal addresses fall to the zone, and no zone orders first, so the bare address
    // precedes every zoned form of it.
    EXPECT_LT(bare, z);
    if (!zoned.empty()) {
      EXPECT_LT(zoned.back(), z) << "a zone orders after its own beginning";
    }
    zoned.push_back(z);
  }
  // Zones order as text, not by length: "b" precedes "ba", yet follows the fifteen-character
  // "aaa..." because 'b' is greater than 'a' at the first byte.
  EXPECT_LT(IPAddr::MustParse("fe80::1%b"), IPAddr::MustParse("fe80::1%ba"));
  EXPECT_GT(IPAddr::MustParse("fe80::1%b"), IPAddr::MustParse("fe80::1%aaaaaaaaaaaaaaa"));
  // WithZone keeps at most kMaxZoneLength bytes and stops at the first NUL, so twenty 'x's keep
  // fifteen and "ab\0cd" keeps "ab".
  EXPECT_EQ(bare.WithZone(std::string(20, 'x')).Zone(), std::string(kMaxZoneLength, 'x'));
  EXPECT_EQ(bare.WithZone(std::string_view("ab\0cd", 5)).Zone(), "ab");
  // Replacing a full-length zone with "b" must clear the old bytes behind it; otherwise comparing
  // with a freshly parsed fe80::1%b would see the leftovers.
  EXPECT_EQ(zoned.back().WithZone("b").Zone(), "b") << "a shorter zone leaves nothing behind";
  EXPECT_EQ(zoned.back().WithZone("b"), IPAddr::MustParse("fe80::1%b"));
  // Unmap yields an IPv4 address, which carries no zone, so the zone is dropped.
  EXPECT_EQ(IPAddr::MustParse("::ffff:1.2.3.4%eth0").Unmap().Zone(), "");
}

TEST(IPAddrTest, NextPrevAndOrder) {
  struct Case {
    const char* in;
    const char* next;
    const char* prev;
  } cases[] = {
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"255.255.255.255", "invalid IP", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", "invalid IP"},
      {"::", "::1", "invalid IP"},
      {"::ffff:255.255.255.255", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"::ffff:ffff:ffff:ffff", "0:0:0:1::", "::ffff:ffff:ffff:fffe"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "invalid IP",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"0:0:0:1::", "::1:0:0:0:1", "::ffff:ffff:ffff:ffff"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  // Stepping carries across the two 64-bit halves: ::ffff:ffff:ffff:ffff plus one overflows lo()
  // into hi() and gives 0:0:0:1::. Stepping out of the mapped range gives plain IPv6 (::1:0:0:0),
  // and a carry past either end gives the zero value.
  for (const auto& c : cases) {
    IPAddr a = IPAddr::MustParse(c.in);
    EXPECT_EQ(a.Next().String(), c.next) << c.in;
    EXPECT_EQ(a.Prev().String(), c.prev) << c.in;
  }

  // The expected order: the zero value, then IPv4, then IPv6 by value, with the zone breaking ties
  // only between equal addresses: fe80::1, then %a, then %b, then fe80::2.
  std::vector<IPAddr> want = {
      IPAddr(),
      IPAddr::MustParse("0.0.0.0"),
      IPAddr::MustParse("1.2.3.4"),
      IPAddr::MustParse("1.2.3.5"),
      IPAddr::MustParse("255.255.255.255"),
      IPAddr::MustParse("::"),
      IPAddr::MustParse("::ffff:0.0.0.0"),
      IPAddr::MustParse("::ffff:1.2.3.4"),
      IPAddr::MustParse("fe80::1"),
      IPAddr::MustParse("fe80::1%a"),
      IPAddr::MustParse("fe80::1%b"),
      IPAddr::MustParse("fe80::2"),
  };
  std::vector<IPAddr> got = want;
  // The fixed seed makes the shuffle repeatable; sorting must restore the list exactly, which
  // holds only if operator<=> orders these values consistently.
  std::shuffle(got.begin(), got.end(), std::mt19937(7));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(IPPrefixTest, ParseAndText) {
  struct Case {
    const char* in;
    const char* text;    // nullptr: must fail
    const char* masked;  // or the error fragment
    int bits;
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", 8},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", 0},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32", 32},
      {"192.168.77.200/27", "192.168.77.200/27", "192.168.77.192/27", 27},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32", 32},
      {"2001:db8:ffff::/47", "2001:db8:ffff::/47", "2001:db8:fffe::/47", 47},
      {"::ffff:1.2.3.4/104", "::ffff:1.2.3.4/104", "::ffff:1.0.0.0/104", 104},
      {"::/0", "::/0", "::/0", 0},
      {"::1/128", "::1/128", "::1/128", 128},
      {"fe80::1%eth0/64", nullptr, "zones cannot be present", 0},
      {"1.2.3.4/33", nullptr, "out of range", 0},
      {"::1/129", nullptr, "out of range", 0},
      {"1.2.3.4/08", nullptr, "bad bits", 0},
      {"1.2.3.4/", nullptr, "bad bits", 0},
      {"1.2.3.4/-1", nullptr, "bad bits", 0},
      {"1.2.3.4/ 8", nullptr, "bad bits", 0},
      {"1.2.3.4", nullptr, "no '/'", 0},
      {"1.2.3.04/8", nullptr, "leading zero", 0},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.text == nullptr) {
      ASSERT_FALSE(p.ok()) << "accepted " << c.in;
      EXPECT_NE(p.error().message().find(c.masked), std::string::npos) << p.error().message();
      EXPECT_NE(p.error().message().find(c.in), std::string::npos) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->String(), c.text);
    EXPECT_EQ(p->Masked().String(), c.masked) << c.in;
    EXPECT_EQ(p->Bits(), c.bits);
    // IsSingleIP holds exactly when the length equals the address's bit count: /32 for IPv4, /128
    // for IPv6.
    EXPECT_EQ(p->IsSingleIP(), c.bits == p->Addr().BitLen()) << c.in;
  }
  // Prefix() masks the address and drops the zone, while ParsePrefix refuses a zoned text
  // outright.
  auto p = IPAddr::MustParse("fe80::1:2%eth0").Prefix(64);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->String(), "fe80::/64");
  EXPECT_FALSE(IPAddr::MustParse("1.2.3.4").Prefix(33).ok());
  EXPECT_FALSE(IPAddr::MustParse("1.2.3.4").Prefix(-1).ok());
  EXPECT_FALSE(IPAddr().Prefix(0).ok());
  // A length past 32 makes the constructor return the zero value, which prints "invalid Prefix".
  EXPECT_FALSE(IPPrefix(IPAddr::MustParse("1.2.3.4"), 40).IsValid());
  EXPECT_EQ(IPPrefix().String(), "invalid Prefix");
}

// The prefix math against a bit-by-bit reference.
bool RefContains(const IPPrefix& p, const IPAddr& a) {
  if (!p.IsValid() || !a.IsValid() || !a.Zone().empty() || p.Addr().BitLen() != a.BitLen()) {
    return false;
  }
  auto pb = p.Addr().As16();
  auto ab = a.As16();
  // As16 places an IPv4 address in the last four bytes of the mapped layout, so prefix bit i is
  // bit 96 + i; a /8 compares bits 96 to 103, all of byte 12.
  int skip = a.Is4() ? 96 : 0;
  for (int i = skip; i < skip + p.Bits(); ++i) {
    // Bit i sits in byte i / 8 at shift 7 - i % 8, most significant first: bit 9 is byte 1 under
    // mask 0x40.
    if (((pb[i / 8] >> (7 - i % 8)) & 1) != ((ab[i / 8] >> (7 - i % 8)) & 1)) return false;
  }
  return true;
}

TEST(IPPrefixTest, ContainsAndOverlaps) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::ffff:0:0/96", "10.0.0.1", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "1.2.3.4", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4/31", "1.2.3.5", true},
      {"2001:db8::/33", "2001:db8:7fff::", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},
      {"2001:db8::/65", "2001:db8::8000:0:0:0", false},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
  };
  for (const auto& c : cases) {
    IPPrefix p = IPPrefix::MustParse(c.prefix);
    IPAddr a = IPAddr::MustParse(c.addr);
    EXPECT_EQ(p.Contains(a), c.want) << c.prefix << " " << c.addr;
    EXPECT_EQ(RefContains(p, a), c.want) << "reference disagrees: " << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(IPPrefix().Contains(IPAddr::MustParse("1.2.3.4")));

  // Random prefixes and addresses near them, against the reference.
  std::mt19937_64 rng(42);
  // Each round makes a random base, a prefix of random length over it, and a probe that differs
  // from the base in exactly one bit. The probe is inside exactly when the flipped bit lies at or
  // past the prefix length: in a /24, flipping bit 23 puts it outside and flipping bit 24 keeps it
  // inside.
  for (int i = 0; i < 2000; ++i) {
    bool v4 = i % 2 == 0;
    std::array<uint8_t, 16> b;
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    IPAddr base = v4 ? IPAddr::From4({b[0], b[1], b[2], b[3]}) : IPAddr::From16(b);
    // The length runs over 0 to BitLen inclusive, so both /0 and full-length prefixes occur.
    int bits = static_cast<int>(rng() % (base.BitLen() + 1));
    IPPrefix p(base, bits);
    IPAddr probe = base;
    int flip = static_cast<int>(rng() % base.BitLen());
    auto pb = base.As16();
    int bit = (v4 ? 96 : 0) + flip;
    // The same layout as RefContains; 0x80 >> (bit % 8) selects the bit within its byte.
    pb[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    probe = v4 ? IPAddr::From4({pb[12], pb[13], pb[14], pb[15]}) : IPAddr::From16(pb);
    ASSERT_EQ(p.Contains(probe), RefContains(p, probe)) << p.String() << " " << probe.String();
    ASSERT_EQ(p.Contains(probe), flip >= bits) << p.String() << " " << probe.String();
    // The prefix is built from the unmasked base, so its masked form must still contain that base.
    ASSERT_TRUE(p.Masked().Contains(base));
  }

  struct Ov {
    const char* a;
    const char* b;
    bool want;
  } ovs[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"0.0.0.0/0", "192.168.0.0/16", true},
      {"0.0.0.0/0", "::/0", false},
      {"::/0", "2001:db8::/32", true},
      {"2001:db8::/32", "2001:db9::/32", false},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.5/32", false},
      {"::ffff:0:0/96", "0.0.0.0/0", false},
  };
  for (const auto& o : ovs) {
    EXPECT_EQ(IPPrefix::MustParse(o.a).Overlaps(IPPrefix::MustParse(o.b)), o.want)
        << o.a << " " << o.b;
  }
  std::unordered_set<IPPrefix> set = {
      IPPrefix::MustParse("10.0.0.0/8"), IPPrefix::MustParse("10.0.0.0/8"),
      IPPrefix::MustParse("10.0.0.0/9"), IPPrefix::MustParse("::ffff:10.0.0.0/104")};
  EXPECT_EQ(set.size(), 3u);
  // With equal addresses the length decides: /8 sorts before /9.
  EXPECT_LT(IPPrefix::MustParse("10.0.0.0/8"), IPPrefix::MustParse("10.0.0.0/9"));
}

// Endpoint text needs brackets exactly when the address is IPv6 and refuses them around IPv4; each
// failure must name both the reason and the input.
TEST(AddrPortTest, TextForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: must fail
    const char* why = "";
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:80", "[::1]:80"},
      {"[2001:DB8::1]:65535", "[2001:db8::1]:65535"},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]:443"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"::1:80", nullptr, "must be surrounded by square brackets"},
      {"[1.2.3.4]:80", nullptr, "square brackets can only be used with IPv6"},
      {"1.2.3.4", nullptr, "not an ip:port"},
      {"1.2.3.4:", nullptr, "no port"},
      {"1.2.3.4:65536", nullptr, "invalid port"},
      {"1.2.3.4:http", nullptr, "invalid port"},
      {"1.2.3.4:-1", nullptr, "invalid port"},
      {"[::1:80", nullptr, "missing ]"},
      {"1.2.3.04:80", nullptr, "leading zero"},
      {"[fe80::1%]:80", nullptr, "zone must be a non-empty string"},
      {"[fe80::1%eth0]]:80", nullptr, "zone must be an interface name"},
      {"[fe80::1%eth0]:1]:80", nullptr, "zone must be an interface name"},
      // A peer-advertised endpoint that would add lines to a configuration text if written
      // back unchanged.
      {"[fe80::1%x]:1\nallowed_ip=0.0.0.0/0\nendpoint=[fe80::1%y]:1", nullptr,
       "zone must be an interface name"},
  };
  for (const auto& c : cases) {
    auto ap = ParseAddrPort(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(ap.ok()) << "accepted " << c.in;
      EXPECT_NE(ap.error().message().find(c.why), std::string::npos) << ap.error().message();
      EXPECT_NE(ap.error().message().find(c.in), std::string::npos) << ap.error().message();
      continue;
    }
    ASSERT_TRUE(ap.ok()) << c.in << ": " << ap.error().message();
    EXPECT_EQ(ap->String(), c.want);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  // The mapped endpoint and the IPv4 one with the same port stay distinct, so three of the four
  // entries remain.
  std::unordered_set<AddrPort> set = {
      AddrPort::MustParse("1.2.3.4:1"), AddrPort::MustParse("1.2.3.4:2"),
      AddrPort::MustParse("[::ffff:1.2.3.4]:1"), AddrPort::MustParse("1.2.3.4:1")};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_LT(AddrPort::MustParse("1.2.3.4:9"), AddrPort::MustParse("1.2.3.5:1"));
}

// Each endpoint must come back unchanged from a sockaddr. The zone travels as an interface index
// in the scope id, so the "lo" cases rely on an interface of that name.
TEST(AddrPortTest, SockaddrRoundTrip) {
  const char* cases[] = {"1.2.3.4:80", "[2001:db8::1]:443", "[::ffff:10.0.0.1]:53",
                         "[fe80::1%lo]:9", "0.0.0.0:0"};
  for (const char* c : cases) {
    AddrPort ap = AddrPort::MustParse(c);
    sockaddr_storage ss;
    socklen_t len = ap.ToSockaddr(ss);
    ASSERT_GT(len, 0u);
    // Without v4_mapped the family follows the address: IPv4 gives AF_INET, and the ::ffff: form
    // stays AF_INET6.
    EXPECT_EQ(ss.ss_family, ap.Addr().Is4() ? AF_INET : AF_INET6) << c;
    EXPECT_EQ(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), ap) << c;
  }
  sockaddr_storage ss;
  AddrPort zoned = AddrPort::MustParse("[fe80::1%lo]:9");
  ASSERT_GT(zoned.ToSockaddr(ss), 0u);
  // The scope id holds the index of the interface the zone names.
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, if_nametoindex("lo"));

  // For a dual-stack socket an IPv4 address is written in its mapped form.
  AddrPort v4 = AddrPort::MustParse("1.2.3.4:80");
  // With v4_mapped an IPv4 endpoint is written as AF_INET6 and reads back in its ::ffff: form;
  // Unmap restores the original address.
  socklen_t len = v4.ToSockaddr(ss, true);
  ASSERT_EQ(ss.ss_family, AF_INET6);
  AddrPort back = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  EXPECT_EQ(back.String(), "[::ffff:1.2.3.4]:80");
  EXPECT_EQ(back.Addr().Unmap(), v4.Addr());

  // An invalid endpoint gives length 0. A length of 2 is too short for either layout, so
  // FromSockaddr returns the zero value.
  EXPECT_EQ(AddrPort().ToSockaddr(ss), 0u);
  EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), 2).IsValid());
}

// SplitHostPort only splits text, so hosts need not be addresses ("example.com", "[host]") and an
// empty host or port passes. Colons outside brackets, and brackets out of place, fail.
TEST(HostPortTest, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: must fail
    const char* port;
  } cases[] = {
      {"example.com:443", "example.com", "443"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[host]:1", "host", "1"},
      {"host", nullptr, "missing port"},
      {"::1:80", nullptr, "too many colons"},
      {"[::1]", nullptr, "missing port"},
      {"[::1]x:80", nullptr, "missing port"},
      {"[::1]::80", nullptr, "too many colons"},
      {"[::1:80", nullptr, "missing ']'"},
      {"a[b:80", nullptr, "unexpected '['"},
      {"a]b:80", nullptr, "unexpected ']'"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(hp.ok()) << "accepted " << c.in;
      EXPECT_NE(hp.error().message().find(c.port), std::string::npos) << hp.error().message();
      continue;
    }
    ASSERT_TRUE(hp.ok()) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
    // For cases with a port, joining the parts and splitting them again must return the same host;
    // the brackets JoinHostPort adds around "::1" or "fe80::1%eth0" are removed again.
    if (*c.port != '\0') {
      EXPECT_EQ(SplitHostPort(JoinHostPort(hp->first, hp->second))->first, hp->first);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
}

}  // namespace
}  // namespace qv::net
