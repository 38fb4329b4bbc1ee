/*
 * Derives a peer's WireGuard preshared key from the post-quantum session a map lists for the pair.
 * Sessions are found either by scanning the list or through a per-node index. pqPresharedKeyFor
 * then checks order, sizes, signature and key ownership. It recovers the shared secret from the
 * store when this node initiated, or by decapsulation otherwise, and derives the key from it.
 * Every failed check returns a default pqPSK: unusable, with an all-zero key.
 */
#include "internal/daemon/pq_session.h"

#include <algorithm>

#include "internal/pqcrypto/psk.h"
#include "internal/pqcrypto/session.h"
#include "platform/base/encoding.h"
#include "platform/crypto/constant_time.h"
#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"

namespace qv::daemon {
namespace {

bool equalBytes(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

const types::PQSession* pqSessionFor(const types::Netmap& netmap, std::string_view a,
                                     std::string_view b) {
  for (const types::PQSession& s : netmap.PQSessions) {
    if ((s.InitiatorID == a && s.RecipientID == b) || (s.InitiatorID == b && s.RecipientID == a)) {
      return &s;
    }
  }
  return nullptr;
}

pqSessionIndex::pqSessionIndex(const types::Netmap& netmap, std::string_view own_id) {
  for (const types::PQSession& s : netmap.PQSessions) {
    std::string_view other;
    if (s.InitiatorID == own_id) {
      other = s.RecipientID;
    } else if (s.RecipientID == own_id) {
      other = s.InitiatorID;
    } else {
      continue;
    }
    // try_emplace keeps the earlier entry, so the index agrees with pqSessionFor, which also
    // returns the first match in list order.
    by_peer_.try_emplace(other, &s);  // the first listed wins
  }
}

const types::PQSession* pqSessionIndex::For(std::string_view peer_id) const {
  auto it = by_peer_.find(peer_id);
  return it == by_peer_.end() ? nullptr : it->second;
}

pqPSK pqPresharedKeyFor(std::string_view own_id, const types::Node& self, const types::Node& peer,
                        const types::PQSession* session, const pqKeyContext& ctx) {
  // A missing session is acceptable only when post-quantum keys are not required; the key stays
  // all zero either way.
  if (session == nullptr) return {.key = {}, .usable = !ctx.require_pqc};
  // Only sessions whose initiator ID sorts before the recipient's are accepted, matching the rule
  // that the smaller ID initiates.
  if (!(session->InitiatorID < session->RecipientID)) return {};
  if (session->Ciphertext.size() != pq::kMlKem768CiphertextSize) return {};
  const bool own_initiator = session->InitiatorID == own_id;
  const types::Node& initiator = own_initiator ? self : peer;
  const types::Node& recipient = own_initiator ? peer : self;
  if (initiator.PQSigningPublicKey.size() != pq::kMlDsa65PublicKeySize ||
      session->Signature.size() != pq::kMlDsa65SignatureSize ||
      recipient.PQKEMPublicKey.size() != pq::kMlKem768EncapsulationKeySize) {
    return {};
  }
  if (!own_initiator) {
    // Decapsulation only yields the initiator's secret when it encapsulated to this device.
    if (ctx.keys == nullptr || !equalBytes(self.PQKEMPublicKey, ctx.keys->KEMPublicKey())) {
      return {};
    }
  }
  if (!pqcrypto::VerifySession(initiator.PQSigningPublicKey, session->InitiatorID,
                               session->RecipientID, session->Ciphertext, session->Signature)) {
    return {};
  }
  crypto::SecretBytes secret;
  if (own_initiator) {
    // The stored record must match this exact ciphertext. A hash mismatch means the map lists a
    // session whose secret this node does not hold.
    std::optional<pqSecretRecord> rec = ctx.stored ? ctx.stored() : std::nullopt;
    if (!rec || rec->CiphertextHash != pqCiphertextHash(session->Ciphertext)) return {};
    auto shared = Base64Decode(rec->SharedKey, Base64::kRawStd);
    if (!shared.ok()) return {};
    secret = crypto::SecretBytes(ByteView(*shared));
    // The decoded copy is wiped once SecretBytes holds the secret.
    crypto::SecureZero(*shared);
  } else {
    auto shared = ctx.keys->Decapsulate(session->Ciphertext);
    if (!shared.ok()) return {};
    secret = crypto::SecretBytes(shared->view());
  }
  // Guards both paths against a stored or decapsulated secret of the wrong length.
  if (secret.size() != pq::kMlKem768SharedSecretSize) return {};
  types::Key psk = pqcrypto::DeriveWireGuardPSK(
      ByteView(secret.data(), secret.size()), session->InitiatorID, session->RecipientID,
      initiator.Key, recipient.Key, recipient.PQKEMPublicKey);
  return {.key = psk, .usable = true};
}

bool selfListsOtherPQKeys(const types::Node& self, const pqcrypto::DeviceKeys& keys) {
  const bool other_kem =
      !self.PQKEMPublicKey.empty() && !equalBytes(self.PQKEMPublicKey, keys.KEMPublicKey());
  const bool other_dsa = !self.PQSigningPublicKey.empty() &&
                         !equalBytes(self.PQSigningPublicKey, keys.MLDSAPublicKey());
  return other_kem || other_dsa;
}

}  // namespace qv::daemon
