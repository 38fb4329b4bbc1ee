// The post-quantum sessions this node starts, and the preshared key of each peer.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/pq_session.h"
#include "internal/daemon/side_by_side.h"
#include "internal/pqcrypto/session.h"
#include "platform/base/encoding.h"
#include "platform/base/mutex.h"
#include "platform/pq/ml_dsa.h"
#include "platform/pq/ml_kem.h"

namespace qv::daemon {

namespace {

// Sessions published to the coordinator at once; each is a small request of its own.
constexpr size_t kPQPublishesInFlight = 8;
// Sessions made at once: each is CPU work of its own (an encapsulation and a signature).
constexpr size_t kPQSessionsMadeAtOnce = 4;

}  // namespace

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
  // The peers that need a new session, in map order.
  std::vector<const types::Node*> wanted;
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
    wanted.push_back(&peer);
  }
  // Each session is an encapsulation and a signature of its own, made side by side. The batch is
  // what one after the other would have made: the sessions before the first failure in map order.
  std::vector<fresh> made(wanted.size());
  std::vector<Error> errors(wanted.size());
  std::atomic<size_t> first_failed{wanted.size()};
  RunSideBySide(wanted.size(), kPQSessionsMadeAtOnce, [&](size_t i) {
    if (i > first_failed.load()) return;
    auto fail = [&](Error e) {
      errors[i] = std::move(e);
      size_t f = first_failed.load();
      while (i < f && !first_failed.compare_exchange_weak(f, i)) {
      }
    };
    auto enc = pqcrypto::Encapsulate(wanted[i]->PQKEMPublicKey);
    if (!enc.ok()) return fail(enc.error());
    auto sig = pqKeys_->SignSession(own_id, wanted[i]->ID, enc->ct);
    if (!sig.ok()) return fail(sig.error());
    made[i] = {wanted[i], Bytes(enc->ct.begin(), enc->ct.end()), Bytes(sig->begin(), sig->end()),
               pqSecretRecord{.CiphertextHash = pqCiphertextHash(enc->ct),
                              .SharedKey = Base64Encode(enc->ss.view(), Base64::kRawStd)}};
  });
  const size_t good = first_failed.load();
  std::vector<fresh> batch(std::make_move_iterator(made.begin()),
                           std::make_move_iterator(made.begin() + static_cast<long>(good)));
  Error failure = good < wanted.size() ? errors[good] : Error();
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
    std::atomic<bool> failed{false};
    RunSideBySide(batch.size(), kPQPublishesInFlight, [&](size_t i) {
      if (failed.load()) return;
      const fresh& f = batch[i];
      published[i] = client_->PublishPQSession(ctx, own_id, f.peer->ID, f.ciphertext, f.signature);
      if (!published[i].ok()) failed.store(true);
    });
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!published[i].ok()) {
        return Wrap(published[i], "publish PQ session for " + batch[i].peer->Name);
      }
    }
  }
  return failure;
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
