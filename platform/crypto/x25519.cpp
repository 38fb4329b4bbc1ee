/*
 * Wraps OpenSSL's raw X25519 keys for deriving a public key and for Diffie-Hellman. Both functions
 * check key lengths first and report a bad length as a CryptoError. They then build EVP_PKEY
 * objects held by OsslPtr, so every early return frees them. X25519 turns both a failed derive and
 * an all-zero output into the same low-order-point error.
 */
#include "platform/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/crypto/openssl_error.h"
#include "platform/crypto/openssl_ptr.h"

namespace qv::crypto {
namespace {

using PkeyPtr = detail::OsslPtr<EVP_PKEY>;
using PkeyCtxPtr = detail::OsslPtr<EVP_PKEY_CTX>;

constexpr size_t kKeySize = 32;

}  // namespace

Result<Key32> X25519PublicFromPrivate(ByteView private_key) {
  // The length is checked before OpenSSL sees the buffer, so a short view is never read past its
  // end.
  if (private_key.size() != kKeySize) {
    return detail::CryptoError("x25519", "private key must be 32 bytes");
  }
  PkeyPtr pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize));
  if (!pkey) return detail::OpenSslError("x25519");
  Key32 pub;
  size_t len = pub.size();
  // len starts at the buffer size and must come back as 32; any other length is an error.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return detail::OpenSslError("x25519");
  }
  return pub;
}

Result<Key32> X25519(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != kKeySize) {
    return detail::CryptoError("x25519", "private key must be 32 bytes");
  }
  if (peer_public.size() != kKeySize) {
    return detail::CryptoError("x25519", "public key must be 32 bytes");
  }
  PkeyPtr priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize));
  if (!priv) return detail::OpenSslError("x25519");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), kKeySize));
  if (!peer) return detail::OpenSslError("x25519");
  // The context is built from the private key. The peer key is attached only after derive init,
  // following OpenSSL's derive order.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx) return detail::OpenSslError("x25519");
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return detail::OpenSslError("x25519");
  }
  Key32 shared{};
  size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    // With valid 32-byte inputs OpenSSL refuses only an all-zero result, i.e. a low-order point.
    ERR_clear_error();
    return detail::CryptoError("x25519", "low-order point");
  }
  static constexpr Key32 kZero{};
  // Zero is checked again here, so a zero secret is refused even if OpenSSL returned it.
  // CRYPTO_memcmp compares without an early exit, and the buffer is wiped before the error is
  // returned.
  if (len != shared.size() || CRYPTO_memcmp(shared.data(), kZero.data(), shared.size()) == 0) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return detail::CryptoError("x25519", "low-order point");
  }
  return shared;
}

}  // namespace qv::crypto
