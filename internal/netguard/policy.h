// The kill switch's policy: what may leave the Mac while every other outgoing packet is dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip.h"

namespace qv::netguard {

struct Policy {
  bool Enabled = false;                         // the kill switch is armed
  std::vector<net::AddrPort> TunnelEndpoints;   // WireGuard peers, allowed over UDP
  std::vector<net::AddrPort> RelayEndpoints;    // relay servers, allowed over TCP
  std::vector<net::AddrPort> ControlEndpoints;  // the coordination server, allowed over TCP
  std::vector<net::IPPrefix> AllowCIDRs;        // destinations always allowed
  std::string TunnelInterface;                  // all traffic on it allowed; may be empty
  bool operator==(const Policy&) const = default;
};

// A new list: loopback, the mesh range, the private ranges and link-local IPv6.
std::vector<net::IPPrefix> DefaultAllowCIDRs();

// Copies sorted by their text compared byte by byte ("10.0.0.10:1" before "10.0.0.9:1", every
// IPv4 endpoint before "[2001:db8::1]:1"); duplicates stay.
std::vector<net::IPPrefix> sortedPrefixes(const std::vector<net::IPPrefix>& prefixes);
std::vector<net::AddrPort> sortedEndpoints(const std::vector<net::AddrPort>& endpoints);

// The pf rule text of an enabled policy: everything out is blocked but loopback, the tunnel
// interface, the allowed prefixes and the endpoints that keep the tunnel alive.
std::string RenderPF(const Policy& p);

// An endpoint a pass rule can name: a valid address without a zone, and a port other than 0.
bool Expressible(const net::AddrPort& ep);

// A name that may be pasted into rule text: 1 to 15 of [A-Za-z0-9._-].
bool validInterfaceName(std::string_view name);

}  // namespace qv::netguard
