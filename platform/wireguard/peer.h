// A peer of the device and the transport sessions (keypairs) it holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/crypto/aead.h"
#include "platform/wireguard/allowed_ips.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/replay.h"

namespace qv::wireguard {

// Wipes the cipher contexts that the crypto workers set up for a session (see CipherCache).
void ForgetCipherContexts(uint64_t session_id);

// One direction pair of transport keys with their counters.
class Keypair {
 public:
  Keypair(const SessionKeys& keys, bool initiator, uint32_t local_index, uint32_t remote_index,
          Time created)
      : initiator(initiator),
        local_index(local_index),
        remote_index(remote_index),
        created(created),
        id(NextId()),
        send_key(keys.send),
        recv_key(keys.receive),
        send(std::span<const uint8_t, 32>(keys.send.data(), 32)),
        recv(std::span<const uint8_t, 32>(keys.receive.data(), 32)) {}
  // Nothing can use the session any more: the workers' copies of its keys go with it.
  ~Keypair() { ForgetCipherContexts(id); }
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  const bool initiator;
  const uint32_t local_index;
  const uint32_t remote_index;
  const Time created;
  // Names this session in the workers' cipher caches (addresses of freed sessions recur).
  const uint64_t id;
  // The keys, from which each crypto worker sets up cipher contexts of its own.
  const SecretKey send_key;
  const SecretKey recv_key;

  std::atomic<uint64_t> send_nonce{0};
  qv::Mutex send_mu;
  crypto::ChaCha20Poly1305 send QV_GUARDED_BY(send_mu);
  qv::Mutex recv_mu;
  crypto::ChaCha20Poly1305 recv QV_GUARDED_BY(recv_mu);
  ReplayFilter replay QV_GUARDED_BY(recv_mu);

 private:
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
  }
};

enum TimerKind {
  kTimerRetransmitHandshake,
  kTimerSendKeepalive,
  kTimerNewHandshake,
  kTimerZeroKeyMaterial,
  kTimerPersistentKeepalive,
  kTimerCount,
};

// Packets waiting for a session, at most this many per peer (the oldest are dropped).
inline constexpr size_t kMaxStagedPackets = 128;

class Peer {
 public:
  explicit Peer(const Key& public_key) : public_key(public_key) { cookie.Init(public_key); }

  // What a set or get of thousands of peers touches in each comes first, up to static_static,
  // so that it reads a few cache lines per peer rather than most of the record (the device
  // fetches those lines ahead).
  const Key public_key;

  // Counters read by the statistics text without taking the lock.
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_unix_ns{0};  // 0: never

  // The prefixes the device's table gives this peer, kept here for the table (see
  // PeerPrefixLists); the device's configuration lock guards them.
  std::vector<AllowedSlot> allowed;

  qv::Mutex mu;
  SecretKey preshared_key QV_GUARDED_BY(mu);
  uint16_t keepalive_interval QV_GUARDED_BY(mu) = 0;  // seconds; 0 is off
  bool removed QV_GUARDED_BY(mu) = false;
  std::optional<Endpoint> endpoint QV_GUARDED_BY(mu);
  SecretKey static_static
      QV_GUARDED_BY(mu);  // DH(local static, peer static); all zero when not computable
  bool static_static_ok QV_GUARDED_BY(mu) = false;
  Handshake handshake QV_GUARDED_BY(mu);
  std::shared_ptr<Keypair> previous, current, next;
  Tai64n last_timestamp QV_GUARDED_BY(mu){};
  std::optional<Time> last_initiation_consumed QV_GUARDED_BY(mu);
  std::optional<Time> last_initiation_sent QV_GUARDED_BY(mu);
  int handshake_attempts QV_GUARDED_BY(mu) = 0;
  bool need_another_keepalive QV_GUARDED_BY(mu) = false;
  std::deque<Bytes> staged QV_GUARDED_BY(mu);
  std::array<std::optional<Time>, kTimerCount> deadlines QV_GUARDED_BY(mu);
  // When the earliest pending clock callback fires.
  std::optional<Time> scheduled QV_GUARDED_BY(mu);
  struct ClockTimer {
    std::unique_ptr<Timer> timer;
    std::shared_ptr<std::atomic<bool>> fired;
  };
  std::vector<ClockTimer> timers QV_GUARDED_BY(mu);

  CookieGenerator cookie;  // has a lock of its own
};

// The allowed-IPs table's lists of each peer's prefixes, kept in the peers themselves.
struct PeerPrefixLists {
  static std::vector<AllowedSlot>* Find(const std::shared_ptr<Peer>& peer) {
    return peer->allowed.empty() ? nullptr : &peer->allowed;
  }
  static std::vector<AllowedSlot>& Get(const std::shared_ptr<Peer>& peer) { return peer->allowed; }
  static void Drop(const std::shared_ptr<Peer>& peer) { peer->allowed.clear(); }
};

}  // namespace qv::wireguard
