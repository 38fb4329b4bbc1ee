// The userspace WireGuard device: peers, sessions and timers over a tunnel interface and a UDP
// socket layer, configured through the text interface (set and get).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/wireguard/allowed_ips.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/peer.h"
#include "platform/wireguard/peer_table.h"
#include "platform/wireguard/pipeline.h"
#include "platform/wireguard/ratelimiter.h"
#include "platform/wireguard/tun.h"
#include "platform/wireguard/uapi.h"

namespace qv::wireguard {

enum class LogLevel { kVerbose, kError };

// Datagrams the device received and dropped, by reason.
struct DeviceStats {
  uint64_t rx_invalid = 0;      // no WireGuard message: an unknown type or a wrong length
  uint64_t rx_no_session = 0;   // transport data for no live session of ours
  uint64_t rx_unauthentic = 0;  // transport data that failed to open, or was replayed
};

struct DeviceOptions {
  Clock* clock = nullptr;  // the real clock when unset
  // Threads that seal and open packets; 0 picks one from the number of processors.
  size_t crypto_workers = 0;
  // Receives the device's messages; they never contain keys or configuration text.
  std::function<void(LogLevel, const std::string&)> log;
};

// Threads: one reads the tunnel, one per socket receives, a pool of crypto workers seals and
// opens batches, one sends and one delivers to the tunnel (both in batch order), one handles
// handshakes; timers run on the clock's thread. A small batch that finds nothing of its
// direction in flight is sealed or opened by the thread that read it, which saves the wake-ups
// of two hand-overs (the latency of a lone packet) and cannot overtake anything. Locks are taken in
// the order ipc_mu_, bind_mu_, config_mu_, a peer's mu, index_mu_; a keypair's locks and the
// queues' locks are leaves. No thread or timer callback is waited for under a lock that it may
// take.
class Device {
 public:
  // Starts reading the tunnel at once; the sockets open with Up.
  static Result<std::unique_ptr<Device>> New(std::unique_ptr<Tun> tun, std::shared_ptr<Bind> bind,
                                             DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the socket layer on the configured port and starts receiving; harmless when up.
  Error Up();
  // Closes the socket layer; sessions and configuration stay.
  Error Down();
  // Down, then closes the tunnel and stops every thread. The device is unusable afterwards.
  void Close();

  // Applies a configuration text atomically: every line is checked first, and on any error
  // nothing changes.
  Error IpcSet(std::string_view text);
  // The configuration and statistics text.
  Result<std::string> IpcGet();

  // The port the sockets are bound to (0 while down).
  uint16_t BoundPort() const { return bound_port_.load(); }
  DeviceStats Stats() const;
  // Treats every handshake as arriving under load (cookies demanded), for tests.
  void SetUnderLoadForTesting(bool on) { force_under_load_.store(on); }
  // Moves the send counter of the peer's current session, for tests of the message limits;
  // false when there is no such session.
  bool SetSendCounterForTesting(const Key& peer, uint64_t counter);

 private:
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null for a pending handshake
  };
  struct HandshakeJob {
    Bytes msg;
    Endpoint src;
  };

  Device(std::unique_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions options);
  void Log(LogLevel level, const std::string& msg) const;
  Time Now() const { return clock_->Now(); }

  // Lifecycle and socket binding (bind_mu_ held).
  Error OpenBindLocked(uint16_t port) QV_REQUIRES(bind_mu_);
  void CloseBindLocked() QV_REQUIRES(bind_mu_);

  // Configuration (config_mu_ held exclusively).
  // Gives back the peers whose persistent keepalive went from off to on.
  std::vector<std::shared_ptr<Peer>> ApplyLocked(const SetOperations& ops) QV_REQUIRES(config_mu_);
  std::shared_ptr<Peer> NewPeerLocked(const Key& public_key) QV_REQUIRES(config_mu_);
  // By value: the caller's reference may be the index entry this erases.
  void RemovePeerLocked(std::shared_ptr<Peer> peer) QV_REQUIRES(config_mu_);
  void SetPrivateKeyLocked(const Key& key) QV_REQUIRES(config_mu_);
  // Sets peer.static_static from our private key; false when the peer's key allows none.
  static bool StaticStatic(const SecretKey& private_key, Peer& peer) QV_REQUIRES(peer.mu);
  std::string GetLocked() QV_REQUIRES_SHARED(config_mu_);

  // Index table.
  uint32_t NewIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> keypair);
  void ReplaceIndexKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  void DropIndex(uint32_t index);
  std::optional<IndexEntry> LookupIndex(uint32_t index);
  // Ends the peer's sessions and handshake; a persistent keepalive stays scheduled.
  void ClearPeerSessionsLocked(const std::shared_ptr<Peer>& peer) QV_REQUIRES(peer->mu);

  // Sending (send.cpp). Functions ending in Locked need peer.mu.
  void SendInitiation(const std::shared_ptr<Peer>& peer, bool retry);
  void SendKeepalive(const std::shared_ptr<Peer>& peer);
  void SendStaged(const std::shared_ptr<Peer>& peer);
  void StagePacketLocked(Peer& peer, ByteView packet) QV_REQUIRES(peer.mu);
  void SendBuffers(Peer& peer, std::span<const ByteView> bufs, const Endpoint& ep);
  size_t SealInPlace(crypto::ChaCha20Poly1305& aead, uint32_t remote_index, uint64_t nonce,
                     uint8_t* msg, size_t plain_len);
  void TunReadLoop();
  // Routes a batch read from the tunnel and reserves counters; false when nothing in it is
  // to be sealed.
  bool PrepareOutgoing(PacketBatch& b);
  void SealBatch(PacketBatch& b, CipherCache& cache);
  void SendBatch(PacketBatch& b, std::vector<ByteView>& out);
  void SendLoop();

  // Receiving (receive.cpp).
  // Receives until the socket closes or ctx ends; a failing socket is retried with back-off.
  void ReceiveLoop(ReceiveFunc fn, const Context& ctx);
  // Queues handshake messages and finds the session of each transport message; false when
  // there is nothing to open.
  bool ClassifyIncoming(PacketBatch& b);
  void OpenBatch(PacketBatch& b, CipherCache& cache);
  void DeliverLoop();
  void DeliverBatch(PacketBatch& b, std::vector<ByteView>& to_tun);
  void FinishIncoming(PacketBatch& b, std::vector<ByteView>& to_tun);
  void CryptoLoop();
  void HandshakeLoop();
  void HandleHandshake(HandshakeJob& job, bool under_load);
  void HandleInitiation(ByteView msg, const Endpoint& src);
  void HandleResponse(ByteView msg, const Endpoint& src);
  void HandleCookieReply(ByteView msg);

  // Timers (timers.cpp), all with peer.mu held.
  void ModTimerLocked(const std::shared_ptr<Peer>& peer, TimerKind kind, Duration d)
      QV_REQUIRES(peer->mu);
  void DelTimerLocked(Peer& peer, TimerKind kind) QV_REQUIRES(peer.mu);
  bool TimerPendingLocked(const Peer& peer, TimerKind kind) const QV_REQUIRES(peer.mu);
  void ArmLocked(const std::shared_ptr<Peer>& peer) QV_REQUIRES(peer->mu);
  void OnTimer(const std::shared_ptr<Peer>& peer);
  void StopPeerTimers(Peer& peer);
  void TimersDataSentLocked(const std::shared_ptr<Peer>& peer) QV_REQUIRES(peer->mu);
  void TimersDataReceivedLocked(const std::shared_ptr<Peer>& peer) QV_REQUIRES(peer->mu);
  void TimersAnyPacketSentLocked(Peer& peer) QV_REQUIRES(peer.mu);
  void TimersAnyPacketReceivedLocked(Peer& peer) QV_REQUIRES(peer.mu);
  void TimersTraversalLocked(const std::shared_ptr<Peer>& peer) QV_REQUIRES(peer->mu);
  void TimersHandshakeInitiatedLocked(const std::shared_ptr<Peer>& peer) QV_REQUIRES(peer->mu);
  void TimersHandshakeCompleteLocked(Peer& peer) QV_REQUIRES(peer.mu);
  void TimersSessionDerivedLocked(const std::shared_ptr<Peer>& peer) QV_REQUIRES(peer->mu);
  Duration Jitter();

  Clock* clock_;
  DeviceOptions options_;
  std::unique_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> force_under_load_{false};
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<uint64_t> rx_invalid_{0};
  std::atomic<uint64_t> rx_no_session_{0};
  std::atomic<uint64_t> rx_unauthentic_{0};

  qv::Mutex ipc_mu_;  // serialises IpcSet, Up, Down and Close

  qv::Mutex bind_mu_;
  bool up_ QV_GUARDED_BY(bind_mu_) = false;
  std::vector<std::thread> receivers_ QV_GUARDED_BY(bind_mu_);
  CancelContext receive_ctx_
      QV_GUARDED_BY(bind_mu_);  // ends the receivers' back-off waits when the sockets close

  mutable qv::SharedMutex config_mu_;
  SecretKey private_key_ QV_GUARDED_BY(config_mu_);
  Key public_key_ QV_GUARDED_BY(config_mu_){};
  bool has_private_key_ QV_GUARDED_BY(config_mu_) = false;
  uint16_t listen_port_ QV_GUARDED_BY(config_mu_) = 0;
  uint32_t fwmark_ QV_GUARDED_BY(config_mu_) = 0;
  PeerTable peers_ QV_GUARDED_BY(config_mu_);  // settled whenever the lock is free
  AllowedIps<std::shared_ptr<Peer>, PeerPrefixLists> allowed_ips_;
  bool allowed_changed_ = false;  // allowed_ips_ differs from allowed_snapshot_
  CookieChecker cookie_checker_;
  std::vector<std::shared_ptr<Peer>> removed_peers_;  // timers still to stop, without locks

  // A copy of allowed_ips_ for look-ups that the data path reads without taking config_mu_
  // (Lookup only: the owners' lists it would reach are the peers' live ones); replaced whole
  // after a set that changed the table, kept by one that only restated it.
  using AllowedTable = AllowedIps<std::shared_ptr<Peer>, PeerPrefixLists>;
  std::atomic<std::shared_ptr<const AllowedTable>> allowed_snapshot_;

  qv::Mutex index_mu_;
  std::unordered_map<uint32_t, IndexEntry> index_ QV_GUARDED_BY(index_mu_);

  // Handshake messages waiting beyond this are dropped.
  static constexpr size_t kMaxHandshakeQueue = 1024;
  // From this many waiting handshakes on, initiators must prove their address with a cookie.
  static constexpr size_t kUnderLoadQueue = kMaxHandshakeQueue / 8;

  // Initiations that passed the cookie check, per source address.
  RateLimiter rate_limiter_;
  qv::Mutex handshake_mu_;
  qv::CondVar handshake_cv_;
  std::deque<HandshakeJob> handshake_queue_ QV_GUARDED_BY(handshake_mu_);
  UnderLoadSwitch under_load_ QV_GUARDED_BY(handshake_mu_){kUnderLoadQueue};
  // Started by New, joined by Close.
  std::thread handshake_thread_;
  std::thread tun_thread_;

  // The data path.
  WorkQueue work_;
  OrderedQueue tx_order_;
  OrderedQueue rx_order_;
  std::unique_ptr<BatchPool> tx_pool_;
  std::unique_ptr<BatchPool> rx_pool_;
  // Batches handed to the workers and not yet sent or delivered.
  std::atomic<int> tx_in_flight_{0};
  std::atomic<int> rx_in_flight_{0};
  qv::Mutex tun_write_mu_;  // the deliverer and receivers working inline write the tunnel
  std::vector<std::thread> crypto_threads_;
  std::thread send_thread_;
  std::thread deliver_thread_;
};

}  // namespace qv::wireguard
