// The underlay addresses the kill switch must let through and the tunnel must keep routed
// outside itself: plain functions over endpoint texts.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/net/ip.h"

namespace qv::daemon {

// The texts that parse as address:port, IPv4-mapped addresses as IPv4, the first of duplicates
// kept, in order.
std::vector<net::AddrPort> parseAddrPorts(std::span<const std::string> texts);

// The addresses of parseAddrPorts(texts) that can carry traffic to another host outside the
// tunnel, once per endpoint: mesh, loopback, link-local, multicast and unspecified addresses
// are left out, so the relay bridge's 127.0.0.1 endpoints are never pinned to the physical path.
std::vector<net::IPAddr> physicalTransportAddrs(std::span<const std::string> texts);

}  // namespace qv::daemon
