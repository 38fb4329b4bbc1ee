// The allowed-prefix filters a peer's routes pass before they reach the tunnel.
#include "internal/daemon/route_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::daemon {
namespace {

// Builds prefixes with MustParse, so the case tables may only hold valid prefix texts.
std::vector<net::IPPrefix> P(std::initializer_list<const char*> texts) {
  std::vector<net::IPPrefix> out;
  for (const char* t : texts) out.push_back(net::IPPrefix::MustParse(t));
  return out;
}

// Turns results into strings so a failing comparison prints readable prefixes.
std::vector<std::string> S(const std::vector<net::IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// The mesh list holds one text that is no address; it must match nothing and not stop the others
// from matching.
TEST(RouteFilter, MeshOnlyAndDefaults) {
  const std::vector<std::string> mesh = {"100.64.0.7", "fd7a::7", "not an address"};
  const struct {
    const char* name;
    std::vector<net::IPPrefix> in;
    std::vector<std::string> mesh_only;
    std::vector<std::string> with_defaults;
  } cases[] = {
      {"own hosts kept in input order",
       P({"fd7a::7/128", "100.64.0.7/32"}),
       {"fd7a::7/128", "100.64.0.7/32"},
       {"fd7a::7/128", "100.64.0.7/32"}},
      {"a wider prefix around the own address is not a host route",
       P({"100.64.0.7/31", "100.64.0.0/10"}),
       {},
       {}},
      {"another node's host route", P({"100.64.0.8/32"}), {}, {}},
      {"the mapped form is another address", P({"::ffff:100.64.0.7/128"}), {}, {}},
      {"defaults follow the host routes, both families",
       P({"0.0.0.0/0", "100.64.0.7/32", "::/0", "10.0.0.0/8"}),
       {"100.64.0.7/32"},
       {"100.64.0.7/32", "0.0.0.0/0", "::/0"}},
  };
  for (const auto& c : cases) {
    // Both filters run on the same input; with_defaults must equal mesh_only plus the length-0
    // prefixes, appended in input order.
    EXPECT_EQ(S(keepMeshOnly(c.in, mesh)), c.mesh_only) << c.name;
    EXPECT_EQ(S(keepMeshAndDefaults(c.in, mesh)), c.with_defaults) << c.name;
  }
}

TEST(RouteFilter, HostPrefixesOfOwnAddresses) {
  // "junk" is skipped and the zone of fe80::1%en0 is dropped, so three host prefixes remain in
  // input order.
  const std::vector<std::string> addrs = {"100.64.0.1", "junk", "fe80::1%en0", "fd7a::1"};
  EXPECT_EQ(S(meshAddrsAsPrefixes(addrs)),
            (std::vector<std::string>{"100.64.0.1/32", "fe80::1/128", "fd7a::1/128"}));
}

TEST(RouteFilter, DefaultRoutes) {
  EXPECT_EQ(S(defaultIPv6BlockRoutes()), (std::vector<std::string>{"::/1", "8000::/1"}));
  EXPECT_EQ(S(stripDefaultRoutes(P({"0.0.0.0/0", "10.0.0.0/8", "::/0"}))),
            (std::vector<std::string>{"10.0.0.0/8"}));
  // The two IPv4 /1 halves together cover everything but are not length 0, so they are no default;
  // an empty list also gives false.
  const struct {
    std::vector<net::IPPrefix> in;
    bool want;
  } cases[] = {
      {P({"0.0.0.0/0"}), true},
      {P({"0.0.0.0/0", "::/0"}), false},
      {P({"::/0"}), false},
      {P({"0.0.0.0/1", "128.0.0.0/1"}), false},
      {{}, false},
  };
  // On failure the message carries the case's prefix count to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(hasIPv4DefaultOnly(c.in), c.want) << S(c.in).size();
}

}  // namespace
}  // namespace qv::daemon
