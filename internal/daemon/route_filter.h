// Filters over a peer's allowed prefixes, and the tunnel's own host prefixes. A peer may only
// claim what the map can vouch for: without signed routes, its own mesh addresses (and, for an
// exit, the default routes); default routes only for the selected exit once it is ready.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/net/ip.h"

namespace qv::daemon {

// "::/1" and "8000::/1": blackholing both halves keeps IPv6 from leaving outside an exit that
// carries IPv4 only.
std::vector<net::IPPrefix> defaultIPv6BlockRoutes();

// In input order, each valid single-host prefix (/32, /128) whose address is one of mesh_ips;
// mesh texts that are no address match nothing.
std::vector<net::IPPrefix> keepMeshOnly(std::span<const net::IPPrefix> prefixes,
                                        std::span<const std::string> mesh_ips);

// keepMeshOnly's result followed, in input order, by every prefix of length 0.
std::vector<net::IPPrefix> keepMeshAndDefaults(std::span<const net::IPPrefix> prefixes,
                                               std::span<const std::string> mesh_ips);

// One single-host prefix per address text that parses, in order, zone dropped.
std::vector<net::IPPrefix> meshAddrsAsPrefixes(std::span<const std::string> addrs);

// Every prefix except those of length 0.
std::vector<net::IPPrefix> stripDefaultRoutes(std::span<const net::IPPrefix> prefixes);

// An IPv4 prefix of length 0 and no IPv6 one.
bool hasIPv4DefaultOnly(std::span<const net::IPPrefix> prefixes);

}  // namespace qv::daemon
