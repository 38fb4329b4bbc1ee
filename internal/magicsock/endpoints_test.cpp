/*
 * Runs table tests of interfaceEndpoints on hand-built interfaces, covering order, duplicates,
 * unmapping and skipped scopes, with no real interfaces involved.
 */
#include "internal/magicsock/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::magicsock {
namespace {

// Each prefix text is split at "/" into an address and a length. Only the address affects the
// result, so /104 and /8 forms of the same IPv4 address count as duplicates.
net::Interface Iface(const char* name, std::initializer_list<const char*> prefixes) {
  net::Interface i;
  i.name = name;
  for (const char* p : prefixes) {
    auto slash = std::string_view(p).find('/');
    auto addr = net::IPAddr::MustParse(std::string_view(p).substr(0, slash));
    i.addrs.push_back(net::IPPrefix(addr, std::stoi(std::string(p + slash + 1))));
  }
  return i;
}

TEST(EndpointsTest, InterfaceAddressesOnceEachInOrder) {
  struct Case {
    const char* name;
    std::vector<net::Interface> ifaces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"only loopback and link-local",
       {Iface("lo", {"127.0.0.1/8", "::1/128"}), Iface("eth0", {"fe80::1/64", "169.254.3.4/16"})},
       {}},
      {"usable addresses in interface order, each once",
       {Iface("lo", {"127.0.0.1/8"}), Iface("eth0", {"192.168.1.20/24", "fe80::5/64"}),
        Iface("eth1", {"2001:db8::5/64", "192.168.1.20/24", "10.0.0.5/8"}),
        Iface("wg0", {"100.64.0.7/32"})},
       {"192.168.1.20:41641", "[2001:db8::5]:41641", "10.0.0.5:41641", "100.64.0.7:41641"}},
      {"IPv4-mapped addresses count as IPv4",
       {Iface("eth0", {"10.0.0.5/8"}),
        Iface("eth1", {"::ffff:10.0.0.5/104", "::ffff:10.0.0.6/104"})},
       {"10.0.0.5:41641", "10.0.0.6:41641"}},
      {"a mapped loopback or link-local address is skipped too",
       {Iface("eth0", {"::ffff:127.0.0.1/104", "::ffff:169.254.1.1/112"})},
       {}},
      {"no interfaces", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses port 41641, so IPv6 results carry brackets and IPv4 results do not.
    EXPECT_EQ(interfaceEndpoints(c.ifaces, 41641), c.want);
  }
}

}  // namespace
}  // namespace qv::magicsock
