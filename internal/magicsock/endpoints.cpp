/*
 * Turns interface addresses into endpoint texts with the port, in listing order, and drops
 * duplicates by comparing the text exactly. GatherEndpoints then optionally appends the reflexive
 * endpoint from STUN under the same rule.
 */
#include "internal/magicsock/endpoints.h"

#include <algorithm>

#include "internal/magicsock/reflexive.h"

namespace qv::magicsock {
namespace {

// The linear search keeps first-seen order. The cost is quadratic in the number of addresses.
void AppendOnce(std::vector<std::string>& out, std::string text) {
  if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> interfaceEndpoints(const std::vector<net::Interface>& ifaces,
                                            uint16_t port) {
  std::vector<std::string> out;
  for (const auto& iface : ifaces) {
    for (const auto& prefix : iface.addrs) {
      net::IPAddr ip = prefix.Addr();
      if (!ip.IsValid()) continue;
      ip = ip.Unmap();
      // Loopback never leaves the host; link-local needs a zone no peer can use.
      if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      AppendOnce(out, net::AddrPort(ip, port).String());
    }
  }
  return out;
}

std::vector<std::string> GatherEndpoints(const Context& ctx, uint16_t port,
                                         std::string_view server) {
  std::vector<std::string> out;
  // If the interface listing fails, out stays empty and only the reflexive endpoint can be added.
  if (auto ifaces = net::Interfaces(); ifaces.ok()) out = interfaceEndpoints(*ifaces, port);
  if (!server.empty()) {
    // If the reflexive text matches an interface endpoint already in the list, it is not added
    // again.
    if (auto ep = DiscoverReflexive(ctx, server); ep.ok()) AppendOnce(out, ep->String());
  }
  return out;
}

}  // namespace qv::magicsock
