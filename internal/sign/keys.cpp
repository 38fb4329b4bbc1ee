#include "internal/sign/keys.h"

#include <algorithm>

#include "platform/base/encoding.h"

namespace qv::sign {

const Error& errBadKey() {
  static const Error err = Error::New("sign: bad authority public key length");
  return err;
}

Result<crypto::Ed25519PublicKey> ParsePublicKey(std::string_view text) {
  QV_ASSIGN_OR_RETURN(Bytes raw, Base64Decode(text, Base64::kStd));
  crypto::Ed25519PublicKey key;
  if (raw.size() != key.size()) return errBadKey();
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

Result<pq::MlDsa65PublicKey> ParsePQPublicKey(std::string_view text) {
  auto raw = Base64Decode(text, Base64::kStd);
  pq::MlDsa65PublicKey key;
  // Every 1952-byte string is a well-formed ML-DSA-65 public key (ρ and packed 10-bit t1), so
  // the length is the whole check.
  if (!raw.ok() || raw->size() != key.size()) return errBadKey();
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace qv::sign
