#include "internal/daemon/underlay.h"

#include "internal/daemon/first_seen.h"
#include "internal/daemon/status/mesh.h"

namespace qv::daemon {

std::vector<net::AddrPort> parseAddrPorts(std::span<const std::string> texts) {
  std::vector<net::AddrPort> out;
  firstSeen<net::AddrPort> seen(out, texts.size());
  for (const std::string& text : texts) {
    auto ep = net::ParseAddrPort(text);
    if (!ep.ok()) continue;
    seen.add(net::AddrPort(ep->Addr().Unmap(), ep->Port()));
  }
  return out;
}

std::vector<net::IPAddr> physicalTransportAddrs(std::span<const std::string> texts) {
  const std::vector<net::AddrPort> eps = parseAddrPorts(texts);
  std::vector<net::IPAddr> out;
  out.reserve(eps.size());
  for (const net::AddrPort& ep : eps) {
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
