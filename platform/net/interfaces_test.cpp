/*
 * Checks Interfaces and its lookups against the running Linux kernel. Each reported interface's
 * index, MTU and flags are compared with the files under /sys/class/net. Every IPv6 address listed
 * in /proc/net/if_inet6 must also appear on the interface it names. A second test probes the
 * loopback interface by name and by index, the text form of flags, and the kNotFound errors for an
 * unknown name and an unknown index.
 */
#include "platform/net/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::net {
namespace {

// Returns the first line of a /sys/class/net attribute, or an empty string when the file can't be
// read, which then fails the comparison it feeds.
std::string ReadSys(const std::string& name, const char* file) {
  std::ifstream f("/sys/class/net/" + name + "/" + file);
  std::string s;
  std::getline(f, s);
  return s;
}

// Checks the enumeration against what the kernel shows in /sys and /proc, read separately.
TEST(InterfacesTest, MatchesTheKernelsOwnViews) {
  auto all = Interfaces();
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_FALSE(all->empty());
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const Interface& a, const Interface& b) {
    return a.index < b.index;
  }));
  for (const Interface& it : *all) {
    SCOPED_TRACE(it.name);
    EXPECT_EQ(std::to_string(it.index), ReadSys(it.name, "ifindex"));
    EXPECT_EQ(std::to_string(it.mtu), ReadSys(it.name, "mtu"));
    // The flags file holds a hexadecimal number, hence base 16. Each masked bit is compared with
    // the matching Interface flag.
    unsigned kflags = std::stoul(ReadSys(it.name, "flags"), nullptr, 16);
    EXPECT_EQ(it.IsUp(), (kflags & 0x1) != 0);
    EXPECT_EQ((it.flags & kFlagBroadcast) != 0, (kflags & 0x2) != 0);
    EXPECT_EQ(it.IsLoopback(), (kflags & 0x8) != 0);
    EXPECT_EQ(it.IsPointToPoint(), (kflags & 0x10) != 0);
    EXPECT_EQ(it.IsMulticast(), (kflags & 0x1000) != 0);
  }

  // Every IPv6 address the kernel lists, with its prefix length, is reported.
  std::ifstream f("/proc/net/if_inet6");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string hex, idx, plen, scope, flags, name;
    ls >> hex >> idx >> plen >> scope >> flags >> name;
    // The address field is 32 hex digits without colons, two per byte, and the prefix length is
    // hex as well, so "40" means 64.
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 16; ++i)
      b[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    IPPrefix want(IPAddr::From16(b), static_cast<int>(std::stoul(plen, nullptr, 16)));
    auto it =
        std::find_if(all->begin(), all->end(), [&](const Interface& i) { return i.name == name; });
    // ASSERT ends the test here, because the lookup below would otherwise dereference end().
    ASSERT_NE(it, all->end()) << name;
    EXPECT_NE(std::find(it->addrs.begin(), it->addrs.end(), want), it->addrs.end())
        << name << " lacks " << want.String();
  }
}

TEST(InterfacesTest, Loopback) {
  auto lo = InterfaceByName("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().message();
  EXPECT_TRUE(lo->IsUp());
  EXPECT_TRUE(lo->IsLoopback());
  EXPECT_FALSE(lo->IsPointToPoint());
  EXPECT_GT(lo->mtu, 0);
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), IPPrefix::MustParse("127.0.0.1/8")),
            lo->addrs.end());
  // Looking the interface up again by the index just found must give back "lo", which ties the two
  // lookups together.
  auto same = InterfaceByIndex(lo->index);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->name, "lo");
  EXPECT_NE(FlagsString(lo->flags).find("up"), std::string::npos);
  EXPECT_NE(FlagsString(lo->flags).find("loopback"), std::string::npos);
  EXPECT_EQ(FlagsString(0), "0");
  EXPECT_EQ(FlagsString(kFlagUp | kFlagPointToPoint), "up|pointtopoint");

  auto none = InterfaceByName("qvnosuch0");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsNotFound());
  // -1 is never an index the kernel hands out, so the by-index lookup must report not found.
  EXPECT_TRUE(InterfaceByIndex(-1).error().IsNotFound());
}

}  // namespace
}  // namespace qv::net
