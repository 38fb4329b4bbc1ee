// PCP (RFC 6887) MAP requests for one UDP port: the 60-byte request, the checks of its response,
// and the exchange with the gateway. The codec is plain functions over bytes.
#pragma once

#include <array>
#include <cstdint>

#include "internal/magicsock/portmap.h"
#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::magicsock {

inline constexpr size_t kPCPMapSize = 60;
inline constexpr uint8_t kPCPVersion = 2;
inline constexpr uint8_t kPCPOpMap = 1;
inline constexpr uint8_t kPCPResponseBit = 0x80;
inline constexpr uint8_t kProtocolUDP = 17;

using PCPNonce = std::array<uint8_t, 12>;

// The 16-byte PCP address form: IPv4 as ::ffff:a.b.c.d, IPv6 as is, an invalid address as zeros.
std::array<uint8_t, 16> putPCPAddress(const net::IPAddr& addr);
// The address of a 16-byte field (IPv4-mapped values as IPv4); the zero value for another size
// or an unspecified address.
net::IPAddr parsePCPAddress(ByteView field);

// A MAP request for UDP port `port` (suggesting the same external port) from client.
std::array<uint8_t, kPCPMapSize> encodePCPMapRequest(const PCPNonce& nonce,
                                                     const net::IPAddr& client, uint16_t port,
                                                     uint32_t lifetime_seconds);
// The mapping in a MAP response to the request with nonce, or the error saying why not.
Result<PortMapping> decodePCPMapResponse(ByteView reply, const PCPNonce& nonce,
                                         const net::IPAddr& gateway, uint16_t port);

// A MAP of port through gateway:gateway_port for client (the host's address towards it).
Result<PortMapping> mapPCPAt(const Context& ctx, const net::IPAddr& gateway, uint16_t gateway_port,
                             const net::IPAddr& client, uint16_t port, uint32_t lifetime_seconds);
Result<PortMapping> mapPCP(const Context& ctx, const net::IPAddr& gateway,
                           const net::IPAddr& client, uint16_t port, uint32_t lifetime_seconds);

// "magicsock: PCP MAP rejected or mismatched"
Error ErrPCPRejected();
// "magicsock: PCP returned an invalid external endpoint"
Error ErrPCPInvalidEndpoint();

}  // namespace qv::magicsock
