#include "internal/magicsock/stun.h"

#include <cstring>

#include "platform/crypto/random.h"

namespace qv::magicsock {
namespace {

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;
// Value bytes before the address: reserved, family, port.
constexpr size_t kXORAddrHeader = 4;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Error ErrNotSTUNSuccess() {
  static const Error e = Error::New("magicsock: not a STUN success response");
  return e;
}

Error ErrSTUNTxIDMismatch() {
  static const Error e = Error::New("magicsock: STUN transaction ID mismatch");
  return e;
}

Error ErrNoXORMappedAddress() {
  static const Error e = Error::New("magicsock: no XOR-MAPPED-ADDRESS in response");
  return e;
}

Error ErrUnknownAddressFamily() {
  static const Error e = Error::New("magicsock: unknown address family");
  return e;
}

Result<TxID> NewTxID() {
  TxID tx;
  QV_RETURN_IF_ERROR(crypto::RandomBytes(tx));
  return tx;
}

std::array<uint8_t, kBindingRequestSize> EncodeBindingRequest(const TxID& tx) {
  std::array<uint8_t, kBindingRequestSize> out{};
  out[0] = kBindingRequestType >> 8;
  out[1] = kBindingRequestType & 0xff;
  // Message length 0: no attributes.
  out[4] = kSTUNMagicCookie >> 24;
  out[5] = (kSTUNMagicCookie >> 16) & 0xff;
  out[6] = (kSTUNMagicCookie >> 8) & 0xff;
  out[7] = kSTUNMagicCookie & 0xff;
  std::memcpy(out.data() + 8, tx.data(), tx.size());
  return out;
}

Result<net::AddrPort> decodeXORMappedAddress(ByteView value, const TxID& tx) {
  if (value.size() < kXORAddrHeader + 4) return ErrNotSTUNSuccess();
  uint16_t port = Get16(value.data() + 2) ^ (kSTUNMagicCookie >> 16);
  const uint8_t family = value[1];
  if (family == kFamilyIPv4) {
    std::array<uint8_t, 4> a;
    for (size_t i = 0; i < 4; ++i) {
      a[i] = value[kXORAddrHeader + i] ^ static_cast<uint8_t>(kSTUNMagicCookie >> (24 - 8 * i));
    }
    return net::AddrPort(net::IPAddr::From4(a), port);
  }
  if (family == kFamilyIPv6) {
    if (value.size() < kXORAddrHeader + 16) return ErrNotSTUNSuccess();
    // The mask is the cookie followed by the transaction id.
    std::array<uint8_t, 16> a;
    for (size_t i = 0; i < 4; ++i) {
      a[i] = value[kXORAddrHeader + i] ^ static_cast<uint8_t>(kSTUNMagicCookie >> (24 - 8 * i));
    }
    for (size_t i = 4; i < 16; ++i) a[i] = value[kXORAddrHeader + i] ^ tx[i - 4];
    return net::AddrPort(net::IPAddr::From16(a), port);
  }
  return ErrUnknownAddressFamily();
}

Result<net::AddrPort> ParseBindingResponse(ByteView msg, const TxID& tx) {
  if (msg.size() < kSTUNHeaderSize || Get16(msg.data()) != kBindingSuccessType ||
      Get32(msg.data() + 4) != kSTUNMagicCookie) {
    return ErrNotSTUNSuccess();
  }
  if (std::memcmp(msg.data() + 8, tx.data(), tx.size()) != 0) return ErrSTUNTxIDMismatch();
  // The walk follows the datagram's real end; the header's length field is not trusted, so a
  // lying length can neither hide attributes nor make the walk read past the datagram.
  size_t off = kSTUNHeaderSize;
  while (msg.size() - off >= 4) {
    const size_t remaining = msg.size() - off;
    const uint16_t type = Get16(msg.data() + off);
    const size_t len = Get16(msg.data() + off + 2);
    if (remaining < 4 + len) break;  // value runs past the end
    if (type == kAttrXORMappedAddress) {
      // The first one decides, even when it is malformed.
      return decodeXORMappedAddress(msg.subspan(off + 4, len), tx);
    }
    const size_t step = (4 + len + 3) & ~size_t{3};
    if (step > remaining) break;  // padding runs past the end
    off += step;
  }
  return ErrNoXORMappedAddress();
}

}  // namespace qv::magicsock
