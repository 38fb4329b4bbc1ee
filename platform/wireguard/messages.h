// Wire formats and protocol constants of WireGuard, in one place. Parsers take untrusted bytes
// and never read past the view they are given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/base/bytes.h"

namespace qv::wireguard {

using Key = std::array<uint8_t, 32>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kAeadTag = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kCookieNonceSize = 24;

// Message types (the first byte; the next three are reserved zeros).
inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
// Header of a transport message: type, receiver index, counter.
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kAeadTag;
// Plaintext is padded to a multiple of this.
inline constexpr size_t kPaddingMultiple = 16;
// Largest UDP payload we accept or produce.
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kMaxPlaintextSize = kMaxMessageSize - kTransportMinSize;

// Protocol timing and limits.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieRefreshTime{120};
// Random extra delay on each handshake retransmission, so peers do not retry in lock step.
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{334};
// An initiator renews a session it receives on when it is this old, so it never expires
// while traffic flows only towards it.
inline constexpr std::chrono::seconds kRekeyOnReceiveAge =
    kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Initiations sent before giving up on a handshake.
inline constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
// Initiations accepted from one peer at most this often (flood of valid replays).
inline constexpr std::chrono::milliseconds kHandshakeInitiationRate{20};

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32;
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Handshake initiation, 148 bytes.
struct InitiationMessage {
  uint32_t sender = 0;
  Key ephemeral{};
  std::array<uint8_t, kKeySize + kAeadTag> encrypted_static{};
  std::array<uint8_t, kTimestampSize + kAeadTag> encrypted_timestamp{};
  std::array<uint8_t, kMacSize> mac1{};
  std::array<uint8_t, kMacSize> mac2{};

  void Marshal(std::span<uint8_t, kInitiationSize> out) const;
  static std::optional<InitiationMessage> Parse(ByteView in);
};

// Handshake response, 92 bytes.
struct ResponseMessage {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  Key ephemeral{};
  std::array<uint8_t, kAeadTag> encrypted_nothing{};
  std::array<uint8_t, kMacSize> mac1{};
  std::array<uint8_t, kMacSize> mac2{};

  void Marshal(std::span<uint8_t, kResponseSize> out) const;
  static std::optional<ResponseMessage> Parse(ByteView in);
};

// Cookie reply, 64 bytes.
struct CookieReplyMessage {
  uint32_t receiver = 0;
  std::array<uint8_t, kCookieNonceSize> nonce{};
  std::array<uint8_t, kCookieSize + kAeadTag> encrypted_cookie{};

  void Marshal(std::span<uint8_t, kCookieReplySize> out) const;
  static std::optional<CookieReplyMessage> Parse(ByteView in);
};

// The header of a transport message; the sealed payload follows it.
struct TransportHeader {
  uint32_t receiver = 0;
  uint64_t counter = 0;
  ByteView sealed;  // ciphertext and tag, pointing into the parsed buffer

  static std::optional<TransportHeader> Parse(ByteView in);
};

// The message type of a datagram, or 0 when it is none of ours (wrong size or reserved bits).
uint32_t MessageType(ByteView in);

// Where MAC1 and MAC2 sit in a handshake message of the given size.
inline constexpr size_t Mac1Offset(size_t message_size) { return message_size - 2 * kMacSize; }
inline constexpr size_t Mac2Offset(size_t message_size) { return message_size - kMacSize; }

}  // namespace qv::wireguard
