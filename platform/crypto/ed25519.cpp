#include "platform/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/crypto/openssl_error.h"
#include "platform/crypto/openssl_ptr.h"

namespace qv::crypto {
namespace {

using detail::OsslPtr;

OsslPtr<EVP_PKEY> PrivateKey(Ed25519Seed seed) {
  OsslPtr<EVP_PKEY> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  // Every 32-byte string is a valid seed, so only OpenSSL itself can fail here.
  if (!pkey) detail::FatalOpenSslError("ed25519");
  return pkey;
}

}  // namespace

Ed25519PublicKey Ed25519PublicFromSeed(Ed25519Seed seed) {
  auto pkey = PrivateKey(seed);
  Ed25519PublicKey pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    detail::FatalOpenSslError("ed25519");
  }
  return pub;
}

Ed25519Signature Ed25519Sign(Ed25519Seed seed, ByteView message) {
  auto pkey = PrivateKey(seed);
  OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Ed25519Signature sig;
  size_t len = sig.size();
  // Ed25519 signs in one pass over the message, with no separate digest.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    detail::FatalOpenSslError("ed25519");
  }
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  OsslPtr<EVP_PKEY> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // A rejected signature leaves entries in the error queue that would mislead a later report.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace qv::crypto
