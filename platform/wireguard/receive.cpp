// The receiving half: transport messages are opened in place in the batch they arrived in and
// written to the tunnel together; handshake messages go to one worker, whose queue length tells
// whether the device is under load.

#include <cstring>

#include "platform/base/mutex.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/failure_streak.h"

namespace qv::wireguard {
namespace {

// Marks a packet that failed to open.
constexpr size_t kFailed = SIZE_MAX;
// A socket that fails is tried again after this long, doubling with each failure up to the
// cap, so a lasting fault costs little and a passing one delays little.
constexpr Duration kReceiveRetryFirst = 10ms;
constexpr Duration kReceiveRetryMax = 1s;

// The source address and real length of the IP packet a peer sent, or an invalid address when
// it is not a well-formed IPv4 or IPv6 packet.
net::IPAddr SourceOf(ByteView p, size_t& length) {
  if (p.empty()) return {};
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return {};
      size_t total = size_t{p[2]} << 8 | p[3];
      if (total < 20 || total > p.size()) return {};
      length = total;
      return net::IPAddr::FromSlice(p.data() + 12, 4);
    }
    case 6: {
      if (p.size() < 40) return {};
      size_t total = (size_t{p[4]} << 8 | p[5]) + 40;
      if (total > p.size()) return {};
      length = total;
      return net::IPAddr::FromSlice(p.data() + 8, 16);
    }
    default:
      return {};
  }
}

}  // namespace

void Device::ReceiveLoop(ReceiveFunc fn, const Context& ctx) {
  FailureStreak failures(kReceiveRetryFirst, kReceiveRetryMax);
  CipherCache cache;
  std::vector<ByteView> to_tun;
  while (!closed_) {
    PacketBatch* b = rx_pool_->Take();
    if (!b) return;
    b->sending = false;
    size_t cap = std::min(b->capacity(), std::max<size_t>(1, bind_->BatchSize()));
    auto n = fn(std::span<const MutableByteView>(b->views).first(cap),
                std::span<size_t>(b->sizes).first(cap), std::span<Endpoint>(b->eps).first(cap));
    if (!n.ok()) {
      rx_pool_->Give(b);
      if (n.error().IsClosed() || closed_) return;
      bool starts = false;
      Duration wait = failures.Failed(starts);
      if (starts) {
        Log(LogLevel::kError, StrCat("wireguard: receive: ", n.error().message(), "; retrying"));
      }
      if (!clock_->Sleep(ctx, wait).ok()) return;
      continue;
    }
    if (uint64_t ended = failures.Succeeded()) {
      Log(LogLevel::kError, StrCat("wireguard: receive works again after ", ended, " failures"));
    }
    b->count = std::min(*n, cap);
    if (!ClassifyIncoming(*b)) {
      rx_pool_->Give(b);
      continue;
    }
    // With nothing in flight this batch cannot overtake one of its socket (the other
    // socket's packets are not ordered against these anyway).
    if (b->count <= kInlineBatch && rx_in_flight_.load(std::memory_order_acquire) == 0) {
      OpenBatch(*b, cache);
      DeliverBatch(*b, to_tun);
      rx_pool_->Give(b);
      continue;
    }
    rx_in_flight_.fetch_add(1, std::memory_order_relaxed);
    rx_order_.Submit(b);
    work_.Push(b);
  }
}

DeviceStats Device::Stats() const {
  return DeviceStats{
      .rx_invalid = rx_invalid_.load(std::memory_order_relaxed),
      .rx_no_session = rx_no_session_.load(std::memory_order_relaxed),
      .rx_unauthentic = rx_unauthentic_.load(std::memory_order_relaxed),
  };
}

bool Device::ClassifyIncoming(PacketBatch& b) {
  Time now = Now();
  uint32_t cached_index = 0;
  std::optional<IndexEntry> entry;
  bool any = false;
  uint64_t invalid = 0, no_session = 0;
  for (size_t i = 0; i < b.count; ++i) {
    if (b.sizes[i] == 0) continue;  // consumed by a wrapper of the socket layer
    ByteView msg(b.views[i].data(), std::min(b.sizes[i], b.views[i].size()));
    uint32_t type = MessageType(msg);
    if (type == 0) {
      ++invalid;
      continue;
    }
    if (type == kTypeInitiation || type == kTypeResponse || type == kTypeCookieReply) {
      {
        qv::MutexLock lock(handshake_mu_);
        if (handshake_queue_.size() >= kMaxHandshakeQueue) continue;
        handshake_queue_.push_back({Bytes(msg.begin(), msg.end()), b.eps[i]});
      }
      handshake_cv_.notify_one();
      continue;
    }
    if (type != kTypeTransport) continue;
    uint32_t receiver = LoadLe32(msg.data() + 4);
    if (!entry || receiver != cached_index) {
      entry = LookupIndex(receiver);
      cached_index = receiver;
    }
    // Sessions older than REJECT_AFTER_TIME are dead even before the timers clear them.
    if (!entry || !entry->keypair || now - entry->keypair->created >= kRejectAfterTime) {
      ++no_session;
      continue;
    }
    b.keypairs[i] = entry->keypair;
    b.peers[i] = entry->peer;
    any = true;
  }
  if (invalid) rx_invalid_.fetch_add(invalid, std::memory_order_relaxed);
  if (no_session) rx_no_session_.fetch_add(no_session, std::memory_order_relaxed);
  return any;
}

void Device::OpenBatch(PacketBatch& b, CipherCache& cache) {
  qv::MutexLock hold(cache.InUse());
  for (size_t i = 0; i < b.count; ++i) {
    b.out_sizes[i] = kFailed;
    const Keypair* kp = b.keypairs[i].get();
    if (!kp) continue;
    auto r = OpenTransport(cache.For(*kp, false), b.views[i].data(), b.sizes[i]);
    if (r) b.out_sizes[i] = *r;
  }
}

void Device::DeliverBatch(PacketBatch& b, std::vector<ByteView>& to_tun) {
  to_tun.clear();
  FinishIncoming(b, to_tun);
  if (to_tun.empty()) return;
  qv::MutexLock lock(tun_write_mu_);
  Error err = tun_->Write(to_tun);
  if (!err.ok() && !err.IsClosed()) {
    Log(LogLevel::kError, StrCat("wireguard: write tunnel: ", err.message()));
  }
}

void Device::DeliverLoop() {
  std::vector<ByteView> to_tun;
  while (PacketBatch* b = rx_order_.NextDone()) {
    DeliverBatch(*b, to_tun);
    rx_in_flight_.fetch_sub(1, std::memory_order_release);
    rx_pool_->Give(b);
  }
}

void Device::FinishIncoming(PacketBatch& b, std::vector<ByteView>& to_tun) {
  Time now = Now();
  std::shared_ptr<const AllowedTable> table = allowed_snapshot_.load();
  // Runs of packets of one session share one pass over the locks and timers.
  for (size_t i = 0; i < b.count;) {
    if (!b.keypairs[i] || b.out_sizes[i] == kFailed) {
      ++i;
      continue;
    }
    const std::shared_ptr<Keypair>& kp = b.keypairs[i];
    const std::shared_ptr<Peer>& peer = b.peers[i];
    size_t end = i;
    while (end < b.count && (b.keypairs[end] == kp || !b.keypairs[end])) ++end;
    size_t last = SIZE_MAX;  // the last accepted packet of the run
    bool any_data = false;
    uint64_t bytes = 0;
    {
      // Only an authentic packet may move the window; packets of one session reach this
      // point in the order they arrived.
      qv::MutexLock lock(kp->recv_mu);
      for (size_t k = i; k < end; ++k) {
        if (b.keypairs[k] != kp || b.out_sizes[k] == kFailed) continue;
        if (!kp->replay.ValidateCounter(LoadLe64(b.views[k].data() + 8), kRejectAfterMessages)) {
          b.out_sizes[k] = kFailed;
          continue;
        }
        last = k;
        bytes += b.sizes[k];
        any_data |= b.out_sizes[k] > 0;
      }
    }
    if (last == SIZE_MAX) {
      i = end;
      continue;
    }
    bool send_staged = false, rekey = false, removed;
    {
      qv::MutexLock lock(peer->mu);
      removed = peer->removed;
      if (!removed) {
        if (peer->next == kp) {
          // The initiator used the session we answered with: it is confirmed.
          if (peer->previous) DropIndex(peer->previous->local_index);
          peer->previous = std::move(peer->current);
          peer->current = std::move(peer->next);
          TimersHandshakeCompleteLocked(*peer);
          send_staged = true;
        }
        if (peer->current == kp && kp->initiator && now - kp->created >= kRekeyOnReceiveAge) {
          rekey = true;
        }
        // Roaming: the endpoint follows the latest authenticated packet.
        if (!peer->endpoint || !(peer->endpoint->dst == b.eps[last].dst)) {
          peer->endpoint = b.eps[last];
        }
        TimersAnyPacketReceivedLocked(*peer);
        TimersTraversalLocked(peer);
        if (any_data) TimersDataReceivedLocked(peer);
      }
    }
    if (removed) {
      i = end;
      continue;
    }
    peer->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (send_staged) SendStaged(peer);
    if (rekey) SendInitiation(peer, false);
    for (size_t k = i; k < end; ++k) {
      size_t plain_len = b.out_sizes[k];
      if (b.keypairs[k] != kp || plain_len == kFailed || plain_len == 0) continue;  // 0: keepalive
      uint8_t* plain = b.views[k].data() + kTransportHeaderSize;
      size_t ip_len = 0;
      net::IPAddr src = SourceOf(ByteView(plain, plain_len), ip_len);
      if (!src.IsValid() || !table) continue;
      // A peer may only send from addresses routed to it.
      const std::shared_ptr<Peer>* owner = table->Lookup(src);
      if (!owner || *owner != peer) continue;
      to_tun.emplace_back(plain, ip_len);
    }
    i = end;
  }
  uint64_t unauthentic = 0;
  for (size_t i = 0; i < b.count; ++i) unauthentic += b.keypairs[i] && b.out_sizes[i] == kFailed;
  if (unauthentic) rx_unauthentic_.fetch_add(unauthentic, std::memory_order_relaxed);
}

void Device::HandshakeLoop() {
  for (;;) {
    HandshakeJob job;
    bool under_load;
    {
      qv::UniqueLock lock(handshake_mu_);
      handshake_cv_.wait(
          lock, [&]() QV_REQUIRES(handshake_mu_) { return closed_ || !handshake_queue_.empty(); });
      if (closed_) return;
      under_load = under_load_.Update(handshake_queue_.size(), Now());
      job = std::move(handshake_queue_.front());
      handshake_queue_.pop_front();
    }
    HandleHandshake(job, under_load || force_under_load_);
  }
}

void Device::HandleHandshake(HandshakeJob& job, bool under_load) {
  ByteView msg = job.msg;
  uint32_t type = MessageType(msg);
  if (type == kTypeCookieReply) {
    HandleCookieReply(msg);
    return;
  }
  std::optional<std::array<uint8_t, kCookieReplySize>> cookie_reply;
  {
    qv::ReaderLock cfg(config_mu_);
    if (!has_private_key_) return;
    // MAC1 first: it costs one hash and filters everything not addressed to us.
    if (!cookie_checker_.CheckMac1(msg)) return;
    if (under_load) {
      std::array<uint8_t, 18> src;
      size_t src_len = job.src.DstToBytes(src);
      ByteView src_view(src.data(), src_len);
      if (!cookie_checker_.CheckMac2(msg, src_view, Now())) {
        // Under load an initiator must first show it can receive at its address.
        uint32_t sender = LoadLe32(msg.data() + 4);
        auto reply = cookie_checker_.CreateReply(msg, sender, src_view, Now());
        if (!reply.ok()) return;
        reply->Marshal(cookie_reply.emplace());
      } else if (!rate_limiter_.Allow(job.src.dst.Addr(), Now())) {
        // An address that can receive may still not keep the worker busy.
        return;
      }
    }
  }
  if (cookie_reply) {
    // Sent without the configuration lock: a slow socket must not hold up configuration.
    ByteView view(*cookie_reply);
    (void)bind_->Send(std::span<const ByteView>(&view, 1), job.src);
    return;
  }
  if (type == kTypeInitiation) HandleInitiation(msg, job.src);
  if (type == kTypeResponse) HandleResponse(msg, job.src);
}

void Device::HandleInitiation(ByteView raw, const Endpoint& src) {
  auto msg = InitiationMessage::Parse(raw);
  if (!msg) return;
  std::shared_ptr<Peer> peer;
  std::array<uint8_t, kResponseSize> buf;
  {
    qv::ReaderLock cfg(config_mu_);
    if (!has_private_key_) return;
    auto consumed = ConsumeInitiation(*msg, private_key_, public_key_);
    if (!consumed) return;
    const auto* found = peers_.Find(consumed->remote_static);
    if (!found) return;
    peer = *found;
    qv::MutexLock lock(peer->mu);
    if (peer->removed) return;
    Time now = Now();
    // A replayed initiation carries a timestamp we have seen; a flood of fresh ones from a
    // stolen key is bounded by the rate.
    if (!Tai64nAfter(consumed->timestamp, peer->last_timestamp)) return;
    if (peer->last_initiation_consumed &&
        now - *peer->last_initiation_consumed < kHandshakeInitiationRate) {
      return;
    }
    peer->last_timestamp = consumed->timestamp;
    peer->last_initiation_consumed = now;
    if (peer->handshake.local_index != 0) DropIndex(peer->handshake.local_index);
    AcceptInitiation(peer->handshake, *consumed);
    peer->endpoint = src;
    peer->rx_bytes.fetch_add(raw.size(), std::memory_order_relaxed);
    TimersTraversalLocked(peer);
    TimersAnyPacketReceivedLocked(*peer);

    uint32_t idx = NewIndex(peer, nullptr);
    ResponseMessage resp;
    Error err = CreateResponse(peer->handshake, resp, peer->public_key, peer->preshared_key, idx);
    auto keys = err.ok() ? DeriveSessionKeys(peer->handshake) : std::nullopt;
    if (!keys) {
      DropIndex(idx);
      peer->handshake.Clear();
      return;
    }
    auto kp = std::make_shared<Keypair>(*keys, false, idx, peer->handshake.remote_index, now);
    peer->handshake.local_index = 0;  // the index now belongs to the session
    ReplaceIndexKeypair(idx, kp);
    if (peer->next) DropIndex(peer->next->local_index);
    if (peer->previous) DropIndex(peer->previous->local_index);
    peer->previous.reset();
    peer->next = kp;
    resp.Marshal(buf);
    peer->cookie.AddMacs(buf, now);
    TimersTraversalLocked(peer);
    TimersAnyPacketSentLocked(*peer);
    TimersSessionDerivedLocked(peer);
  }
  Log(LogLevel::kVerbose, "wireguard: answering handshake initiation");
  ByteView view(buf);
  SendBuffers(*peer, std::span<const ByteView>(&view, 1), src);
}

void Device::HandleResponse(ByteView raw, const Endpoint& src) {
  auto msg = ResponseMessage::Parse(raw);
  if (!msg) return;
  auto entry = LookupIndex(msg->receiver);
  if (!entry || entry->keypair) return;
  auto peer = entry->peer;
  {
    qv::ReaderLock cfg(config_mu_);
    if (!has_private_key_) return;
    qv::MutexLock lock(peer->mu);
    if (peer->removed || peer->handshake.local_index != msg->receiver) return;
    if (!ConsumeResponse(peer->handshake, *msg, private_key_, peer->preshared_key)) return;
    auto keys = DeriveSessionKeys(peer->handshake);
    if (!keys) return;
    Time now = Now();
    uint32_t idx = peer->handshake.local_index;
    auto kp = std::make_shared<Keypair>(*keys, true, idx, peer->handshake.remote_index, now);
    peer->handshake.local_index = 0;
    ReplaceIndexKeypair(idx, kp);
    if (peer->next) {
      if (peer->previous) DropIndex(peer->previous->local_index);
      peer->previous = std::move(peer->next);
      if (peer->current) DropIndex(peer->current->local_index);
    } else {
      if (peer->previous) DropIndex(peer->previous->local_index);
      peer->previous = std::move(peer->current);
    }
    peer->next.reset();
    peer->current = kp;
    peer->endpoint = src;
    peer->rx_bytes.fetch_add(raw.size(), std::memory_order_relaxed);
    TimersTraversalLocked(peer);
    TimersAnyPacketReceivedLocked(*peer);
    TimersHandshakeCompleteLocked(*peer);
    TimersSessionDerivedLocked(peer);
  }
  Log(LogLevel::kVerbose, "wireguard: handshake complete");
  // The responder confirms the session on our first transport message: send what waited, or
  // a keepalive.
  SendKeepalive(peer);
}

void Device::HandleCookieReply(ByteView raw) {
  auto msg = CookieReplyMessage::Parse(raw);
  if (!msg) return;
  auto entry = LookupIndex(msg->receiver);
  if (!entry) return;
  if (entry->peer->cookie.ConsumeReply(*msg, Now())) {
    entry->peer->rx_bytes.fetch_add(raw.size(), std::memory_order_relaxed);
    Log(LogLevel::kVerbose, "wireguard: got a cookie; the peer is under load");
  }
}

}  // namespace qv::wireguard
