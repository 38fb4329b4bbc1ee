// Node keys: 32-byte X25519 private and public keys and their text form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace qv::types {

// Exactly 32 bytes; the all-zero key means "no key". Text form: standard base64 with padding
// (44 characters), which is also the key's JSON form. Ordered and hashable bytewise, so it can
// key a map.
class Key {
 public:
  static constexpr size_t kSize = 32;

  Key() = default;
  explicit Key(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  bool IsZero() const;
  std::string MarshalText() const { return String(); }
  // Parses through ParseKey; on error the key is left unchanged.
  Error UnmarshalText(std::string_view text);
  // The first 8 characters of the text form and "…" (U+2026), for logs and status lines.
  std::string ShortString() const;
  std::string String() const;
  // The X25519 public key of this private key.
  Result<Key> Public() const;

  const std::array<uint8_t, kSize>& array() const { return bytes_; }
  ByteView bytes() const { return bytes_; }
  MutableByteView mutable_bytes() { return bytes_; }

  auto operator<=>(const Key&) const = default;
  // Four words compared in line: the defaulted form calls memcmp, and tables of thousands of
  // peers compare a key at every look-up.
  bool operator==(const Key& o) const {
    uint64_t diff = 0;
    for (size_t i = 0; i < kSize; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, bytes_.data() + i, 8);
      std::memcpy(&b, o.bytes_.data() + i, 8);
      diff |= a ^ b;
    }
    return diff == 0;
  }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// A new private key from the secure random source, clamped for X25519.
Result<Key> GenerateKey();
// Standard base64 with padding of exactly 32 bytes. Fails with "parse key: <decoder error>" or
// "parse key: want 32 bytes".
Result<Key> ParseKey(std::string_view text);

}  // namespace qv::types

template <>
struct std::hash<qv::types::Key> {
  size_t operator()(const qv::types::Key& k) const noexcept {
    // Keys are uniformly random, so their first bytes already hash well.
    size_t h = 0;
    for (size_t i = 0; i < sizeof h; ++i) h = (h << 8) | k.array()[i];
    return h;
  }
};
