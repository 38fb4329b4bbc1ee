#include "internal/daemon/underlay.h"

#include <unordered_set>

#include "internal/daemon/status/mesh.h"

namespace qv::daemon {

std::vector<net::AddrPort> parseAddrPorts(std::span<const std::string> texts) {
  std::vector<net::AddrPort> out;
  std::unordered_set<net::AddrPort> seen;
  for (const std::string& text : texts) {
    auto ep = net::ParseAddrPort(text);
    if (!ep.ok()) continue;
    net::AddrPort unmapped(ep->Addr().Unmap(), ep->Port());
    if (seen.insert(unmapped).second) out.push_back(std::move(unmapped));
  }
  return out;
}

std::vector<net::IPAddr> physicalTransportAddrs(std::span<const std::string> texts) {
  std::vector<net::IPAddr> out;
  for (const net::AddrPort& ep : parseAddrPorts(texts)) {
    const net::IPAddr& a = ep.Addr();
    if (kMeshRange.Contains(a) || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() ||
        a.IsUnspecified()) {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace qv::daemon
