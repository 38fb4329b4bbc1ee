#include "platform/wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qv::wireguard {
namespace {

using net::IPAddr;
using net::IPPrefix;

TEST(AllowedIpsTest, LongestPrefixWinsAndLastClaimOwns) {
  AllowedIps<int> t;
  t.Insert(IPPrefix::MustParse("10.0.0.0/8"), 1);
  t.Insert(IPPrefix::MustParse("10.1.0.0/16"), 2);
  t.Insert(IPPrefix::MustParse("10.1.2.3/32"), 3);
  t.Insert(IPPrefix::MustParse("::/0"), 4);
  t.Insert(IPPrefix::MustParse("2001:db8::/32"), 5);
  struct {
    const char* addr;
    int want;  // 0: none
  } cases[] = {
      {"10.200.0.1", 1},  {"10.1.9.9", 2},    {"10.1.2.3", 3},        {"11.0.0.1", 0},
      {"2001:db8::1", 5}, {"2001:db9::1", 4}, {"::ffff:10.1.2.3", 4},
  };
  for (const auto& c : cases) {
    const int* got = t.Lookup(IPAddr::MustParse(c.addr));
    EXPECT_EQ(got ? *got : 0, c.want) << c.addr;
  }
  // A prefix belongs to the last peer that claims it.
  t.Insert(IPPrefix::MustParse("10.1.0.0/16"), 7);
  EXPECT_EQ(*t.Lookup(IPAddr::MustParse("10.1.9.9")), 7);
  EXPECT_TRUE(t.PrefixesOf(2).empty());
}

TEST(AllowedIpsTest, UnmaskedPrefixesAreMasked) {
  AllowedIps<int> t;
  t.Insert(IPPrefix::MustParse("192.168.7.9/24"), 1);
  t.Insert(IPPrefix::MustParse("2001:db8::1:2:3/64"), 1);
  ASSERT_NE(t.Lookup(IPAddr::MustParse("192.168.7.200")), nullptr);
  ASSERT_NE(t.Lookup(IPAddr::MustParse("2001:db8::ffff")), nullptr);
  auto p = t.PrefixesOf(1);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].String(), "192.168.7.0/24");
  EXPECT_EQ(p[1].String(), "2001:db8::/64");
}

TEST(AllowedIpsTest, RemoveByValueLeavesOthers) {
  AllowedIps<int> t;
  t.Insert(IPPrefix::MustParse("10.0.0.0/8"), 1);
  t.Insert(IPPrefix::MustParse("10.1.0.0/16"), 2);
  t.Insert(IPPrefix::MustParse("fd00::/8"), 2);
  t.RemoveByValue(2);
  EXPECT_EQ(*t.Lookup(IPAddr::MustParse("10.1.0.1")), 1);
  EXPECT_EQ(t.Lookup(IPAddr::MustParse("fd00::1")), nullptr);
  EXPECT_TRUE(t.PrefixesOf(2).empty());
}

// Replace ends as RemoveByValue and Insert of each would, and says whether anything changed.
TEST(AllowedIpsTest, ReplaceReportsWhetherTheTableChanged) {
  struct {
    const char* name;
    std::vector<const char*> prefixes;  // given to owner 1
    bool changed;
    std::vector<const char*> one, two;  // what owners 1 and 2 hold afterwards
  } cases[] = {
      {"same set, other order, a duplicate and unmasked",
       {"fd00::/8", "10.1.0.0/16", "10.1.2.3/16"},
       false,
       {"10.1.0.0/16", "fd00::/8"},
       {"10.9.0.0/16"}},
      {"one fewer", {"10.1.0.0/16"}, true, {"10.1.0.0/16"}, {"10.9.0.0/16"}},
      {"one more",
       {"10.1.0.0/16", "fd00::/8", "10.7.0.0/16"},
       true,
       {"10.1.0.0/16", "10.7.0.0/16", "fd00::/8"},
       {"10.9.0.0/16"}},
      {"taken from another owner",
       {"10.1.0.0/16", "fd00::/8", "10.9.0.0/16"},
       true,
       {"10.1.0.0/16", "10.9.0.0/16", "fd00::/8"},
       {}},
      {"none", {}, true, {}, {"10.9.0.0/16"}},
  };
  auto texts = [](const AllowedIps<int>& t, int owner) {
    std::vector<std::string> out;
    for (const auto& p : t.PrefixesOf(owner)) out.push_back(p.String());
    return out;
  };
  for (const auto& c : cases) {
    AllowedIps<int> t;
    t.Insert(IPPrefix::MustParse("10.1.0.0/16"), 1);
    t.Insert(IPPrefix::MustParse("fd00::/8"), 1);
    t.Insert(IPPrefix::MustParse("10.9.0.0/16"), 2);
    std::vector<IPPrefix> given;
    for (const char* p : c.prefixes) given.push_back(IPPrefix::MustParse(p));
    EXPECT_EQ(t.Replace(1, given), c.changed) << c.name;
    EXPECT_EQ(texts(t, 1), std::vector<std::string>(c.one.begin(), c.one.end())) << c.name;
    EXPECT_EQ(texts(t, 2), std::vector<std::string>(c.two.begin(), c.two.end())) << c.name;
    const int* owner = t.Lookup(IPAddr::MustParse("10.9.1.1"));
    EXPECT_EQ(owner ? *owner : 0, c.two.empty() ? 1 : 2) << c.name;
    // Nothing left to change: the same list again is no change.
    EXPECT_FALSE(t.Replace(1, given)) << c.name;
  }
  // The owner-less copy for look-ups answers as the table does.
  AllowedIps<int> t;
  t.Insert(IPPrefix::MustParse("10.0.0.0/8"), 3);
  t.Insert(IPPrefix::MustParse("10.1.0.0/16"), 4);
  AllowedIps<int> copy = t.CopyForLookup();
  ASSERT_NE(copy.Lookup(IPAddr::MustParse("10.2.3.4")), nullptr);
  EXPECT_EQ(*copy.Lookup(IPAddr::MustParse("10.2.3.4")), 3);
  EXPECT_EQ(copy.Lookup(IPAddr::MustParse("11.2.3.4")), nullptr);
  // It keeps answering as the table did when it was made, whatever the table does next.
  t.Insert(IPPrefix::MustParse("10.0.0.0/8"), 5);
  t.RemoveByValue(4);
  t.Insert(IPPrefix::MustParse("11.0.0.0/8"), 6);
  EXPECT_EQ(*copy.Lookup(IPAddr::MustParse("10.2.3.4")), 3);
  EXPECT_EQ(*copy.Lookup(IPAddr::MustParse("10.1.3.4")), 4);
  EXPECT_EQ(copy.Lookup(IPAddr::MustParse("11.2.3.4")), nullptr);
  EXPECT_EQ(*t.Lookup(IPAddr::MustParse("10.1.3.4")), 5);
  EXPECT_EQ(*t.Lookup(IPAddr::MustParse("11.2.3.4")), 6);
}

// Thousands of host prefixes of one length, as a mesh has, changed a few at a time between
// copies: each copy keeps answering as the table did when it was made, and the table as it is.
TEST(AllowedIpsTest, CopiesOfAManyPrefixTableKeepTheirAnswers) {
  constexpr int kHosts = 3000;
  auto host = [](int i) {
    return IPAddr::From4({100, 64, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  };
  AllowedIps<int> t;
  std::vector<int> want(kHosts);  // owner of each host; 0 for none
  for (int i = 0; i < kHosts; ++i) {
    ASSERT_TRUE(t.Insert(IPPrefix(host(i), 32), i + 1));
    want[i] = i + 1;
  }
  std::vector<std::pair<AllowedIps<int>, std::vector<int>>> copies;
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    copies.emplace_back(t.CopyForLookup(), want);
    for (int change = 0; change < 40; ++change) {
      const int i = static_cast<int>(rng() % kHosts);
      const int owner = want[i];
      auto forget = [&] { std::replace(want.begin(), want.end(), owner, 0); };
      switch (rng() % 3) {
        case 0:  // the host's owner leaves
          if (owner == 0) break;
          EXPECT_TRUE(t.RemoveByValue(owner));
          forget();
          break;
        case 1:  // another owner claims it
          want[i] = kHosts + round * 100 + change;
          EXPECT_TRUE(t.Insert(IPPrefix(host(i), 32), want[i]));
          break;
        default: {  // its owner restates it with the next host, taken from that one's owner
          if (owner == 0) break;
          const int j = (i + 1) % kHosts;
          t.Replace(owner, std::vector<IPPrefix>{IPPrefix(host(i), 32), IPPrefix(host(j), 32)});
          forget();
          want[i] = want[j] = owner;
          break;
        }
      }
    }
  }
  auto owners = [&](const AllowedIps<int>& table) {
    std::vector<int> got(kHosts);
    for (int i = 0; i < kHosts; ++i) {
      const int* o = table.Lookup(host(i));
      got[i] = o ? *o : 0;
    }
    return got;
  };
  EXPECT_EQ(owners(t), want);
  for (size_t c = 0; c < copies.size(); ++c) {
    EXPECT_EQ(owners(copies[c].first), copies[c].second) << "copy " << c;
  }
  // Emptied of every prefix, the table answers nothing and its copies are untouched.
  for (int v : std::vector<int>(want)) {
    if (v != 0) t.RemoveByValue(v);
  }
  EXPECT_EQ(owners(t), std::vector<int>(kHosts, 0));
  EXPECT_EQ(owners(copies.back().first), copies.back().second);
}

// Random prefixes and look-ups against a linear scan, in the manner of the kernel self-test.
template <int kBits>
void RandomAgainstReference(uint32_t seed) {
  std::mt19937_64 rng(seed);
  struct Entry {
    U128 masked;
    int bits;
    int value;
  };
  std::vector<Entry> ref;
  AllowedIps<int> t;
  auto random_addr = [&] {
    U128 v = static_cast<U128>(rng()) << 64 | rng();
    // Cluster addresses so that prefixes overlap often.
    if (rng() % 2) v = (v & ~(~static_cast<U128>(0) << 100)) | (static_cast<U128>(0x2a) << 120);
    if (kBits == 32) v &= ~static_cast<U128>(0) << 96;
    return v;
  };
  auto to_addr = [](U128 v) {
    if (kBits == 32) {
      uint32_t a = static_cast<uint32_t>(v >> 96);
      return IPAddr::From4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                            static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
    }
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v >> (120 - 8 * i));
    return IPAddr::From16(b);
  };
  auto claim = [&](U128 a, int bits, int value) {
    U128 m = MaskBits(a, bits);
    std::erase_if(ref, [&](const Entry& e) { return e.bits == bits && e.masked == m; });
    ref.push_back({m, bits, value});
  };
  // A copy for look-ups made half way, and what it must still answer at the end.
  AllowedIps<int> half;
  std::vector<Entry> ref_half;
  for (int i = 0; i < 2000; ++i) {
    U128 a = random_addr();
    int bits = static_cast<int>(rng() % (kBits + 1));
    int value = static_cast<int>(rng() % 50) + 1;
    t.Insert(IPPrefix(to_addr(a), bits), value);
    claim(a, bits, value);
    if (i % 500 == 499) {
      int victim = static_cast<int>(rng() % 50) + 1;
      t.RemoveByValue(victim);
      std::erase_if(ref, [&](const Entry& e) { return e.value == victim; });
    }
    if (i % 100 == 50) {
      // An owner's list restated with one prefix kept, one new and the rest dropped.
      auto mine = t.PrefixesOf(value);
      std::vector<IPPrefix> next(mine.begin(), mine.begin() + (mine.empty() ? 0 : 1));
      U128 b = random_addr();
      int b_bits = static_cast<int>(rng() % (kBits + 1));
      next.push_back(IPPrefix(to_addr(b), b_bits));
      t.Replace(value, next);
      std::erase_if(ref, [&](const Entry& e) { return e.value == value; });
      for (const auto& p : next) claim(AddrBits(p.Addr()), p.Bits(), value);
    }
    if (i == 999) {
      half = t.CopyForLookup();
      ref_half = ref;
    }
  }
  // Each owner lists exactly its prefixes.
  for (int value = 1; value <= 50; ++value) {
    std::vector<std::pair<int, U128>> want, got;
    for (const auto& e : ref) {
      if (e.value == value) want.emplace_back(e.bits, e.masked);
    }
    for (const auto& p : t.PrefixesOf(value)) {
      EXPECT_EQ(p.Addr().Is4(), kBits == 32);
      got.emplace_back(p.Bits(), AddrBits(p.Addr()));
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "owner " << value;
  }
  auto expected = [](const std::vector<Entry>& entries, U128 a) {
    int want = 0, best = -1;
    for (const auto& e : entries) {
      if (e.bits > best && MaskBits(a, e.bits) == e.masked) {
        best = e.bits;
        want = e.value;
      }
    }
    return want;
  };
  for (int i = 0; i < 20000; ++i) {
    U128 a = random_addr();
    const int* got = t.Lookup(to_addr(a));
    ASSERT_EQ(got ? *got : 0, expected(ref, a)) << to_addr(a).String();
    const int* then = half.Lookup(to_addr(a));
    ASSERT_EQ(then ? *then : 0, expected(ref_half, a)) << "copy: " << to_addr(a).String();
  }
}

TEST(AllowedIpsTest, RandomIPv4AgainstLinearScan) { RandomAgainstReference<32>(1); }
TEST(AllowedIpsTest, RandomIPv6AgainstLinearScan) { RandomAgainstReference<128>(2); }

}  // namespace
}  // namespace qv::wireguard
