// The ChaCha20 stream cipher of RFC 8439: 32-byte key, 12-byte nonce, 32-bit block counter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

struct evp_cipher_ctx_st;

namespace qv::crypto {

using ChaCha20Key = std::span<const uint8_t, 32>;
using ChaCha20Nonce = std::span<const uint8_t, 12>;

inline constexpr size_t kChaCha20BlockSize = 64;

// The 64 keystream bytes of one block.
std::array<uint8_t, kChaCha20BlockSize> ChaCha20Block(ChaCha20Key key, uint32_t counter,
                                                      ChaCha20Nonce nonce);

// out = in XOR keystream starting at block initial_counter. in and out must have the same size;
// out may be in itself. Fails with "crypto: chacha20: block counter would wrap" when the
// message needs keystream past block 2^32-1, since the next block would repeat block 0.
Error ChaCha20Xor(ChaCha20Key key, ChaCha20Nonce nonce, uint32_t initial_counter, ByteView in,
                  MutableByteView out);

// A keystream consumed across calls: successive Xor calls continue where the previous one
// stopped, at any byte offset. Refuses (and consumes nothing) when a call would run past the
// last block. Not thread-safe; a moved-from stream must not be used.
class ChaCha20Stream {
 public:
  ChaCha20Stream(ChaCha20Key key, ChaCha20Nonce nonce, uint32_t initial_counter = 0);
  ~ChaCha20Stream();
  ChaCha20Stream(ChaCha20Stream&&) noexcept;
  ChaCha20Stream& operator=(ChaCha20Stream&&) noexcept;

  Error Xor(ByteView in, MutableByteView out);

  // Keystream bytes still available before the counter would wrap.
  uint64_t remaining() const { return remaining_; }

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  uint64_t remaining_;
};

}  // namespace qv::crypto
