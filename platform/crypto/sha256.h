// SHA-256 (FIPS 180-4), and SHA-1 for the legacy protocols that still need it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/base/bytes.h"

struct evp_md_ctx_st;

namespace qv::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

Sha256Digest Sha256(ByteView data);

// SHA-1 is broken for collision resistance; use it only where a protocol fixes it (WebSocket
// accept keys, legacy STUN integrity).
Sha1Digest Sha1(ByteView data);

// Incremental SHA-256. Not thread-safe; a moved-from hasher must not be used.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  Sha256Hasher& Update(ByteView data);
  // Digest of everything fed since construction or the previous Final; the hasher then starts
  // over empty.
  Sha256Digest Final();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

}  // namespace qv::crypto
