// BLAKE2s (RFC 7693): unkeyed and keyed, any digest length from 1 to 32 bytes, and HMAC over
// BLAKE2s-256 as the WireGuard key derivation uses it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace qv::crypto {

inline constexpr size_t kBlake2sBlockSize = 64;
inline constexpr size_t kBlake2sMaxDigestSize = 32;
inline constexpr size_t kBlake2sMaxKeySize = 32;

// Incremental BLAKE2s. The digest length is part of the parameter block, so a 16-byte digest
// is not a truncated 32-byte one. Not thread-safe.
class Blake2sHasher {
 public:
  // Unkeyed BLAKE2s-256.
  Blake2sHasher();
  // Fails unless 1 <= digest_size <= 32 and key is at most 32 bytes (empty means unkeyed).
  static Result<Blake2sHasher> New(size_t digest_size, ByteView key = {});
  ~Blake2sHasher();
  Blake2sHasher(const Blake2sHasher&) = default;
  Blake2sHasher& operator=(const Blake2sHasher&) = default;

  size_t digest_size() const { return digest_size_; }

  Blake2sHasher& Update(ByteView data);
  // Writes the digest of everything fed since construction or the previous Final; out must be
  // exactly digest_size() bytes. The hasher then starts over with the same key and length.
  Error Final(MutableByteView out);

 private:
  Blake2sHasher(size_t digest_size, ByteView key);
  void Reset();
  void Compress(const uint8_t* block, bool last);

  uint32_t h_[8];
  uint64_t t_ = 0;  // bytes compressed so far
  std::array<uint8_t, kBlake2sBlockSize> buf_{};
  size_t buf_len_ = 0;
  std::array<uint8_t, kBlake2sMaxKeySize> key_{};
  size_t key_len_ = 0;
  size_t digest_size_ = kBlake2sMaxDigestSize;
};

// Unkeyed BLAKE2s-256.
std::array<uint8_t, 32> Blake2s256(ByteView data);

// BLAKE2s with a digest of out.size() bytes (1..32), keyed when key is not empty (up to 32
// bytes). Allocates nothing.
Error Blake2s(MutableByteView out, ByteView data, ByteView key = {});

// HMAC (RFC 2104) with BLAKE2s-256 as the hash and its 64-byte block.
std::array<uint8_t, 32> HmacBlake2s(ByteView key, ByteView data);

}  // namespace qv::crypto
