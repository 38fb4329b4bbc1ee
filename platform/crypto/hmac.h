// HMAC-SHA-256 (RFC 2104).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/base/bytes.h"

struct evp_mac_ctx_st;

namespace qv::crypto {

using HmacSha256Tag = std::array<uint8_t, 32>;

HmacSha256Tag HmacSha256(ByteView key, ByteView data);

// Incremental HMAC-SHA-256 under one key. Not thread-safe; a moved-from object must not be used.
class HmacSha256Hasher {
 public:
  explicit HmacSha256Hasher(ByteView key);
  ~HmacSha256Hasher();
  HmacSha256Hasher(HmacSha256Hasher&&) noexcept;
  HmacSha256Hasher& operator=(HmacSha256Hasher&&) noexcept;

  HmacSha256Hasher& Update(ByteView data);
  // Tag over everything fed since construction or the previous Final; the object then starts
  // over with the same key.
  HmacSha256Tag Final();

 private:
  struct CtxFree {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_mac_ctx_st, CtxFree> ctx_;
};

}  // namespace qv::crypto
