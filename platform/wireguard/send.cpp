// The sending half: packets from the tunnel are routed by destination to a peer, sealed in
// place in the buffers they were read into and sent to the peer in one batch.

#include <cstring>

#include "platform/base/mutex.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/failure_streak.h"

namespace qv::wireguard {
namespace {

// Pause before reading the tunnel again after a failed read.
constexpr Duration kTunRetry = std::chrono::milliseconds(10);

// The destination address of an IP packet, or an invalid address.
net::IPAddr Destination(ByteView p) {
  if (p.empty()) return {};
  switch (p[0] >> 4) {
    case 4:
      if (p.size() < 20) return {};
      return net::IPAddr::FromSlice(p.data() + 16, 4);
    case 6:
      if (p.size() < 40) return {};
      return net::IPAddr::FromSlice(p.data() + 24, 16);
    default:
      return {};
  }
}

bool SessionUsable(const Keypair* kp, Time now) {
  return kp && now - kp->created < kRejectAfterTime &&
         kp->send_nonce.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

// Whether sending `count` more messages on kp should start a new handshake. Either side renews a
// session whose counter runs high, since only the sender knows; only its initiator renews one by
// age, so the two sides do not both start a handshake at the same moment.
bool WantsRekey(const Keypair& kp, uint64_t count, Time now) {
  return kp.send_nonce.load(std::memory_order_relaxed) + count > kRekeyAfterMessages ||
         (kp.initiator && now - kp.created >= kRekeyAfterTime);
}

}  // namespace

size_t Device::SealInPlace(crypto::ChaCha20Poly1305& aead, uint32_t remote_index, uint64_t nonce,
                           uint8_t* msg, size_t plain_len) {
  return SealTransport(aead, remote_index, nonce, msg, plain_len, tun_->Mtu());
}

void Device::SendBuffers(Peer& peer, std::span<const ByteView> bufs, const Endpoint& ep) {
  if (bufs.empty()) return;
  Error err = bind_->Send(bufs, ep);
  if (!err.ok()) {
    if (!err.IsClosed()) Log(LogLevel::kError, StrCat("wireguard: send: ", err.message()));
    return;
  }
  uint64_t total = 0;
  for (ByteView b : bufs) total += b.size();
  peer.tx_bytes.fetch_add(total, std::memory_order_relaxed);
}

void Device::SendInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  std::array<uint8_t, kInitiationSize> buf;
  std::optional<Endpoint> ep;
  {
    qv::ReaderLock cfg(config_mu_);
    if (!has_private_key_) return;
    qv::MutexLock lock(peer->mu);
    if (peer->removed) return;
    Time now = Now();
    if (!retry) peer->handshake_attempts = 0;
    // A handshake under way is sent again by its retransmission only. Its jitter is what keeps
    // two peers that started together from crossing their initiations on every retry; a
    // keepalive as frequent as the retry would otherwise send each of them in lock step.
    if (!retry && TimerPendingLocked(*peer, kTimerRetransmitHandshake)) return;
    // One initiation per REKEY_TIMEOUT, whatever asks for it.
    if (peer->last_initiation_sent && now - *peer->last_initiation_sent < kRekeyTimeout) return;
    peer->last_initiation_sent = now;
    if (!peer->static_static_ok) return;
    if (peer->handshake.local_index != 0) DropIndex(peer->handshake.local_index);
    uint32_t idx = NewIndex(peer, nullptr);
    InitiationMessage msg;
    Error err = CreateInitiation(peer->handshake, msg, public_key_, peer->public_key,
                                 peer->static_static, idx, now);
    if (!err.ok()) {
      DropIndex(idx);
      peer->handshake.Clear();
      Log(LogLevel::kError, StrCat("wireguard: create initiation: ", err.message()));
      return;
    }
    msg.Marshal(buf);
    peer->cookie.AddMacs(buf, now);
    TimersTraversalLocked(peer);
    TimersAnyPacketSentLocked(*peer);
    TimersHandshakeInitiatedLocked(peer);
    ep = peer->endpoint;
  }
  if (!ep) return;
  Log(LogLevel::kVerbose, "wireguard: sending handshake initiation");
  ByteView view(buf);
  SendBuffers(*peer, std::span<const ByteView>(&view, 1), *ep);
}

void Device::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  {
    qv::MutexLock lock(peer->mu);
    if (peer->removed) return;
    if (peer->staged.empty()) peer->staged.emplace_back();
  }
  SendStaged(peer);
}

void Device::StagePacketLocked(Peer& peer, ByteView packet) {
  if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

void Device::SendStaged(const std::shared_ptr<Peer>& peer) {
  std::deque<Bytes> packets;
  std::shared_ptr<Keypair> kp;
  std::optional<Endpoint> ep;
  bool rekey = false;
  {
    qv::MutexLock lock(peer->mu);
    if (peer->removed || peer->staged.empty()) return;
    Time now = Now();
    kp = peer->current;
    ep = peer->endpoint;
    if (!SessionUsable(kp.get(), now) || !ep) {
      kp.reset();
    } else {
      packets.swap(peer->staged);
      bool data = false;
      for (const auto& p : packets) data |= !p.empty();
      if (data) TimersDataSentLocked(peer);
      TimersTraversalLocked(peer);
      TimersAnyPacketSentLocked(*peer);
      rekey = WantsRekey(*kp, packets.size(), now);
    }
  }
  if (!kp) {
    SendInitiation(peer, false);
    return;
  }
  std::vector<Bytes> bufs;
  std::vector<ByteView> views;
  bufs.reserve(packets.size());
  views.reserve(packets.size());
  uint64_t base = kp->send_nonce.fetch_add(packets.size());
  {
    qv::MutexLock lock(kp->send_mu);
    for (size_t i = 0; i < packets.size(); ++i) {
      Bytes& b = bufs.emplace_back(kHeadroom + packets[i].size() + kTailroom);
      if (!packets[i].empty()) {
        std::memcpy(b.data() + kHeadroom, packets[i].data(), packets[i].size());
      }
      size_t n = SealInPlace(kp->send, kp->remote_index, base + i, b.data(), packets[i].size());
      if (n != 0) views.emplace_back(b.data(), n);
    }
  }
  SendBuffers(*peer, views, *ep);
  if (rekey) SendInitiation(peer, false);
}

void Device::TunReadLoop() {
  std::vector<MutableByteView> reads;
  std::vector<ByteView> out;
  CipherCache cache;
  // A tunnel read that fails is retried at a fixed short interval: the tunnel is local, so a
  // failure is brief or ends with the device.
  FailureStreak failures(kTunRetry, kTunRetry);
  while (!closed_) {
    PacketBatch* b = tx_pool_->Take();
    if (!b) return;
    b->sending = true;
    size_t cap = std::min(b->capacity(), tun_->BatchSize());
    reads.resize(cap);
    for (size_t i = 0; i < cap; ++i) reads[i] = b->views[i].subspan(kHeadroom, 65535);
    auto n = tun_->Read(reads, std::span<size_t>(b->sizes).first(cap));
    if (!n.ok()) {
      tx_pool_->Give(b);
      if (n.error().IsClosed() || closed_) return;
      bool starts = false;
      Duration wait = failures.Failed(starts);
      if (starts) {
        Log(LogLevel::kError,
            StrCat("wireguard: read tunnel: ", n.error().message(), "; retrying"));
      }
      std::this_thread::sleep_for(wait);
      continue;
    }
    if (uint64_t ended = failures.Succeeded()) {
      Log(LogLevel::kError,
          StrCat("wireguard: read tunnel works again after ", ended, " failures"));
    }
    b->count = std::min(*n, cap);
    if (!PrepareOutgoing(*b)) {
      tx_pool_->Give(b);
      continue;
    }
    // This thread alone submits sending batches, so with none in flight nothing can be
    // overtaken.
    if (b->count <= kInlineBatch && tx_in_flight_.load(std::memory_order_acquire) == 0) {
      SealBatch(*b, cache);
      SendBatch(*b, out);
      tx_pool_->Give(b);
      continue;
    }
    tx_in_flight_.fetch_add(1, std::memory_order_relaxed);
    tx_order_.Submit(b);
    work_.Push(b);
  }
}

bool Device::PrepareOutgoing(PacketBatch& b) {
  auto table = allowed_snapshot_.load();
  if (!table) return false;
  Time now = Now();
  // Route every packet, then take each peer's packets in the order they came.
  for (size_t i = 0; i < b.count; ++i) {
    const std::shared_ptr<Peer>* owner =
        table->Lookup(Destination(b.views[i].subspan(kHeadroom, b.sizes[i])));
    if (owner) b.peers[i] = *owner;
  }
  bool any = false;
  // Which packets are routed already; a batch never holds more than kPipelineBatch.
  std::array<bool, 256> seen{};
  static_assert(kPipelineBatch <= std::tuple_size_v<decltype(seen)>,
                "every packet of a batch needs its entry");
  for (size_t i = 0; i < b.count; ++i) {
    if (seen[i] || !b.peers[i]) continue;
    std::shared_ptr<Peer> peer = b.peers[i];
    size_t count = 0;
    for (size_t j = i; j < b.count; ++j) count += b.peers[j] == peer;
    std::shared_ptr<Keypair> kp;
    std::optional<Endpoint> ep;
    bool rekey = false, staged_first = false, usable = false;
    {
      qv::MutexLock lock(peer->mu);
      if (!peer->removed) {
        kp = peer->current;
        ep = peer->endpoint;
        usable = SessionUsable(kp.get(), now) && ep &&
                 kp->send_nonce.load() + count < kRejectAfterMessages;
        if (usable) {
          staged_first = !peer->staged.empty();
          TimersDataSentLocked(peer);
          TimersTraversalLocked(peer);
          TimersAnyPacketSentLocked(*peer);
          rekey = WantsRekey(*kp, count, now);
        } else {
          for (size_t j = i; j < b.count; ++j) {
            if (b.peers[j] == peer)
              StagePacketLocked(*peer, b.views[j].subspan(kHeadroom, b.sizes[j]));
          }
        }
      }
    }
    uint64_t nonce = usable ? kp->send_nonce.fetch_add(count) : 0;
    for (size_t j = i; j < b.count; ++j) {
      if (b.peers[j] != peer) continue;
      seen[j] = true;
      if (usable) {
        b.keypairs[j] = kp;
        b.eps[j] = *ep;
        b.nonces[j] = nonce++;
        any = true;
      } else {
        b.peers[j].reset();
      }
    }
    if (!usable) SendInitiation(peer, false);
    // Packets staged before the session existed go first.
    if (staged_first) SendStaged(peer);
    if (rekey) SendInitiation(peer, false);
  }
  return any;
}

void Device::SealBatch(PacketBatch& b, CipherCache& cache) {
  qv::MutexLock hold(cache.InUse());
  for (size_t i = 0; i < b.count; ++i) {
    b.out_sizes[i] = 0;
    const Keypair* kp = b.keypairs[i].get();
    if (!kp) continue;
    b.out_sizes[i] = SealInPlace(cache.For(*kp, true), kp->remote_index, b.nonces[i],
                                 b.views[i].data(), b.sizes[i]);
  }
}

void Device::SendBatch(PacketBatch& b, std::vector<ByteView>& out) {
  // Consecutive packets to the same peer and endpoint go out in one call.
  for (size_t i = 0; i < b.count;) {
    if (!b.keypairs[i] || b.out_sizes[i] == 0) {
      ++i;
      continue;
    }
    out.clear();
    size_t j = i;
    for (; j < b.count && b.peers[j] == b.peers[i] && b.eps[j] == b.eps[i]; ++j) {
      if (b.keypairs[j] && b.out_sizes[j] != 0) out.emplace_back(b.views[j].data(), b.out_sizes[j]);
    }
    SendBuffers(*b.peers[i], out, b.eps[i]);
    i = j;
  }
}

void Device::SendLoop() {
  std::vector<ByteView> out;
  while (PacketBatch* b = tx_order_.NextDone()) {
    SendBatch(*b, out);
    tx_in_flight_.fetch_sub(1, std::memory_order_release);
    tx_pool_->Give(b);
  }
}

}  // namespace qv::wireguard
