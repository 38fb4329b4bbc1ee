// Authenticated encryption with associated data: AES-256-GCM and ChaCha20-Poly1305 (RFC 8439),
// both with 32-byte keys, 12-byte nonces and 16-byte tags appended to the ciphertext.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

struct evp_cipher_ctx_st;

namespace qv::crypto {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

using AeadKey = std::span<const uint8_t, kAeadKeySize>;
using AeadNonce = std::span<const uint8_t, kAeadNonceSize>;

// "crypto: message authentication failed", the one error Open gives for any forged, corrupted,
// truncated or misaddressed message. Returned as a shared value so rejecting a flood of bad
// packets allocates nothing; test for it with Error::Is.
Error AuthenticationFailed();

// A key bound to one cipher context per direction, set up once and reused for every message.
// Made through Aes256Gcm or ChaCha20Poly1305; not thread-safe, so give each thread its own.
class Aead {
 public:
  // Writes ciphertext||tag (plaintext.size() + kAeadTagSize bytes) to the front of out and
  // returns that length. out may be the plaintext's own buffer (sealing in place) but must not
  // otherwise overlap it. Allocates nothing.
  Result<size_t> SealInto(MutableByteView out, AeadNonce nonce, ByteView plaintext, ByteView aad);
  // Verifies and decrypts sealed (ciphertext||tag) into the front of out, returning the
  // plaintext length. Same aliasing rule as SealInto. On failure out holds no plaintext.
  Result<size_t> OpenInto(MutableByteView out, AeadNonce nonce, ByteView sealed, ByteView aad);

  // Allocating forms. Messages are limited to 2 GiB; Seal treats a longer one as a bug.
  Bytes Seal(AeadNonce nonce, ByteView plaintext, ByteView aad);
  Result<Bytes> Open(AeadNonce nonce, ByteView sealed, ByteView aad);

 protected:
  enum class Algorithm { kAes256Gcm, kChaCha20Poly1305 };
  Aead(Algorithm algorithm, AeadKey key);
  // Owned and moved only as the concrete cipher, so one cipher's key cannot be moved into the
  // other's object through the base.
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  const char* name_;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> seal_;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> open_;
};

class Aes256Gcm : public Aead {
 public:
  explicit Aes256Gcm(AeadKey key) : Aead(Algorithm::kAes256Gcm, key) {}
};

class ChaCha20Poly1305 : public Aead {
 public:
  explicit ChaCha20Poly1305(AeadKey key) : Aead(Algorithm::kChaCha20Poly1305, key) {}
};

// One-shot forms for messages that are not on a hot path.
namespace aes256gcm {
Bytes Seal(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView aad);
Result<Bytes> Open(AeadKey key, AeadNonce nonce, ByteView sealed, ByteView aad);
}  // namespace aes256gcm

namespace chacha20poly1305 {
Bytes Seal(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView aad);
Result<Bytes> Open(AeadKey key, AeadNonce nonce, ByteView sealed, ByteView aad);
}  // namespace chacha20poly1305

}  // namespace qv::crypto
