// The sending half: packets from the tunnel are routed by destination to a peer, sealed in
// place in the buffers they were read into and sent to the peer in one batch.

#include <cstring>

#include "platform/wireguard/device.h"

namespace qv::wireguard {
namespace {

// Room in front of a packet for the transport header, and behind it for padding and the tag.
constexpr size_t kHeadroom = kTransportHeaderSize;
constexpr size_t kTailroom = kPaddingMultiple + kAeadTag;
// Size of one packet buffer: the largest IP packet plus head and tail room.
constexpr size_t kSlotSize = kHeadroom + 65535 + kTailroom;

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

}  // namespace

size_t Device::SealInPlace(Keypair& kp, uint64_t nonce, uint8_t* msg, size_t plain_len) {
  size_t mtu = tun_->Mtu();
  size_t padded = (plain_len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  // Padding never makes a packet that fit the MTU exceed it.
  if (padded > std::max(plain_len, mtu)) padded = std::max(plain_len, mtu);
  uint8_t* plain = msg + kHeadroom;
  std::memset(plain + plain_len, 0, padded - plain_len);
  std::array<uint8_t, 12> n{};
  StoreLe64(n.data() + 4, nonce);
  auto r =
      kp.send.SealInto(MutableByteView(plain, padded + kAeadTag), n, ByteView(plain, padded), {});
  if (!r.ok()) return 0;
  StoreLe32(msg, kTypeTransport);
  StoreLe32(msg + 4, kp.remote_index);
  StoreLe64(msg + 8, nonce);
  return kHeadroom + *r;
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
    std::shared_lock cfg(config_mu_);
    if (!has_private_key_) return;
    std::lock_guard lock(peer->mu);
    if (peer->removed) return;
    Time now = Now();
    if (!retry) peer->handshake_attempts = 0;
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
    std::lock_guard lock(peer->mu);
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
    std::lock_guard lock(peer->mu);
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
      rekey = kp->initiator && (kp->send_nonce.load() + packets.size() > kRekeyAfterMessages ||
                                now - kp->created >= kRekeyAfterTime);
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
    std::lock_guard lock(kp->send_mu);
    for (size_t i = 0; i < packets.size(); ++i) {
      Bytes& b = bufs.emplace_back(kHeadroom + packets[i].size() + kTailroom);
      if (!packets[i].empty()) {
        std::memcpy(b.data() + kHeadroom, packets[i].data(), packets[i].size());
      }
      size_t n = SealInPlace(*kp, base + i, b.data(), packets[i].size());
      if (n != 0) views.emplace_back(b.data(), n);
    }
  }
  SendBuffers(*peer, views, *ep);
  if (rekey) SendInitiation(peer, false);
}

void Device::TunReadLoop() {
  size_t batch = tun_->BatchSize();
  std::vector<Bytes> slots(batch, Bytes(kSlotSize));
  std::vector<MutableByteView> views(batch), reads(batch);
  std::vector<size_t> sizes(batch);
  for (size_t i = 0; i < batch; ++i) {
    views[i] = MutableByteView(slots[i]);
    reads[i] = views[i].subspan(kHeadroom, 65535);
  }
  while (!closed_) {
    auto n = tun_->Read(reads, sizes);
    if (!n.ok()) {
      if (n.error().IsClosed() || closed_) return;
      Log(LogLevel::kError, StrCat("wireguard: read tunnel: ", n.error().message()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    HandleOutgoing(views, sizes, *n);
  }
}

void Device::HandleOutgoing(std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                            size_t n) {
  auto table = allowed_snapshot_.load();
  if (!table) return;
  // Route every packet, then send per peer in the order the packets came.
  std::array<const std::shared_ptr<Peer>*, 256> owner{};
  n = std::min(n, owner.size());
  for (size_t i = 0; i < n; ++i) {
    owner[i] = table->Lookup(Destination(bufs[i].subspan(kHeadroom, sizes[i])));
  }
  std::array<size_t, 256> which;
  std::array<bool, 256> done{};
  for (size_t i = 0; i < n; ++i) {
    if (done[i] || !owner[i] || !*owner[i]) continue;
    size_t count = 0;
    for (size_t j = i; j < n; ++j) {
      if (!done[j] && owner[j] && *owner[j] == *owner[i]) {
        which[count++] = j;
        done[j] = true;
      }
    }
    SendData(*owner[i], bufs, sizes, std::span<const size_t>(which.data(), count));
  }
}

void Device::SendData(const std::shared_ptr<Peer>& peer, std::span<const MutableByteView> bufs,
                      std::span<size_t> sizes, std::span<const size_t> which) {
  std::shared_ptr<Keypair> kp;
  std::optional<Endpoint> ep;
  bool rekey = false, staged_first = false;
  Time now = Now();
  {
    std::lock_guard lock(peer->mu);
    if (peer->removed) return;
    kp = peer->current;
    ep = peer->endpoint;
    if (!SessionUsable(kp.get(), now) || !ep ||
        kp->send_nonce.load() + which.size() >= kRejectAfterMessages) {
      for (size_t i : which) StagePacketLocked(*peer, bufs[i].subspan(kHeadroom, sizes[i]));
      kp.reset();
    } else {
      staged_first = !peer->staged.empty();
      TimersDataSentLocked(peer);
      TimersTraversalLocked(peer);
      TimersAnyPacketSentLocked(*peer);
      rekey = kp->initiator && (kp->send_nonce.load() + which.size() > kRekeyAfterMessages ||
                                now - kp->created >= kRekeyAfterTime);
    }
  }
  if (!kp) {
    SendInitiation(peer, false);
    return;
  }
  if (staged_first) SendStaged(peer);
  std::array<ByteView, 256> out;
  size_t count = 0;
  uint64_t base = kp->send_nonce.fetch_add(which.size());
  {
    std::lock_guard lock(kp->send_mu);
    for (size_t k = 0; k < which.size(); ++k) {
      size_t i = which[k];
      size_t len = SealInPlace(*kp, base + k, bufs[i].data(), sizes[i]);
      if (len != 0) out[count++] = ByteView(bufs[i].data(), len);
    }
  }
  SendBuffers(*peer, std::span<const ByteView>(out.data(), count), *ep);
  if (rekey) SendInitiation(peer, false);
}

}  // namespace qv::wireguard
