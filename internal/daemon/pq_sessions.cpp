// The post-quantum sessions this node starts, and the preshared key of each peer.
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/pq_session.h"
#include "internal/pqcrypto/session.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"

namespace qv::daemon {

// Sessions published to the coordinator at once; each is a small request of its own.
constexpr size_t kPQPublishesInFlight = 8;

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
    // Side by side over the client's connections. Once one fails no more are started, and the
    // failure reported is that of the first peer in map order, as one after the other would.
    std::vector<Error> published(batch.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto publish = [&] {
      for (size_t i = next.fetch_add(1); i < batch.size() && !failed.load();
           i = next.fetch_add(1)) {
        const fresh& f = batch[i];
        published[i] =
            client_->PublishPQSession(ctx, own_id, f.peer->ID, f.ciphertext, f.signature);
        if (!published[i].ok()) failed.store(true);
      }
    };
    {
      std::vector<std::jthread> helpers;
      const size_t n = std::min(batch.size(), kPQPublishesInFlight) - 1;
      for (size_t k = 0; k < n; ++k) {
        try {
          helpers.emplace_back(publish);
        } catch (const std::system_error&) {
          break;  // no thread to be had: this one publishes the rest
        }
      }
      publish();
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!published[i].ok()) {
        return Wrap(published[i], "publish PQ session for " + batch[i].peer->Name);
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
