// Relay frames: a 4-byte big-endian length L (the type byte plus the payload), the type byte,
// then L-1 payload bytes. Shared by the client and by relay servers written against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "internal/types/key.h"
#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace qv::relay {

enum class FrameType : uint8_t {
  FrameHello = 1,      // client → relay: own node public key
  FrameForward = 2,    // client → relay: destination key, packet
  FrameDeliver = 3,    // relay → client: source key, packet
  FrameBindOK = 4,     // relay → client: the proof was accepted
  FrameChallenge = 7,  // relay → client: relay public key, 16-byte challenge
  FrameProof = 8,      // client → relay: node proof [, admission proof]
};

// Largest L, the type byte included.
inline constexpr size_t kMaxFrameSize = 1 << 20;
inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr size_t kChallengeSize = 16;
inline constexpr size_t kChallengePayloadSize = types::Key::kSize + kChallengeSize;
inline constexpr size_t kProofSize = 32;
// Largest packet a forward frame can carry: the frame less its type byte and the key.
inline constexpr size_t kMaxPacketSize = kMaxFrameSize - 1 - types::Key::kSize;

// "relay: frame exceeds maximum size" (compare with Error::Is).
Error ErrFrameTooLarge();

struct Frame {
  uint8_t type = 0;
  Bytes payload;
};

// Writes the 5-byte header in one write and the payload (if any) in a second; writes nothing
// when the frame would exceed kMaxFrameSize.
Error writeFrame(net::Conn& w, const Context& ctx, uint8_t type, ByteView payload);
inline Error writeFrame(net::Conn& w, const Context& ctx, FrameType type, ByteView payload) {
  return writeFrame(w, ctx, static_cast<uint8_t>(type), payload);
}
// Reads one whole frame; a length of 0 or above kMaxFrameSize fails before any payload is read.
Result<Frame> readFrame(net::Conn& r, const Context& ctx);

// The frame length field of a header, or ErrFrameTooLarge.
Result<uint32_t> parseFrameLength(ByteView header);

// Key followed by packet.
Bytes encodeForward(const types::Key& key, ByteView packet);
// Splits a forward or deliver payload into its key and packet; shorter than a key is an error.
Result<std::pair<types::Key, ByteView>> decodeKeyed(ByteView payload);

}  // namespace qv::relay
