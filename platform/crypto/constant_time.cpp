/*
 * Wraps OpenSSL's constant-time compare and cleanse, settling length mismatch and empty input
 * before calling them.
 */
#include "platform/crypto/constant_time.h"

#include <openssl/crypto.h>

namespace qv::crypto {

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureZero(MutableByteView data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace qv::crypto
