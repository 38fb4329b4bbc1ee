// The host's own endpoints for a port: every usable interface address, and optionally the
// reflexive endpoint a STUN server reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/net/interfaces.h"

namespace qv::magicsock {

// Endpoint texts in interface order, each once: loopback and link-local addresses are skipped,
// IPv4-mapped addresses listed as IPv4, each with the port. With a server, the reflexive
// endpoint of a fresh ephemeral socket (its own port, as the server saw it) comes last. A failed
// interface listing or discovery leaves its part out; this never fails.
std::vector<std::string> GatherEndpoints(const Context& ctx, uint16_t port,
                                         std::string_view server);

// The interface part of GatherEndpoints, from a given listing.
std::vector<std::string> interfaceEndpoints(const std::vector<net::Interface>& ifaces,
                                            uint16_t port);

}  // namespace qv::magicsock
