/*
 * Builds and checks the two NAT-PMP messages for mapping one UDP port, and runs them against a
 * gateway. mapNATPMPAt sends the public-address request and decodes the IPv4 address, then sends
 * the mapping request and decodes the grant, each through portMapExchange. Only after both succeed
 * does it judge the endpoint and build a PortMapping. Each decoder checks the length first, then
 * the shared header test in Succeeded, then reads fields at fixed offsets.
 */
#include "internal/magicsock/natpmp.h"

#include "platform/base/bytes.h"

namespace qv::magicsock {
namespace {

// Version 0, the response form of op, result code 0 (success).
bool Succeeded(ByteView reply, uint8_t op) {
  // Byte 0 is the version, and byte 1 is the opcode with 0x80 set in replies (0x80 for the address
  // reply, 0x81 for the UDP map reply). Bytes 2-3 are the big-endian result code. This indexes
  // bytes 0-3 directly, so callers check the length before calling it.
  return reply[0] == 0 && reply[1] == (kNATPMPResponseBit | op) && Be16(reply.data() + 2) == 0;
}

}  // namespace

Error ErrNATPMPAddressRejected() {
  static const Error e = Error::New("magicsock: NAT-PMP public-address request rejected");
  return e;
}

Error ErrNATPMPMapRejected() {
  static const Error e = Error::New("magicsock: NAT-PMP UDP mapping rejected or mismatched");
  return e;
}

Error ErrNATPMPInvalidEndpoint() {
  static const Error e = Error::New("magicsock: NAT-PMP returned an invalid external endpoint");
  return e;
}

std::array<uint8_t, kNATPMPAddressRequestSize> encodeNATPMPAddressRequest() {
  return {0, kNATPMPOpAddress};
}

std::array<uint8_t, kNATPMPMapRequestSize> encodeNATPMPMapRequest(uint16_t port,
                                                                  uint32_t lifetime_seconds) {
  // Layout: version 0, opcode 1, two zero bytes, the internal port, the same port again as the
  // suggested external port, then the lifetime, all big-endian. Port 41641 (0xA2A9) gives bytes
  // 4-7 as A2 A9 A2 A9; 7200 s gives 00 00 1C 20.
  return {0,
          kNATPMPOpMapUDP,
          0,
          0,
          static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port),
          static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port),
          static_cast<uint8_t>(lifetime_seconds >> 24),
          static_cast<uint8_t>(lifetime_seconds >> 16),
          static_cast<uint8_t>(lifetime_seconds >> 8),
          static_cast<uint8_t>(lifetime_seconds)};
}

Result<net::IPAddr> decodeNATPMPAddressResponse(ByteView reply) {
  if (reply.size() < kNATPMPAddressReplySize) return ErrShortResponse();
  if (!Succeeded(reply, kNATPMPOpAddress)) return ErrNATPMPAddressRejected();
  return net::IPAddr::From4({reply[8], reply[9], reply[10], reply[11]});
}

Result<NATPMPGrant> decodeNATPMPMapResponse(ByteView reply, uint16_t port) {
  if (reply.size() < kNATPMPMapReplySize) return ErrShortResponse();
  // A grant for another internal port answers someone else's request.
  if (!Succeeded(reply, kNATPMPOpMapUDP) || Be16(reply.data() + 8) != port)
    return ErrNATPMPMapRejected();
  // Bytes 10-11 hold the external port the gateway chose, which can differ from the suggested one,
  // and bytes 12-15 hold the granted lifetime.
  return NATPMPGrant{.external_port = Be16(reply.data() + 10),
                     .lifetime_seconds = Be32(reply.data() + 12)};
}

Result<PortMapping> mapNATPMPAt(const Context& ctx, const net::IPAddr& gateway,
                                uint16_t gateway_port, uint16_t port, uint32_t lifetime_seconds) {
  auto areq = encodeNATPMPAddressRequest();
  auto areply = portMapExchange(ctx, gateway, gateway_port, areq, kNATPMPAddressReplySize);
  if (!areply.ok()) return Wrap(areply.error(), "magicsock: NAT-PMP public address");
  QV_ASSIGN_OR_RETURN(net::IPAddr pub, decodeNATPMPAddressResponse(*areply));

  auto mreq = encodeNATPMPMapRequest(port, lifetime_seconds);
  auto mreply = portMapExchange(ctx, gateway, gateway_port, mreq, kNATPMPMapReplySize);
  if (!mreply.ok()) return Wrap(mreply.error(), "magicsock: NAT-PMP UDP mapping");
  QV_ASSIGN_OR_RETURN(NATPMPGrant grant, decodeNATPMPMapResponse(*mreply, port));

  // This runs only after both exchanges, so a zero address or port yields
  // ErrNATPMPInvalidEndpoint, not one of the reject errors.
  if (pub.IsUnspecified() || grant.external_port == 0) return ErrNATPMPInvalidEndpoint();
  return PortMapping{
      .External = net::AddrPort(pub, grant.external_port),
      .Gateway = gateway,
      .InternalPort = port,
      .Protocol = "nat-pmp",
      .Lifetime = std::chrono::seconds(grant.lifetime_seconds),
  };
}

Result<PortMapping> mapNATPMP(const Context& ctx, const net::IPAddr& gateway, uint16_t port,
                              uint32_t lifetime_seconds) {
  return mapNATPMPAt(ctx, gateway, kPortMapPort, port, lifetime_seconds);
}

}  // namespace qv::magicsock
