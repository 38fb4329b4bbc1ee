/*
 * Encodes and decodes the 60-byte PCP MAP message for one UDP port, and runs one exchange with the
 * gateway. mapPCPAt draws a fresh random nonce, builds the request at the offsets below, sends it
 * through portMapExchange and hands the reply to decodePCPMapResponse. The decoder accepts it only
 * when version, opcode, result, nonce and protocol match and the external endpoint is usable.
 * Addresses travel in the 16-byte form of putPCPAddress and parsePCPAddress.
 */
#include "internal/magicsock/pcp.h"

#include <algorithm>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"

namespace qv::magicsock {
namespace {

// Where the fields of a MAP request and response sit.
constexpr size_t kOffVersion = 0;
constexpr size_t kOffOpcode = 1;
constexpr size_t kOffResult = 3;
constexpr size_t kOffLifetime = 4;
constexpr size_t kOffClient = 8;
constexpr size_t kOffNonce = 24;
constexpr size_t kOffProtocol = 36;
constexpr size_t kOffInternalPort = 40;
constexpr size_t kOffExternalPort = 42;
// The external address fills bytes 44-59, ending exactly at kPCPMapSize (60). Bytes 37-39, after
// the protocol, are never written.
constexpr size_t kOffExternalAddr = 44;

}  // namespace

Error ErrPCPRejected() {
  static const Error e = Error::New("magicsock: PCP MAP rejected or mismatched");
  return e;
}

Error ErrPCPInvalidEndpoint() {
  static const Error e = Error::New("magicsock: PCP returned an invalid external endpoint");
  return e;
}

std::array<uint8_t, 16> putPCPAddress(const net::IPAddr& addr) {
  if (!addr.IsValid()) return {};
  // As16 gives IPv4 in its mapped layout: ten zeros, 0xff 0xff, the four bytes.
  return addr.As16();
}

net::IPAddr parsePCPAddress(ByteView field) {
  if (field.size() != 16) return net::IPAddr();
  std::array<uint8_t, 16> b;
  std::copy(field.begin(), field.end(), b.begin());
  net::IPAddr a = net::IPAddr::From16(b).Unmap();
  if (a.IsUnspecified()) return net::IPAddr();
  return a;
}

std::array<uint8_t, kPCPMapSize> encodePCPMapRequest(const PCPNonce& nonce,
                                                     const net::IPAddr& client, uint16_t port,
                                                     uint32_t lifetime_seconds) {
  // Value-initialized, so every byte not written below, including bytes 2-3 and 37-39, stays zero.
  std::array<uint8_t, kPCPMapSize> b{};
  b[kOffVersion] = kPCPVersion;
  b[kOffOpcode] = kPCPOpMap;
  PutBe32(&b[kOffLifetime], lifetime_seconds);
  auto c = putPCPAddress(client);
  std::copy(c.begin(), c.end(), b.begin() + kOffClient);
  std::copy(nonce.begin(), nonce.end(), b.begin() + kOffNonce);
  b[kOffProtocol] = kProtocolUDP;
  PutBe16(&b[kOffInternalPort], port);
  // The internal port is also suggested as the external port. The gateway may assign another,
  // which the decoder reads back from this offset.
  PutBe16(&b[kOffExternalPort], port);
  // The suggested external address stays all zero: any address will do.
  return b;
}

Result<PortMapping> decodePCPMapResponse(ByteView reply, const PCPNonce& nonce,
                                         const net::IPAddr& gateway, uint16_t port) {
  if (reply.size() < kPCPMapSize) return ErrShortResponse();
  // The nonce ties the answer to this request; anything else on the port is someone else's.
  bool ours = reply[kOffVersion] == kPCPVersion &&
              reply[kOffOpcode] == (kPCPResponseBit | kPCPOpMap) && reply[kOffResult] == 0 &&
              std::equal(nonce.begin(), nonce.end(), reply.begin() + kOffNonce) &&
              reply[kOffProtocol] == kProtocolUDP;
  if (!ours) return ErrPCPRejected();
  net::IPAddr ext = parsePCPAddress(reply.subspan(kOffExternalAddr, 16));
  uint16_t ext_port = Be16(reply.data() + kOffExternalPort);
  if (!ext.IsValid() || ext_port == 0) return ErrPCPInvalidEndpoint();
  // The lifetime comes from the reply, so it is what the gateway granted, which may differ from
  // lifetime_seconds in the request.
  return PortMapping{
      .External = net::AddrPort(ext, ext_port),
      .Gateway = gateway,
      .InternalPort = port,
      .Protocol = "pcp",
      .Lifetime = std::chrono::seconds(Be32(reply.data() + kOffLifetime)),
  };
}

Result<PortMapping> mapPCPAt(const Context& ctx, const net::IPAddr& gateway, uint16_t gateway_port,
                             const net::IPAddr& client, uint16_t port, uint32_t lifetime_seconds) {
  PCPNonce nonce;
  // Each call gets a new nonce. If the random source fails, nothing is sent.
  QV_RETURN_IF_ERROR(crypto::RandomBytes(nonce));
  auto req = encodePCPMapRequest(nonce, client, port, lifetime_seconds);
  auto reply = portMapExchange(ctx, gateway, gateway_port, req, kPCPMapSize);
  if (!reply.ok()) return Wrap(reply.error(), "magicsock: PCP MAP");
  return decodePCPMapResponse(*reply, nonce, gateway, port);
}

Result<PortMapping> mapPCP(const Context& ctx, const net::IPAddr& gateway,
                           const net::IPAddr& client, uint16_t port, uint32_t lifetime_seconds) {
  return mapPCPAt(ctx, gateway, kPortMapPort, client, port, lifetime_seconds);
}

}  // namespace qv::magicsock
