// The host's physical network as a text signature, so that a move to another network (new
// addresses on the Wi-Fi or cable interface) can be told from changes on tunnels, bridges and the
// mesh itself.
#pragma once

#include <string>

#include "internal/daemon/daemon.h"
#include "platform/net/interfaces.h"
#include "platform/net/ip.h"

namespace qv::daemon {

// Up, not loopback, and not named like a tunnel, peer-to-peer Wi-Fi or bridge interface.
bool isPhysicalInterface(const net::Interface& iface);
// A valid address that is neither loopback, link-local unicast, multicast, unspecified nor a
// mesh address.
bool isPhysicalAddress(const net::IPAddr& addr);
// "name=address" for every physical address of every physical interface, sorted byte-wise and
// joined with ","; empty when the interfaces cannot be listed or none has a physical address.
std::string physicalNetworkSignature(const InterfaceLister& list);

}  // namespace qv::daemon
