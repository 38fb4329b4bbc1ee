/*
 * Seals and opens WireGuard transport messages in place inside preallocated batch buffers, keeps
 * each worker's cipher contexts in a cache that a process-wide registry can reach, and moves
 * batches between three queues. A batch is taken from a BatchPool, pushed to the WorkQueue for a
 * worker and submitted to the OrderedQueue. The worker marks it done, NextDone hands batches on in
 * submission order, and Give returns them to the pool. Forget takes the registry lock and then
 * each cache's lock, so it waits for any worker holding InUse.
 */
#include "platform/wireguard/pipeline.h"

#include <algorithm>
#include <cstring>

namespace qv::wireguard {

size_t SealTransport(crypto::ChaCha20Poly1305& aead, uint32_t remote_index, uint64_t nonce,
                     uint8_t* msg, size_t plain_len, size_t mtu) {
  // Rounds up to a multiple of kPaddingMultiple; when plain_len already exceeds mtu, the cap
  // equals plain_len and nothing is padded.
  size_t padded = (plain_len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  // Padding never makes a packet that fit the MTU exceed it.
  if (padded > std::max(plain_len, mtu)) padded = std::max(plain_len, mtu);
  uint8_t* plain = msg + kHeadroom;
  std::memset(plain + plain_len, 0, padded - plain_len);
  // The 12-byte nonce is four zero bytes followed by the 64-bit counter in little-endian order.
  std::array<uint8_t, 12> n{};
  StoreLe64(n.data() + 4, nonce);
  // Encrypts in place; the output view reaches kAeadTag bytes past the padded plaintext, which the
  // slot's tailroom holds.
  auto r = aead.SealInto(MutableByteView(plain, padded + kAeadTag), n, ByteView(plain, padded), {});
  if (!r.ok()) return 0;
  // The header is written only once sealing succeeds, into the headroom in front of the
  // ciphertext.
  StoreLe32(msg, kTypeTransport);
  StoreLe32(msg + 4, remote_index);
  StoreLe64(msg + 8, nonce);
  return kHeadroom + *r;
}

std::optional<size_t> OpenTransport(crypto::ChaCha20Poly1305& aead, uint8_t* msg, size_t len) {
  // Anything shorter than a header plus a tag cannot hold a tag to check.
  if (len < kTransportHeaderSize + kAeadTag) return std::nullopt;
  size_t sealed_len = len - kTransportHeaderSize;
  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data() + 4, msg + 8, 8);
  auto r = aead.OpenInto(MutableByteView(msg + kTransportHeaderSize, sealed_len), nonce,
                         ByteView(msg + kTransportHeaderSize, sealed_len), {});
  if (!r.ok()) return std::nullopt;
  return *r;
}

PacketBatch::PacketBatch(size_t capacity)
    : slots(capacity),
      views(capacity),
      sizes(capacity),
      eps(capacity),
      keypairs(capacity),
      peers(capacity),
      nonces(capacity),
      out_sizes(capacity) {
  for (size_t i = 0; i < capacity; ++i) {
    // Left uninitialised: only the bytes packets use are ever touched.
    slots[i].reset(new uint8_t[kSlotSize]);
    views[i] = MutableByteView(slots[i].get(), kSlotSize);
  }
}

void PacketBatch::Reset() {
  // Only the first count packets can hold references from the last use.
  for (size_t i = 0; i < count; ++i) {
    keypairs[i].reset();
    peers[i].reset();
  }
  count = 0;
  // Relaxed is enough here: the batch reaches its next user through the pool's mutex.
  done.store(false, std::memory_order_relaxed);
}

namespace {

struct CacheRegistry {
  qv::Mutex mu;
  std::vector<CipherCache*> caches QV_GUARDED_BY(mu);
};

CacheRegistry& Registry() {
  static auto* r = new CacheRegistry();  // never destroyed: keypairs may end during exit
  return *r;
}

}  // namespace

void ForgetCipherContexts(uint64_t session_id) { CipherCache::Forget(session_id); }

CipherCache::CipherCache() {
  auto& r = Registry();
  qv::MutexLock lock(r.mu);
  r.caches.push_back(this);
}

// Unregisters under the registry lock, so Forget never visits a cache that is being destroyed.
CipherCache::~CipherCache() {
  auto& r = Registry();
  qv::MutexLock lock(r.mu);
  std::erase(r.caches, this);
}

void CipherCache::Forget(uint64_t session_id) {
  auto& r = Registry();
  qv::MutexLock lock(r.mu);
  for (CipherCache* c : r.caches) {
    qv::MutexLock cl(c->mu_);
    for (auto& e : c->entries_) {
      if (e.aead && e.id == session_id) {
        e.aead.reset();
        e.id = 0;
      }
    }
  }
}

bool CipherCache::Holds(uint64_t session_id) {
  qv::MutexLock lock(mu_);
  for (const auto& e : entries_) {
    if (e.aead && e.id == session_id) return true;
  }
  return false;
}

// The caller holds mu_. A hit needs the same session and direction; a miss rebuilds the
// round-robin slot next_ points to, so the oldest context set up is the one replaced.
crypto::ChaCha20Poly1305& CipherCache::For(const Keypair& kp, bool send) {
  for (auto& e : entries_) {
    if (e.aead && e.id == kp.id && e.send == send) return *e.aead;
  }
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % kEntries;
  const SecretKey& key = send ? kp.send_key : kp.recv_key;
  e.aead = std::make_unique<crypto::ChaCha20Poly1305>(std::span<const uint8_t, 32>(key.data(), 32));
  e.id = kp.id;
  e.send = send;
  return *e.aead;
}

void OrderedQueue::Submit(PacketBatch* b) {
  qv::MutexLock lock(mu_);
  order_.push_back(b);
}

PacketBatch* OrderedQueue::NextDone() {
  qv::UniqueLock lock(mu_);
  for (;;) {
    // On close what is still in flight is abandoned; its buffers belong to the pool.
    if (closed_) return nullptr;
    // Only the front is checked: a later batch that finishes first waits until every older one is
    // done.
    if (!order_.empty() && order_.front()->done.load(std::memory_order_acquire)) {
      PacketBatch* b = order_.front();
      order_.pop_front();
      return b;
    }
    cv_.wait(lock);
  }
}

void OrderedQueue::MarkDone(PacketBatch* b) {
  {
    qv::MutexLock lock(mu_);
    // Stored under mu_ so a NextDone that has just found the batch not done is already waiting and
    // sees the notify.
    b->done.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void OrderedQueue::Close() {
  {
    qv::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

BatchPool::BatchPool(size_t batches, size_t capacity) {
  for (size_t i = 0; i < batches; ++i) {
    all_.push_back(std::make_unique<PacketBatch>(capacity));
    free_.push_back(all_.back().get());
  }
}

PacketBatch* BatchPool::Take() {
  qv::UniqueLock lock(mu_);
  cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return closed_ || !free_.empty(); });
  // Once closed, nothing is handed out, even when batches are free.
  if (closed_) return nullptr;
  PacketBatch* b = free_.back();
  free_.pop_back();
  return b;
}

void BatchPool::Give(PacketBatch* b) {
  b->Reset();
  {
    qv::MutexLock lock(mu_);
    free_.push_back(b);
  }
  cv_.notify_one();
}

void BatchPool::Close() {
  {
    qv::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void WorkQueue::Push(PacketBatch* b) {
  {
    qv::MutexLock lock(mu_);
    work_.push_back(b);
  }
  cv_.notify_one();
}

PacketBatch* WorkQueue::Pop() {
  qv::UniqueLock lock(mu_);
  cv_.wait(lock, [&]() QV_REQUIRES(mu_) { return closed_ || !work_.empty(); });
  // Unlike Take, work still queued at close is handed out; null comes only once the queue is
  // empty.
  if (work_.empty()) return nullptr;
  PacketBatch* b = work_.front();
  work_.pop_front();
  return b;
}

void WorkQueue::Close() {
  {
    qv::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace qv::wireguard
