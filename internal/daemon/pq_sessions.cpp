// The post-quantum sessions this node starts, and the preshared key of each peer.
#include "internal/daemon/daemon.h"
#include "internal/daemon/pq_session.h"
#include "internal/pqcrypto/session.h"
#include "platform/base/encoding.h"
#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"

namespace qv::daemon {

Error Daemon::ensurePQSessions(const Context& ctx, const types::Netmap& netmap) {
  if (!cfg_.RequirePQC) return {};
  std::string own_id;
  {
    std::lock_guard lock(mu_);
    own_id = nodeID_;
  }
  const pqSessionIndex sessions(netmap, own_id);
  for (const types::Node& peer : netmap.Peers) {
    // Of each pair the smaller ID initiates, byte by byte.
    if (!(own_id < peer.ID)) continue;
    if (peer.PQKEMPublicKey.size() != pq::kMlKem768EncapsulationKeySize ||
        netmap.Self.PQSigningPublicKey.size() != pq::kMlDsa65PublicKeySize) {
      log_->Warn("peer does not advertise required post-quantum keys", {{"peer", peer.Name}});
      continue;
    }
    if (const types::PQSession* s = sessions.For(peer.ID)) {
      const std::string hash = pqCiphertextHash(s->Ciphertext);
      std::lock_guard lock(mu_);
      auto it = pqSecrets_.find(peer.ID);
      if (it != pqSecrets_.end() && it->second.CiphertextHash == hash) continue;
    }
    auto enc = pqcrypto::Encapsulate(peer.PQKEMPublicKey);
    if (!enc.ok()) return enc.error();
    auto sig = pqKeys_->SignSession(own_id, peer.ID, enc->ct);
    if (!sig.ok()) return sig.error();

    pqSecretMap copy;
    {
      std::lock_guard lock(mu_);
      // A new session replaces whatever was stored for the peer.
      pqSecrets_[peer.ID] =
          pqSecretRecord{.CiphertextHash = pqCiphertextHash(enc->ct),
                         .SharedKey = Base64Encode(enc->ss.view(), Base64::kRawStd)};
      copy = pqSecrets_;
    }
    // Stored before it is published: a published session whose secret was lost could never be
    // used, while a stored one that was never published is simply replaced next time.
    if (Error err = savePQSecrets(cfg_.StateDir, copy, priv_); !err.ok()) {
      return Wrap(err, "persist PQ session secret");
    }
    const Bytes ct(enc->ct.begin(), enc->ct.end());
    const Bytes signature(sig->begin(), sig->end());
    if (Error err = client_->PublishPQSession(ctx, own_id, peer.ID, ct, signature); !err.ok()) {
      return Wrap(err, "publish PQ session for " + peer.Name);
    }
  }
  return {};
}

pqPSK Daemon::pqPresharedKey(const types::Netmap& netmap, const types::Node& peer) {
  std::string own_id;
  {
    std::lock_guard lock(mu_);
    own_id = nodeID_;
  }
  pqKeyContext ctx{.require_pqc = cfg_.RequirePQC, .keys = pqKeys_.get(), .stored = [&] {
                     std::lock_guard lock(mu_);
                     auto it = pqSecrets_.find(peer.ID);
                     return it == pqSecrets_.end() ? std::optional<pqSecretRecord>()
                                                   : std::optional(it->second);
                   }};
  return pqPresharedKeyFor(own_id, netmap.Self, peer, pqSessionFor(netmap, own_id, peer.ID), ctx);
}

}  // namespace qv::daemon
