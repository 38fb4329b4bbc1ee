#include "platform/wireguard/device.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "platform/base/encoding.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"

namespace qv::wireguard {

Result<std::unique_ptr<Device>> Device::New(std::unique_ptr<Tun> tun, std::shared_ptr<Bind> bind,
                                            DeviceOptions options) {
  if (!tun || !bind) return Error::New("wireguard: device needs a tunnel and a socket layer");
  std::unique_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(options)));
  d->handshake_thread_ = std::thread([p = d.get()] {
    pthread_setname_np(pthread_self(), "wg-handshake");
    p->HandshakeLoop();
  });
  size_t workers = d->options_.crypto_workers;
  if (workers == 0) workers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  // Enough batches in flight to keep every worker busy while one is being written out.
  d->tx_pool_ = std::make_unique<BatchPool>(workers + 2, kPipelineBatch);
  d->rx_pool_ = std::make_unique<BatchPool>(2 * workers + 2, kPipelineBatch);
  for (size_t i = 0; i < workers; ++i) {
    d->crypto_threads_.emplace_back([p = d.get()] {
      pthread_setname_np(pthread_self(), "wg-crypto");
      p->CryptoLoop();
    });
  }
  d->send_thread_ = std::thread([p = d.get()] {
    pthread_setname_np(pthread_self(), "wg-send");
    p->SendLoop();
  });
  d->deliver_thread_ = std::thread([p = d.get()] {
    pthread_setname_np(pthread_self(), "wg-deliver");
    p->DeliverLoop();
  });
  d->tun_thread_ = std::thread([p = d.get()] {
    pthread_setname_np(pthread_self(), "wg-tun-read");
    p->TunReadLoop();
  });
  return d;
}

Device::Device(std::unique_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions options)
    : clock_(options.clock ? options.clock : &RealClock()),
      options_(std::move(options)),
      tun_(std::move(tun)),
      bind_(std::move(bind)) {}

Device::~Device() { Close(); }

void Device::CryptoLoop() {
  CipherCache cache;
  while (PacketBatch* b = work_.Pop()) {
    if (b->sending) {
      SealBatch(*b, cache);
      tx_order_.MarkDone(b);
    } else {
      OpenBatch(*b, cache);
      rx_order_.MarkDone(b);
    }
  }
}

void Device::Log(LogLevel level, const std::string& msg) const {
  if (options_.log) options_.log(level, msg);
}

Error Device::Up() {
  qv::MutexLock ipc(ipc_mu_);
  if (closed_) return Error::Closed();
  qv::MutexLock lock(bind_mu_);
  if (up_) return Error();
  uint16_t port;
  {
    qv::ReaderLock cfg(config_mu_);
    port = listen_port_;
  }
  QV_RETURN_IF_ERROR(OpenBindLocked(port));
  up_ = true;
  // Peers with a persistent keepalive announce themselves as soon as the device is up.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    qv::ReaderLock cfg(config_mu_);
    peers.reserve(peers_.size());
    for (const PeerTable::Entry& e : peers_.entries()) peers.push_back(e.peer);
  }
  for (auto& p : peers) {
    bool keepalive;
    {
      qv::MutexLock pl(p->mu);
      keepalive = p->keepalive_interval > 0;
    }
    if (keepalive) SendKeepalive(p);
  }
  return Error();
}

Error Device::OpenBindLocked(uint16_t port) {
  QV_ASSIGN_OR_RETURN(auto opened, bind_->Open(port));
  uint32_t mark;
  {
    qv::ReaderLock cfg(config_mu_);
    mark = fwmark_;
  }
  if (mark != 0) (void)bind_->SetMark(mark);
  bound_port_ = opened.port;
  receive_ctx_ = WithCancel(Background(*clock_));
  for (auto& fn : opened.receivers) {
    receivers_.emplace_back([this, fn = std::move(fn), ctx = receive_ctx_.ctx] {
      pthread_setname_np(pthread_self(), "wg-udp-recv");
      ReceiveLoop(fn, ctx);
    });
  }
  return Error();
}

void Device::CloseBindLocked() {
  if (receive_ctx_.cancel) receive_ctx_.cancel();
  (void)bind_->Close();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  bound_port_ = 0;
}

Error Device::Down() {
  qv::MutexLock ipc(ipc_mu_);
  qv::MutexLock lock(bind_mu_);
  if (!up_) return Error();
  CloseBindLocked();
  up_ = false;
  return Error();
}

void Device::Close() {
  {
    qv::MutexLock ipc(ipc_mu_);
    if (closed_.exchange(true)) return;
    {
      qv::MutexLock lock(bind_mu_);
      if (up_) CloseBindLocked();
      up_ = false;
    }
  }
  (void)tun_->Close();
  // Readers blocked for a free batch, workers and writers all end here; batches still in
  // flight are dropped.
  tx_pool_->Close();
  rx_pool_->Close();
  work_.Close();
  tx_order_.Close();
  rx_order_.Close();
  for (auto& t : crypto_threads_) t.join();
  if (send_thread_.joinable()) send_thread_.join();
  if (deliver_thread_.joinable()) deliver_thread_.join();
  {
    qv::MutexLock lock(handshake_mu_);
    handshake_queue_.clear();
  }
  handshake_cv_.notify_all();
  if (handshake_thread_.joinable()) handshake_thread_.join();
  if (tun_thread_.joinable()) tun_thread_.join();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    qv::WriterLock cfg(config_mu_);
    for (const PeerTable::Entry& e : peers_.entries()) peers.push_back(e.peer);
    peers_.Clear();
    allowed_ips_.Clear();
    allowed_snapshot_.store(nullptr);
    for (auto& p : removed_peers_) peers.push_back(p);
    removed_peers_.clear();
  }
  // Marked first, so a timer callback running now cannot set a new one after the stop.
  for (auto& p : peers) {
    qv::MutexLock pl(p->mu);
    p->removed = true;
  }
  for (auto& p : peers) StopPeerTimers(*p);
  qv::MutexLock il(index_mu_);
  index_.clear();
}

// ---- configuration ----

namespace {

// A set or get of thousands of peers visits them in an order unrelated to where they live, and
// each peer's lock stops the processor from running ahead into the next peer's cache misses; so
// the records a few peers ahead are fetched early: the fields these passes touch, which come
// first in a Peer, up to static_static.
constexpr size_t kPeersAhead = 8;

void PrefetchBytes(const void* from, const void* to) {
  const char* begin = static_cast<const char*>(from);
  const char* end = static_cast<const char*>(to);
  for (const char* at = begin; at < end; at += 64) __builtin_prefetch(at);
  __builtin_prefetch(end - 1);
}

void PrefetchPeer(const Peer& p) { PrefetchBytes(&p, &p.static_static); }

}  // namespace

Error Device::IpcSet(std::string_view text) {
  QV_ASSIGN_OR_RETURN(SetOperations ops, ParseSetText(text));
  qv::MutexLock ipc(ipc_mu_);
  if (closed_) return Error::Closed();
  // The one step that can fail after parsing is binding a new port; it runs first, so a
  // failure leaves everything as it was.
  if (ops.listen_port) {
    qv::MutexLock lock(bind_mu_);
    uint16_t old_port;
    {
      qv::ReaderLock cfg(config_mu_);
      old_port = listen_port_;
    }
    if (up_ && *ops.listen_port != old_port) {
      CloseBindLocked();
      Error err = OpenBindLocked(*ops.listen_port);
      if (!err.ok()) {
        Error again = OpenBindLocked(old_port);
        if (!again.ok()) up_ = false;
        return Wrap(err, "wireguard: set listen_port");
      }
    }
  }
  if (ops.fwmark) {
    qv::MutexLock lock(bind_mu_);
    if (up_) QV_RETURN_IF_ERROR(Wrap(bind_->SetMark(*ops.fwmark), "wireguard: set fwmark"));
  }
  std::vector<std::shared_ptr<Peer>> keepalive_now, removed;
  {
    qv::WriterLock cfg(config_mu_);
    keepalive_now = ApplyLocked(ops);
    if (allowed_changed_ || !allowed_snapshot_.load()) {
      allowed_snapshot_.store(std::make_shared<const AllowedTable>(allowed_ips_.CopyForLookup()));
      allowed_changed_ = false;
    }
    removed.swap(removed_peers_);
  }
  for (auto& p : removed) StopPeerTimers(*p);
  bool up;
  {
    qv::MutexLock lock(bind_mu_);
    up = up_;
  }
  if (up) {
    for (auto& p : keepalive_now) SendKeepalive(p);
  }
  return Error();
}

void Device::SetPrivateKeyLocked(const Key& key) {
  bool zero = std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
  if (has_private_key_ && !zero && key == private_key_.array()) return;  // unchanged: keep all
  if (!has_private_key_ && zero) return;
  has_private_key_ = false;
  private_key_ = SecretKey();
  public_key_ = {};
  if (!zero) {
    auto pub = PublicKeyOf(key);
    if (pub.ok()) {
      private_key_ = SecretKey(key);
      public_key_ = *pub;
      has_private_key_ = true;
    }
  }
  cookie_checker_.Init(public_key_);
  // Our own key cannot be a peer.
  if (has_private_key_) {
    if (const auto* self = peers_.Find(public_key_)) RemovePeerLocked(*self);
  }
  for (const PeerTable::Entry& e : peers_.entries()) {
    if (!e.peer) continue;  // ourselves, just removed
    const std::shared_ptr<Peer>& p = e.peer;
    qv::MutexLock pl(p->mu);
    ClearPeerSessionsLocked(p);
    p->static_static_ok = false;
    if (has_private_key_) p->static_static_ok = StaticStatic(private_key_, *p);
  }
}

bool Device::StaticStatic(const SecretKey& private_key, Peer& peer) {
  auto ss = crypto::X25519(private_key.view(), peer.public_key);
  if (!ss.ok()) return false;
  peer.static_static = SecretKey(*ss);
  crypto::SecureZero(*ss);
  return true;
}

std::shared_ptr<Peer> Device::NewPeerLocked(const Key& public_key) {
  auto p = std::make_shared<Peer>(public_key);
  if (has_private_key_) {
    qv::MutexLock pl(p->mu);  // nobody else has the peer yet
    p->static_static_ok = StaticStatic(private_key_, *p);
  }
  peers_.Add(p);
  return p;
}

void Device::RemovePeerLocked(std::shared_ptr<Peer> peer) {
  if (allowed_ips_.RemoveByValue(peer)) allowed_changed_ = true;
  peers_.Remove(*peer);
  {
    qv::MutexLock pl(peer->mu);
    peer->removed = true;
    ClearPeerSessionsLocked(peer);
    peer->staged.clear();
  }
  // Timer callbacks may be waiting for the configuration lock, so they are stopped after it is
  // released; the removed flag makes any that already run return at once.
  removed_peers_.push_back(peer);
}

void Device::ClearPeerSessionsLocked(const std::shared_ptr<Peer>& peer) {
  for (auto* kp : {&peer->previous, &peer->current, &peer->next}) {
    if (*kp) DropIndex((*kp)->local_index);
    kp->reset();
  }
  if (peer->handshake.local_index != 0) DropIndex(peer->handshake.local_index);
  peer->handshake.Clear();
  peer->last_initiation_sent.reset();
  peer->handshake_attempts = 0;
  for (int k = 0; k < kTimerCount; ++k) {
    if (k != kTimerPersistentKeepalive) peer->deadlines[k].reset();
  }
  // A peer behind a NAT is reachable only while it keeps announcing itself, sessions or not:
  // its next keepalive starts a handshake.
  if (peer->keepalive_interval > 0 && !TimerPendingLocked(*peer, kTimerPersistentKeepalive)) {
    ModTimerLocked(peer, kTimerPersistentKeepalive, std::chrono::seconds(peer->keepalive_interval));
  }
}

std::vector<std::shared_ptr<Peer>> Device::ApplyLocked(const SetOperations& ops) {
  std::vector<std::shared_ptr<Peer>> switched_on;
  // A set beside the list: a first configuration switches on every peer, and a scan of the
  // list for each would cost quadratic time.
  std::unordered_set<const Peer*> listed;
  if (ops.private_key) SetPrivateKeyLocked(*ops.private_key);
  if (ops.listen_port) listen_port_ = *ops.listen_port;
  if (ops.fwmark) fwmark_ = *ops.fwmark;
  if (ops.replace_peers) {
    std::vector<std::shared_ptr<Peer>> all;
    all.reserve(peers_.size());
    for (const PeerTable::Entry& e : peers_.entries()) {
      if (e.peer) all.push_back(e.peer);
    }
    for (auto& p : all) RemovePeerLocked(p);
  }
  // The peers of the next few operations, found early so that their records arrive in time:
  // the one for operation j at j % kPeersAhead. Removed ones stay alive in removed_peers_.
  std::array<const Peer*, kPeersAhead> ahead{};
  auto find_ahead = [&](size_t j) QV_REQUIRES(config_mu_) -> const Peer* {
    if (j >= ops.peers.size()) return nullptr;
    const auto* found = peers_.Find(ops.peers[j].public_key);
    if (found == nullptr) return nullptr;
    PrefetchPeer(**found);
    return found->get();
  };
  for (size_t j = 0; j < kPeersAhead; ++j) ahead[j] = find_ahead(j);
  for (size_t i = 0; i < ops.peers.size(); ++i) {
    // Each search is started further ahead still, so that it finds its index slot and entry in;
    // before that, the operation itself and its prefixes are fetched.
    if (i + 4 * kPeersAhead < ops.peers.size()) {
      const PeerOperation& later = ops.peers[i + 4 * kPeersAhead];
      PrefetchBytes(&later, &later + 1);
    }
    if (i + 3 * kPeersAhead < ops.peers.size()) {
      __builtin_prefetch(ops.peers[i + 3 * kPeersAhead].allowed_ips.data());
      peers_.PrefetchSlot(ops.peers[i + 3 * kPeersAhead].public_key);
    }
    if (i + 2 * kPeersAhead < ops.peers.size()) {
      peers_.PrefetchEntry(ops.peers[i + 2 * kPeersAhead].public_key);
    }
    // Its prefixes once its record is in.
    if (const Peer* soon = ahead[(i + kPeersAhead / 2) % kPeersAhead]) {
      __builtin_prefetch(soon->allowed.data());
    }
    ahead[i % kPeersAhead] = find_ahead(i + kPeersAhead);
    const PeerOperation& op = ops.peers[i];
    if (has_private_key_ && op.public_key == public_key_) continue;  // ourselves: ignored
    // Held in the table, so that restating a peer copies no reference to it.
    const std::shared_ptr<Peer>* found = peers_.Find(op.public_key);
    if (op.remove) {
      if (found) RemovePeerLocked(*found);
      continue;
    }
    std::shared_ptr<Peer> added;
    if (!found) {
      if (op.update_only) continue;
      added = NewPeerLocked(op.public_key);
      found = &added;
    }
    const std::shared_ptr<Peer>& peer = *found;
    {
      qv::MutexLock pl(peer->mu);
      if (op.preshared_key) peer->preshared_key = SecretKey(*op.preshared_key);
      if (op.endpoint) peer->endpoint = Endpoint{*op.endpoint};
      if (op.persistent_keepalive) {
        // Only switching it on sends one at once: a text that restates the interval (as every
        // update of a whole configuration does) must not cost every peer a packet, or an
        // initiation where there is no session.
        bool was_off = peer->keepalive_interval == 0;
        peer->keepalive_interval = *op.persistent_keepalive;
        if (peer->keepalive_interval == 0) {
          peer->deadlines[kTimerPersistentKeepalive].reset();
        } else if (was_off && listed.insert(peer.get()).second) {
          switched_on.push_back(peer);
        }
      }
    }
    if (op.replace_allowed_ips) {
      if (allowed_ips_.Replace(peer, op.allowed_ips)) allowed_changed_ = true;
    } else {
      for (const auto& prefix : op.allowed_ips) {
        if (allowed_ips_.Insert(prefix, peer)) allowed_changed_ = true;
      }
    }
  }
  peers_.Settle();
  // A peer switched on and then off again or removed in the same text sends nothing.
  std::erase_if(switched_on, [](const std::shared_ptr<Peer>& p) {
    qv::MutexLock pl(p->mu);
    return p->removed || p->keepalive_interval == 0;
  });
  return switched_on;
}

Result<std::string> Device::IpcGet() {
  qv::ReaderLock cfg(config_mu_);
  return GetLocked();
}

namespace {

void AppendHexLine(std::string& out, std::string_view key, ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += key;
  out += '=';
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  out += '\n';
}

template <typename N>
void AppendNumberLine(std::string& out, std::string_view key, N n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out += key;
  out += '=';
  out.append(buf, end);
  out += '\n';
}

}  // namespace

std::string Device::GetLocked() {
  std::string out;
  // About 400 bytes per peer with an endpoint and one prefix: grown once, not doubled a dozen
  // times for thousands of peers.
  out.reserve(128 + peers_.size() * 416);
  if (has_private_key_) AppendHexLine(out, "private_key", private_key_.view());
  AppendNumberLine(out, "listen_port", bound_port_.load() != 0 ? bound_port_.load() : listen_port_);
  if (fwmark_ != 0) AppendNumberLine(out, "fwmark", fwmark_);
  const std::vector<PeerTable::Entry>& in_order = peers_.entries();
  for (size_t i = 0; i < in_order.size(); ++i) {
    if (i + kPeersAhead < in_order.size()) PrefetchPeer(*in_order[i + kPeersAhead].peer);
    if (i + kPeersAhead / 2 < in_order.size()) {
      __builtin_prefetch(in_order[i + kPeersAhead / 2].peer->allowed.data());
    }
    const std::shared_ptr<Peer>& p = in_order[i].peer;
    AppendHexLine(out, "public_key", p->public_key);
    {
      qv::MutexLock pl(p->mu);
      AppendHexLine(out, "preshared_key", p->preshared_key.view());
      out += "protocol_version=1\n";
      // The one value that comes from outside; a line it cannot be written as is left out.
      if (p->endpoint && !AppendSetting(out, "endpoint", p->endpoint->DstToString()).ok()) {
        Log(LogLevel::kError, "wireguard: get: left out an endpoint that is not one line");
      }
      AppendNumberLine(out, "persistent_keepalive_interval", p->keepalive_interval);
    }
    int64_t ns = p->last_handshake_unix_ns.load();
    AppendNumberLine(out, "last_handshake_time_sec", ns / 1000000000);
    AppendNumberLine(out, "last_handshake_time_nsec", ns % 1000000000);
    AppendNumberLine(out, "tx_bytes", p->tx_bytes.load());
    AppendNumberLine(out, "rx_bytes", p->rx_bytes.load());
    for (const auto& prefix : allowed_ips_.PrefixesOf(p)) {
      out += "allowed_ip=";
      out += prefix.String();
      out += '\n';
    }
  }
  return out;
}

bool Device::SetSendCounterForTesting(const Key& peer_key, uint64_t counter) {
  qv::ReaderLock cfg(config_mu_);
  const auto* peer = peers_.Find(peer_key);
  if (!peer) return false;
  qv::MutexLock pl((*peer)->mu);
  if (!(*peer)->current) return false;
  (*peer)->current->send_nonce.store(counter);
  return true;
}

// ---- index table ----

uint32_t Device::NewIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> keypair) {
  qv::MutexLock lock(index_mu_);
  for (;;) {
    uint32_t idx = 0;
    if (!crypto::RandomBytes(MutableByteView(reinterpret_cast<uint8_t*>(&idx), 4)).ok()) {
      continue;
    }
    // 0 marks "no index" in a handshake state.
    if (idx == 0 || index_.count(idx)) continue;
    index_.emplace(idx, IndexEntry{peer, std::move(keypair)});
    return idx;
  }
}

void Device::ReplaceIndexKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  qv::MutexLock lock(index_mu_);
  auto it = index_.find(index);
  if (it != index_.end()) it->second.keypair = std::move(keypair);
}

void Device::DropIndex(uint32_t index) {
  qv::MutexLock lock(index_mu_);
  index_.erase(index);
}

std::optional<Device::IndexEntry> Device::LookupIndex(uint32_t index) {
  qv::MutexLock lock(index_mu_);
  auto it = index_.find(index);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::wireguard
