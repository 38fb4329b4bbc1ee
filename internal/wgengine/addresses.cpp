/*
 * Turns the address texts of the network map into what the engine uses: the prefixes that parse,
 * kept in order, and the first endpoint that parses and is free of line breaks.
 */
#include "internal/wgengine/addresses.h"

namespace qv::wgengine {

std::vector<net::IPPrefix> ParseAllowedIPs(const std::vector<std::string>& texts) {
  std::vector<net::IPPrefix> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto p = net::ParsePrefix(t);
    if (p.ok()) out.push_back(*p);
  }
  return out;
}

std::string FirstRenderableEndpoint(const std::vector<std::string>& endpoints) {
  for (const auto& e : endpoints) {
    // The two-byte string_view holds both '\n' and NUL; a one-argument literal would stop at the
    // NUL.
    if (e.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) continue;
    if (net::ParseAddrPort(e).ok()) return e;
  }
  return {};
}

}  // namespace qv::wgengine
