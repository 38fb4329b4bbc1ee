// The parallel data path: batches of packets are sealed or opened by a pool of crypto workers
// and handed on strictly in the order they were submitted, so each peer's packets leave (and
// reach the tunnel) in order however the workers interleave. Buffers are allocated once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/crypto/aead.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/peer.h"

namespace qv::wireguard {

// Room in front of a packet for the transport header, and behind it for padding and the tag.
inline constexpr size_t kHeadroom = kTransportHeaderSize;
inline constexpr size_t kTailroom = kPaddingMultiple + kAeadTag;
// Packets per batch in the data path.
inline constexpr size_t kPipelineBatch = 64;
// Batches of at most this many packets may skip the workers when nothing is in flight.
inline constexpr size_t kInlineBatch = 4;
// One buffer holds the largest UDP payload, or the largest IP packet with head and tail room.
inline constexpr size_t kSlotSize = kHeadroom + 65535 + kTailroom;

// Seals the plain_len bytes of plaintext at msg + kHeadroom into a transport message that starts
// at msg, padded as far as mtu allows; returns the message length, 0 on failure.
size_t SealTransport(crypto::ChaCha20Poly1305& aead, uint32_t remote_index, uint64_t nonce,
                     uint8_t* msg, size_t plain_len, size_t mtu);
// Opens the transport message of len bytes at msg in place, the plaintext right after the
// header; returns the plaintext length, or nothing when it is not authentic.
std::optional<size_t> OpenTransport(crypto::ChaCha20Poly1305& aead, uint8_t* msg, size_t len);

// A batch of packets in flight through the pipeline.
struct PacketBatch {
  explicit PacketBatch(size_t capacity);

  size_t capacity() const { return views.size(); }
  // Drops the references the previous use left behind.
  void Reset();

  std::vector<std::unique_ptr<uint8_t[]>> slots;
  std::vector<MutableByteView> views;  // whole slots
  std::vector<size_t> sizes;           // sending: plaintext length; receiving: datagram length
  std::vector<Endpoint> eps;           // sending: destination; receiving: source
  // Per packet: the session it is sealed or opened with (null: skip it) and its peer.
  std::vector<std::shared_ptr<Keypair>> keypairs;
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<uint64_t> nonces;   // sending: the counter to seal with
  std::vector<size_t> out_sizes;  // after the crypto step: message or plaintext length (0: failed)
  size_t count = 0;
  bool sending = false;
  std::atomic<bool> done{false};
};

// Cipher contexts of one worker, per session and direction; a few are kept, the oldest reused.
// Every cache of the process is known, so that a session's contexts are wiped from all of them
// when its keypair goes, rather than lingering until reused.
class CipherCache {
 public:
  CipherCache();
  ~CipherCache();
  CipherCache(const CipherCache&) = delete;
  CipherCache& operator=(const CipherCache&) = delete;

  // Held while contexts that For returns are in use: wiping waits for it. Never end a keypair
  // while holding it.
  qv::Mutex& InUse() QV_RETURN_CAPABILITY(mu_) { return mu_; }
  crypto::ChaCha20Poly1305& For(const Keypair& kp, bool send) QV_REQUIRES(mu_);
  // Whether a context of the session is kept here.
  bool Holds(uint64_t session_id);

  // Wipes the session's contexts from every cache.
  static void Forget(uint64_t session_id);

 private:
  struct Entry {
    uint64_t id = 0;
    bool send = false;
    std::unique_ptr<crypto::ChaCha20Poly1305> aead;  // freeing a context wipes its key
  };
  static constexpr size_t kEntries = 8;
  qv::Mutex mu_;
  Entry entries_[kEntries];
  size_t next_ QV_GUARDED_BY(mu_) = 0;
};

// Batches in submission order, completed out of order by workers and taken in order.
class OrderedQueue {
 public:
  // Appends a batch (at the back of the order) and offers it to the workers.
  void Submit(PacketBatch* b);
  // Blocks until the oldest batch is done and removes it; null once closed and drained.
  PacketBatch* NextDone();
  // Marks b done (by a worker).
  void MarkDone(PacketBatch* b);
  void Close();

 private:
  qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<PacketBatch*> order_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

// Free batches of one direction; Take blocks while all are in flight (back-pressure).
class BatchPool {
 public:
  BatchPool(size_t batches, size_t capacity);
  PacketBatch* Take();  // null once closed
  void Give(PacketBatch* b);
  void Close();

 private:
  std::vector<std::unique_ptr<PacketBatch>> all_;
  qv::Mutex mu_;
  qv::CondVar cv_;
  std::vector<PacketBatch*> free_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

// Work for the crypto workers: batches of both directions, first come first served.
class WorkQueue {
 public:
  void Push(PacketBatch* b);
  PacketBatch* Pop();  // null once closed
  void Close();

 private:
  qv::Mutex mu_;
  qv::CondVar cv_;
  std::deque<PacketBatch*> work_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace qv::wireguard
