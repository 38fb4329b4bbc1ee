/*
 * Builds the filters a peer's allowed prefixes pass through. Mesh address texts are parsed,
 * without zones, into a sorted list that host prefixes are looked up in by binary search. Length-0
 * prefixes of either family are picked out, stripped or checked for family. keepMeshAndDefaults
 * builds on keepMeshOnly; the other functions stand alone.
 */
#include "internal/daemon/route_filter.h"

#include <algorithm>

namespace qv::daemon {
namespace {

// Sorted, so that a peer listing many addresses and prefixes costs n log n, not n * m.
std::vector<net::IPAddr> parsedSorted(std::span<const std::string> texts) {
  std::vector<net::IPAddr> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    auto a = net::ParseAddr(t);
    // Texts that fail to parse are skipped; the zone is dropped so fe80::1%en0 matches the host
    // prefix fe80::1/128.
    if (a.ok()) out.push_back(a->WithZone(""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An invalid prefix never counts as a default, whatever its bit count reads.
bool isDefault(const net::IPPrefix& p) { return p.IsValid() && p.Bits() == 0; }

}  // namespace

std::vector<net::IPPrefix> defaultIPv6BlockRoutes() {
  return {net::IPPrefix::MustParse("::/1"), net::IPPrefix::MustParse("8000::/1")};
}

std::vector<net::IPPrefix> keepMeshOnly(std::span<const net::IPPrefix> prefixes,
                                        std::span<const std::string> mesh_ips) {
  const std::vector<net::IPAddr> mesh = parsedSorted(mesh_ips);
  std::vector<net::IPPrefix> out;
  for (const net::IPPrefix& p : prefixes) {
    // Only /32 and /128 pass; a /31 or /10 around the own address is dropped.
    if (!p.IsSingleIP()) continue;
    if (std::binary_search(mesh.begin(), mesh.end(), p.Addr())) out.push_back(p);
  }
  return out;
}

std::vector<net::IPPrefix> keepMeshAndDefaults(std::span<const net::IPPrefix> prefixes,
                                               std::span<const std::string> mesh_ips) {
  // Host routes come first and defaults are appended after them, each group in input order.
  std::vector<net::IPPrefix> out = keepMeshOnly(prefixes, mesh_ips);
  for (const net::IPPrefix& p : prefixes) {
    if (isDefault(p)) out.push_back(p);
  }
  return out;
}

std::vector<net::IPPrefix> meshAddrsAsPrefixes(std::span<const std::string> addrs) {
  std::vector<net::IPPrefix> out;
  out.reserve(addrs.size());
  for (const std::string& t : addrs) {
    auto a = net::ParseAddr(t);
    if (!a.ok()) continue;
    net::IPAddr bare = a->WithZone("");
    // The full bit length, 32 for IPv4 and 128 for IPv6, makes a single-host prefix.
    const int bits = bare.BitLen();
    out.emplace_back(std::move(bare), bits);
  }
  return out;
}

std::vector<net::IPPrefix> stripDefaultRoutes(std::span<const net::IPPrefix> prefixes) {
  std::vector<net::IPPrefix> out;
  out.reserve(prefixes.size());
  for (const net::IPPrefix& p : prefixes) {
    if (!isDefault(p)) out.push_back(p);
  }
  return out;
}

bool hasIPv4DefaultOnly(std::span<const net::IPPrefix> prefixes) {
  bool v4 = false;
  for (const net::IPPrefix& p : prefixes) {
    if (!isDefault(p)) continue;
    // Any IPv6 default decides false at once, wherever it sits in the list.
    if (p.Addr().Is6()) return false;
    v4 = true;
  }
  // False for empty input or when no length-0 prefix appears.
  return v4;
}

}  // namespace qv::daemon
