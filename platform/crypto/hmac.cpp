#include "platform/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/crypto/openssl_error.h"

namespace qv::crypto {
namespace {

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) detail::FatalOpenSslError("hmac");
    return m;
  }();
  return mac;
}

}  // namespace

void HmacSha256Hasher::CtxFree::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

HmacSha256Hasher::HmacSha256Hasher(ByteView key) : ctx_(EVP_MAC_CTX_new(HmacAlgorithm())) {
  if (!ctx_) detail::FatalOpenSslError("hmac");
  // HMAC pads the key with zeros to the block size, so an empty key and a single zero byte are
  // the same key; OpenSSL rejects the former (no key pointer), so pass the latter.
  static const uint8_t kZeroByte = 0;
  const uint8_t* key_data = key.empty() ? &kZeroByte : key.data();
  size_t key_len = key.empty() ? 1 : key.size();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx_.get(), key_data, key_len, params) != 1) {
    detail::FatalOpenSslError("hmac");
  }
}

HmacSha256Hasher::~HmacSha256Hasher() = default;
HmacSha256Hasher::HmacSha256Hasher(HmacSha256Hasher&&) noexcept = default;
HmacSha256Hasher& HmacSha256Hasher::operator=(HmacSha256Hasher&&) noexcept = default;

HmacSha256Hasher& HmacSha256Hasher::Update(ByteView data) {
  if (EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) {
    detail::FatalOpenSslError("hmac");
  }
  return *this;
}

HmacSha256Tag HmacSha256Hasher::Final() {
  HmacSha256Tag out;
  size_t len = 0;
  // Initialising again without a key keeps the key already set.
  if (EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) != 1 || len != out.size() ||
      EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) {
    detail::FatalOpenSslError("hmac");
  }
  return out;
}

HmacSha256Tag HmacSha256(ByteView key, ByteView data) {
  return HmacSha256Hasher(key).Update(data).Final();
}

}  // namespace qv::crypto
