// Address texts of the network map as the engine takes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip.h"

namespace qv::wgengine {

// Each text that parses as a prefix in CIDR notation, in order; the rest are skipped without a
// message. Prefixes are kept as written, not masked (10.0.0.1/8 stays 10.0.0.1/8).
std::vector<net::IPPrefix> ParseAllowedIPs(const std::vector<std::string>& texts);

// The first text that parses as an IP address with a port (IPv6 in brackets), unchanged; empty
// when none does. A text holding a line feed or NUL is never chosen: it would end its line of the
// configuration text and start another.
std::string FirstRenderableEndpoint(const std::vector<std::string>& endpoints);

}  // namespace qv::wgengine
