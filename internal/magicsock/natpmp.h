// NAT-PMP (RFC 6886) for one UDP port: the public-address and UDP mapping requests, the checks of
// their responses, and the two exchanges with the gateway. The codec is plain functions.
#pragma once

#include <array>
#include <cstdint>

#include "internal/magicsock/portmap.h"
#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::magicsock {

inline constexpr size_t kNATPMPAddressRequestSize = 2;
inline constexpr size_t kNATPMPAddressReplySize = 12;
inline constexpr size_t kNATPMPMapRequestSize = 12;
inline constexpr size_t kNATPMPMapReplySize = 16;
inline constexpr uint8_t kNATPMPOpAddress = 0;
inline constexpr uint8_t kNATPMPOpMapUDP = 1;
inline constexpr uint8_t kNATPMPResponseBit = 0x80;

std::array<uint8_t, kNATPMPAddressRequestSize> encodeNATPMPAddressRequest();
std::array<uint8_t, kNATPMPMapRequestSize> encodeNATPMPMapRequest(uint16_t port,
                                                                  uint32_t lifetime_seconds);

// The public IPv4 address of a public-address response (possibly 0.0.0.0: the mapping step
// judges it).
Result<net::IPAddr> decodeNATPMPAddressResponse(ByteView reply);

// A granted UDP mapping: the external port and lifetime.
struct NATPMPGrant {
  uint16_t external_port = 0;
  uint32_t lifetime_seconds = 0;
};
// The grant of a UDP mapping response for port.
Result<NATPMPGrant> decodeNATPMPMapResponse(ByteView reply, uint16_t port);

// The public address, then the mapping of port, through gateway:gateway_port.
Result<PortMapping> mapNATPMPAt(const Context& ctx, const net::IPAddr& gateway,
                                uint16_t gateway_port, uint16_t port, uint32_t lifetime_seconds);
Result<PortMapping> mapNATPMP(const Context& ctx, const net::IPAddr& gateway, uint16_t port,
                              uint32_t lifetime_seconds);

// "magicsock: NAT-PMP public-address request rejected"
Error ErrNATPMPAddressRejected();
// "magicsock: NAT-PMP UDP mapping rejected or mismatched"
Error ErrNATPMPMapRejected();
// "magicsock: NAT-PMP returned an invalid external endpoint"
Error ErrNATPMPInvalidEndpoint();

}  // namespace qv::magicsock
