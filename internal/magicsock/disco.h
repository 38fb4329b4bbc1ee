// Disco ping and pong: 17-byte UDP messages, the magic "QVNDISCO", a type byte and an 8-byte
// transaction id that a pong copies from its ping. Pure functions; no sockets.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::magicsock {

inline constexpr size_t kDiscoSize = 17;
inline constexpr size_t kDiscoMagicSize = 8;
inline constexpr std::array<uint8_t, kDiscoMagicSize> kDiscoMagic = {'Q', 'V', 'N', 'D',
                                                                     'I', 'S', 'C', 'O'};
inline constexpr uint8_t kDiscoTypePing = 1;
inline constexpr uint8_t kDiscoTypePong = 2;

// A disco transaction id.
using DiscoTxID = std::array<uint8_t, 8>;
using DiscoMessage = std::array<uint8_t, kDiscoSize>;

// A fresh id from the secure random source.
Result<DiscoTxID> NewDiscoNonce();

DiscoMessage encodeDisco(uint8_t type, const DiscoTxID& tx);
DiscoMessage EncodeDiscoPing(const DiscoTxID& tx);
DiscoMessage EncodeDiscoPong(const DiscoTxID& tx);

struct DecodedDisco {
  bool is_ping = false;
  bool is_pong = false;
  DiscoTxID tx{};
  // The message has at least 17 bytes and begins with the magic; a recognised message of an
  // unknown type is ok with both flags false.
  bool ok = false;
};

// Reads msg in place; bytes after the 17th are ignored. Inline: every datagram of the WireGuard
// port passes here, and the magic is compared as one word.
inline DecodedDisco DecodeDisco(ByteView msg) {
  constexpr uint64_t kMagicWord = std::bit_cast<uint64_t>(kDiscoMagic);
  DecodedDisco d;
  if (msg.size() < kDiscoSize) return d;
  uint64_t head;
  std::memcpy(&head, msg.data(), sizeof head);
  if (head != kMagicWord) return d;
  d.ok = true;
  d.is_ping = msg[kDiscoMagicSize] == kDiscoTypePing;
  d.is_pong = msg[kDiscoMagicSize] == kDiscoTypePong;
  std::memcpy(d.tx.data(), msg.data() + kDiscoMagicSize + 1, d.tx.size());
  return d;
}

}  // namespace qv::magicsock
