// The post-quantum sessions this node starts, and the preshared key of each peer.
#include "internal/daemon/daemon.h"
#include "internal/daemon/pq_session.h"
#include "internal/pqcrypto/session.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"

namespace qv::daemon {

Error Daemon::ensurePQSessions(const Context& ctx, const types::Netmap& netmap) {
  if (!cfg_.RequirePQC) return {};
  std::string own_id;
  {
    qv::MutexLock lock(mu_);
    own_id = nodeID_;
  }
  // The map's new sessions are made first and stored in one write, so the store is written
  // once per map however many peers are new.
  struct fresh {
    const types::Node* peer;
    Bytes ciphertext;
    Bytes signature;
    pqSecretRecord record;
  };
  std::vector<fresh> batch;
  Error made;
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
      qv::MutexLock lock(mu_);
      auto it = pqSecrets_.find(peer.ID);
      if (it != pqSecrets_.end() && it->second.CiphertextHash == hash) continue;
    }
    auto enc = pqcrypto::Encapsulate(peer.PQKEMPublicKey);
    if (!enc.ok()) {
      made = enc.error();
      break;
    }
    auto sig = pqKeys_->SignSession(own_id, peer.ID, enc->ct);
    if (!sig.ok()) {
      made = sig.error();
      break;
    }
    batch.push_back({&peer, Bytes(enc->ct.begin(), enc->ct.end()), Bytes(sig->begin(), sig->end()),
                     pqSecretRecord{.CiphertextHash = pqCiphertextHash(enc->ct),
                                    .SharedKey = Base64Encode(enc->ss.view(), Base64::kRawStd)}});
  }
  // The sessions made before a failure are stored and published still, as each would have been
  // on its own.
  if (!batch.empty()) {
    pqSecretMap copy;
    {
      qv::MutexLock lock(mu_);
      // A new session replaces whatever was stored for the peer.
      for (fresh& f : batch) pqSecrets_[f.peer->ID] = std::move(f.record);
      copy = pqSecrets_;
    }
    // Stored before any is published: a published session whose secret was lost could never be
    // used, while a stored one that was never published is simply replaced next time.
    if (Error err = saveSecrets_(cfg_.StateDir, copy, priv_); !err.ok()) {
      return Wrap(err, "persist PQ session secret");
    }
    for (const fresh& f : batch) {
      if (Error err = client_->PublishPQSession(ctx, own_id, f.peer->ID, f.ciphertext, f.signature);
          !err.ok()) {
        return Wrap(err, "publish PQ session for " + f.peer->Name);
      }
    }
  }
  return made;
}

pqPSK Daemon::pqPresharedKey(const types::Netmap& netmap, const types::Node& peer) {
  std::string own_id;
  {
    qv::MutexLock lock(mu_);
    own_id = nodeID_;
  }
  pqKeyContext ctx{.require_pqc = cfg_.RequirePQC, .keys = pqKeys_.get(), .stored = [&] {
                     qv::MutexLock lock(mu_);
                     auto it = pqSecrets_.find(peer.ID);
                     return it == pqSecrets_.end() ? std::optional<pqSecretRecord>()
                                                   : std::optional(it->second);
                   }};
  return pqPresharedKeyFor(own_id, netmap.Self, peer, pqSessionFor(netmap, own_id, peer.ID), ctx);
}

}  // namespace qv::daemon
