/*
 * Computes SHA-256 and SHA-1 through OpenSSL's EVP digest API, using one process-wide fetched
 * algorithm object per hash. One-shot calls go through a single templated helper. Sha256Hasher
 * keeps an EVP context that is initialised in the constructor and again at the end of each Final.
 * Every OpenSSL failure aborts through FatalOpenSslError instead of returning an error.
 */
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include "platform/crypto/openssl_error.h"

namespace qv::crypto {
namespace {

// Fetched once: an implicit fetch on every call costs a provider lookup.
const EVP_MD* FetchedMd(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) detail::FatalOpenSslError(name);
  return md;
}
const EVP_MD* Sha256Md() {
  // This is a function-local static, so the fetch runs once, on first use, and the fetched object
  // is never freed.
  static const EVP_MD* md = FetchedMd("SHA256");
  return md;
}
const EVP_MD* Sha1Md() {
  static const EVP_MD* md = FetchedMd("SHA1");
  return md;
}

template <size_t N>
std::array<uint8_t, N> OneShot(const EVP_MD* md, const char* op, ByteView data) {
  std::array<uint8_t, N> out;
  unsigned int len = 0;
  // len is checked against N, so a digest of unexpected length aborts rather than returning a
  // partly filled array.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    detail::FatalOpenSslError(op);
  }
  return out;
}

}  // namespace

// The sizes 32 and 20 match the digest array types; the op string names the hash in the abort
// message.
Sha256Digest Sha256(ByteView data) { return OneShot<32>(Sha256Md(), "sha256", data); }

Sha1Digest Sha1(ByteView data) { return OneShot<20>(Sha1Md(), "sha1", data); }

void Sha256Hasher::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), Sha256Md(), nullptr) != 1) {
    detail::FatalOpenSslError("sha256");
  }
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

Sha256Hasher& Sha256Hasher::Update(ByteView data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    detail::FatalOpenSslError("sha256");
  }
  return *this;
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest out;
  unsigned int len = 0;
  // Re-initialising straight after finishing is what makes the next Update begin a new message.
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex2(ctx_.get(), Sha256Md(), nullptr) != 1) {
    detail::FatalOpenSslError("sha256");
  }
  return out;
}

}  // namespace qv::crypto
