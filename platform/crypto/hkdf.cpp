/*
 * Computes HKDF over HMAC-SHA-256: extract is one HMAC keyed by the salt, and expand chains HMAC
 * blocks keyed by the PRK. The combined call zeroes the PRK afterwards.
 */
#include "platform/crypto/hkdf.h"

#include <algorithm>

#include "platform/crypto/constant_time.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/openssl_error.h"

namespace qv::crypto {

std::array<uint8_t, 32> HkdfExtract(ByteView salt, ByteView ikm) { return HmacSha256(salt, ikm); }

Result<Bytes> HkdfExpand(ByteView prk, ByteView info, size_t length) {
  if (length > kHkdfSha256MaxLength) {
    return detail::CryptoError("hkdf",
                               StrCat("output length ", length, " exceeds ", kHkdfSha256MaxLength));
  }
  Bytes out;
  out.reserve(length);
  HmacSha256Hasher mac(prk);
  HmacSha256Tag t{};
  // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
  for (uint8_t i = 1; out.size() < length; ++i) {
    // T(0) is empty, so block 1 hashes only info and the counter byte; Final has reset the hasher,
    // so each block starts fresh.
    if (i > 1) mac.Update(t);
    mac.Update(info);
    mac.Update(ByteView(&i, 1));
    t = mac.Final();
    // For length 42, block 1 contributes 32 bytes and block 2 the last 10; the length cap keeps i
    // at 255 or below.
    size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + take);
  }
  SecureZero(t);
  return out;
}

Result<Bytes> Hkdf(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  auto prk = HkdfExtract(salt, ikm);
  auto out = HkdfExpand(prk, info, length);
  SecureZero(prk);
  return out;
}

}  // namespace qv::crypto
