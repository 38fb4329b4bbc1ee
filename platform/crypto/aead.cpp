#include "platform/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/constant_time.h"
#include "platform/crypto/openssl_error.h"

namespace qv::crypto {
namespace {

const EVP_CIPHER* FetchedCipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) detail::FatalOpenSslError(name);
  return c;
}

const EVP_CIPHER* CipherFor(bool aes) {
  static const EVP_CIPHER* gcm = FetchedCipher("AES-256-GCM");
  static const EVP_CIPHER* chacha = FetchedCipher("ChaCha20-Poly1305");
  return aes ? gcm : chacha;
}

// The tag moves through provider parameters directly: the generic ctrl entry point would
// translate into the same parameters after a table search, a visible cost on small packets.
int GetTag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
      OSSL_PARAM_construct_end(),
  };
  return EVP_CIPHER_CTX_get_params(ctx, params);
}
int SetTag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
      OSSL_PARAM_construct_end(),
  };
  return EVP_CIPHER_CTX_set_params(ctx, params);
}

// True when a and b share memory without starting at the same address. EVP ciphers work in
// place but not on shifted overlaps.
bool PartiallyOverlap(const uint8_t* a, const uint8_t* b, size_t len) {
  if (len == 0 || a == b) return false;
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + len && pb < pa + len;
}

}  // namespace

Error AuthenticationFailed() {
  // Never destroyed: a thread may still return it while the process exits.
  static const Error& e = *new Error(Error::New("crypto: message authentication failed"));
  return e;
}

void Aead::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Aead::Aead(Algorithm algorithm, AeadKey key)
    : name_(algorithm == Algorithm::kAes256Gcm ? "aes-256-gcm" : "chacha20-poly1305"),
      seal_(EVP_CIPHER_CTX_new()),
      open_(EVP_CIPHER_CTX_new()) {
  const EVP_CIPHER* cipher = CipherFor(algorithm == Algorithm::kAes256Gcm);
  // Both ciphers default to a 12-byte nonce and a 16-byte tag. Nonces come with each message.
  if (!seal_ || !open_ ||
      EVP_EncryptInit_ex2(seal_.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(open_.get(), cipher, key.data(), nullptr, nullptr) != 1) {
    detail::FatalOpenSslError(name_);
  }
}

Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

Result<size_t> Aead::SealInto(MutableByteView out, AeadNonce nonce, ByteView plaintext,
                              ByteView aad) {
  if (plaintext.size() > INT_MAX - kAeadTagSize || aad.size() > INT_MAX) {
    return detail::CryptoError(name_, "message too long");
  }
  const size_t sealed_len = plaintext.size() + kAeadTagSize;
  if (out.size() < sealed_len) return detail::CryptoError(name_, "output buffer too small");
  if (PartiallyOverlap(out.data(), plaintext.data(), plaintext.size())) {
    return detail::CryptoError(name_, "output overlaps input");
  }
  EVP_CIPHER_CTX* ctx = seal_.get();
  int len = 0;
  // Setting only the nonce keeps the key schedule and restarts the message state.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1 ||
      GetTag(ctx, out.data() + plaintext.size()) != 1) {
    return detail::OpenSslError(name_);
  }
  return sealed_len;
}

Result<size_t> Aead::OpenInto(MutableByteView out, AeadNonce nonce, ByteView sealed, ByteView aad) {
  if (sealed.size() < kAeadTagSize) return AuthenticationFailed();
  if (sealed.size() > INT_MAX || aad.size() > INT_MAX) {
    return detail::CryptoError(name_, "message too long");
  }
  const size_t text_len = sealed.size() - kAeadTagSize;
  if (out.size() < text_len) return detail::CryptoError(name_, "output buffer too small");
  if (PartiallyOverlap(out.data(), sealed.data(), text_len)) {
    return detail::CryptoError(name_, "output overlaps input");
  }
  // OpenSSL takes the expected tag through a non-const pointer.
  uint8_t tag[kAeadTagSize];
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag);
  EVP_CIPHER_CTX* ctx = open_.get();
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (text_len != 0 &&
       EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(text_len)) != 1) ||
      SetTag(ctx, tag) != 1) {
    SecureZero(out.first(text_len));
    return detail::OpenSslError(name_);
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + text_len, &len) != 1) {
    // Never hand out plaintext that failed authentication.
    SecureZero(out.first(text_len));
    ERR_clear_error();
    return AuthenticationFailed();
  }
  return text_len;
}

Bytes Aead::Seal(AeadNonce nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kAeadTagSize);
  auto n = SealInto(out, nonce, plaintext, aad);
  // The buffer is sized and separate, so only an oversized message or OpenSSL itself can fail.
  if (!n.ok()) detail::FatalError(n.error());
  return out;
}

Result<Bytes> Aead::Open(AeadNonce nonce, ByteView sealed, ByteView aad) {
  Bytes out(sealed.size() >= kAeadTagSize ? sealed.size() - kAeadTagSize : 0);
  QV_ASSIGN_OR_RETURN(size_t n, OpenInto(out, nonce, sealed, aad));
  out.resize(n);
  return out;
}

namespace aes256gcm {
Bytes Seal(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView aad) {
  return Aes256Gcm(key).Seal(nonce, plaintext, aad);
}
Result<Bytes> Open(AeadKey key, AeadNonce nonce, ByteView sealed, ByteView aad) {
  return Aes256Gcm(key).Open(nonce, sealed, aad);
}
}  // namespace aes256gcm

namespace chacha20poly1305 {
Bytes Seal(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView aad) {
  return ChaCha20Poly1305(key).Seal(nonce, plaintext, aad);
}
Result<Bytes> Open(AeadKey key, AeadNonce nonce, ByteView sealed, ByteView aad) {
  return ChaCha20Poly1305(key).Open(nonce, sealed, aad);
}
}  // namespace chacha20poly1305

}  // namespace qv::crypto
