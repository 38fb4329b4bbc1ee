// The STUN Binding exchange (RFC 5389) as the discovery code speaks it: a 20-byte request with
// no attributes, and a success response read only for its XOR-MAPPED-ADDRESS. Pure functions
// over byte spans; no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::magicsock {

// A STUN transaction id.
using TxID = std::array<uint8_t, 12>;

inline constexpr size_t kSTUNHeaderSize = 20;
inline constexpr size_t kBindingRequestSize = kSTUNHeaderSize;
inline constexpr uint16_t kBindingRequestType = 0x0001;
inline constexpr uint16_t kBindingSuccessType = 0x0101;
inline constexpr uint32_t kSTUNMagicCookie = 0x2112A442;
inline constexpr uint16_t kAttrXORMappedAddress = 0x0020;

// A fresh id from the secure random source.
Result<TxID> NewTxID();

std::array<uint8_t, kBindingRequestSize> EncodeBindingRequest(const TxID& tx);

// The reflexive endpoint of a Binding success response for tx. Reads msg in place and, on every
// path, allocates nothing: failures are the shared errors below (test with Error::Is).
Result<net::AddrPort> ParseBindingResponse(ByteView msg, const TxID& tx);

// One XOR-MAPPED-ADDRESS value (the attribute's value bytes, without its type and length).
Result<net::AddrPort> decodeXORMappedAddress(ByteView value, const TxID& tx);

// "magicsock: not a STUN success response"
Error ErrNotSTUNSuccess();
// "magicsock: STUN transaction ID mismatch"
Error ErrSTUNTxIDMismatch();
// "magicsock: no XOR-MAPPED-ADDRESS in response"
Error ErrNoXORMappedAddress();
// "magicsock: unknown address family"
Error ErrUnknownAddressFamily();

}  // namespace qv::magicsock
