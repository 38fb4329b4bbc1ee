#include "internal/pqcrypto/psk.h"

#include <algorithm>

#include "internal/pqcrypto/labels.h"
#include "internal/pqcrypto/lp.h"
#include "platform/crypto/constant_time.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/sha256.h"

namespace qv::pqcrypto {

types::Key DeriveWireGuardPSK(ByteView shared_key, std::string_view initiator_id,
                              std::string_view recipient_id, const types::Key& initiator_key,
                              const types::Key& recipient_key, ByteView recipient_kem_key) {
  // The salt binds the key to both identities and to the exact key the secret was sent to, so a
  // session replayed between other nodes or keys yields an unrelated preshared key.
  Bytes transcript(kPSKTranscriptLabel.begin(), kPSKTranscriptLabel.end());
  AppendLengthPrefixed(transcript, initiator_id);
  AppendLengthPrefixed(transcript, recipient_id);
  AppendLengthPrefixed(transcript, initiator_key.bytes());
  AppendLengthPrefixed(transcript, recipient_key.bytes());
  AppendLengthPrefixed(transcript, recipient_kem_key);
  const crypto::Sha256Digest salt = crypto::Sha256(transcript);

  // HKDF-SHA-256 (RFC 5869) with a single output block.
  crypto::SecretArray<32> prk(crypto::HmacSha256(salt, shared_key));
  Bytes info(kPSKDerivationLabel.begin(), kPSKDerivationLabel.end());
  info.push_back(0x01);
  crypto::SecretArray<32> okm(crypto::HmacSha256(prk.view(), info));
  return types::Key(okm.array());
}

}  // namespace qv::pqcrypto
