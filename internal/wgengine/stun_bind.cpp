/*
 * Wraps a WireGuard socket layer so that STUN discovery and disco probes share its port. Open
 * swaps each receive function for one that runs the base receive, then hands every non-empty
 * datagram to consume. consume sets the size of each datagram it takes to 0: a matching STUN
 * Binding response goes to the pending discovery's slot, a disco ping is answered with a pong, and
 * a disco pong from the right target ends its probe. Discover and Probe register a waiter under
 * mu_, send through the base socket, and block on a oneSlot until an answer, a tick or the
 * context's end. Scope guards remove the waiter on each return.
 */
#include "internal/wgengine/stun_bind.h"

#include <charconv>

#include "platform/base/bytes.h"
#include "platform/base/quote.h"
#include "platform/net/resolve.h"

namespace qv::wgengine {
namespace {

// Ends a wait on slot when ctx ends.
template <class T>
Context::Registration PokeOnDone(const Context& ctx, oneSlot<T>& slot) {
  // The lambda holds the slot by reference. Both callers keep the registration in a local declared
  // after the shared_ptr that owns the slot, so the registration is destroyed first.
  return ctx.AfterFunc([&slot] { slot.Poke(); });
}

}  // namespace

Result<net::AddrPort> resolveSTUNEndpoint(const Context& ctx, std::string_view server) {
  if (auto ap = net::ParseAddrPort(server); ap.ok()) return *ap;
  auto hp = net::SplitHostPort(server);
  if (!hp.ok()) return Wrap(hp.error(), "parse STUN address");
  const auto& [host, port_text] = *hp;
  unsigned port = 0;
  // The checks below also reject an empty port, leftover text, 0 and values above 65535. For
  // example, "65536" parses but fails the range check, and "x" fails in from_chars.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 1 || port > 65535) {
    return Error::New(StrCat("parse STUN port ", Quote(port_text)));
  }
  auto addrs = net::LookupHost(ctx, host);
  // An empty answer is the look-up's own not-found error, without a cause of its own.
  if (!addrs.ok() &&
      !(addrs.error().kind() == ErrorKind::kNotFound && addrs.error().cause().ok())) {
    return Wrap(addrs.error(), StrCat("resolve STUN host ", Quote(host)));
  }
  // A not-found error with no cause of its own is treated as an empty list, so it reaches the "no
  // IP addresses" error below.
  if (!addrs.ok()) addrs = std::vector<net::IPAddr>{};
  const net::IPAddr* pick = nullptr;
  for (const auto& a : *addrs) {
    if (a.Is4()) {
      pick = &a;
      break;
    }
  }
  if (pick == nullptr) {
    // With no IPv4 address, the second pass takes the first valid address of any family.
    for (const auto& a : *addrs) {
      if (a.IsValid()) {
        pick = &a;
        break;
      }
    }
  }
  if (pick == nullptr) {
    return Error::New(StrCat("resolve STUN host ", Quote(host), ": no IP addresses"));
  }
  // port was checked to lie in 1..65535, so the narrowing cast keeps its value.
  return net::AddrPort(*pick, static_cast<uint16_t>(port));
}

stunBind::stunBind(std::unique_ptr<wireguard::Bind> base) : base_(std::move(base)) {}

std::shared_ptr<stunBind> newSTUNBind(std::unique_ptr<wireguard::Bind> base) {
  return std::make_shared<stunBind>(std::move(base));
}

Result<wireguard::BindOpenResult> stunBind::Open(uint16_t port) {
  QV_ASSIGN_OR_RETURN(wireguard::BindOpenResult r, base_->Open(port));
  // Every receiver from the base is wrapped, so datagrams on any of them pass through consume.
  for (auto& fn : r.receivers) fn = wrapReceive(std::move(fn));
  return r;
}

wireguard::ReceiveFunc stunBind::wrapReceive(wireguard::ReceiveFunc fn) {
  // The lambda captures this, so it must not run after this stunBind is gone.
  return [this, fn = std::move(fn)](std::span<const MutableByteView> bufs, std::span<size_t> sizes,
                                    std::span<wireguard::Endpoint> eps) -> Result<size_t> {
    Result<size_t> n = fn(bufs, sizes, eps);
    // A failed receive is returned as it is, and the sizes are left untouched.
    if (!n.ok()) return n;
    // One look per batch: a discovery that ends while the batch is sorted must not let a second
    // answer in the same batch through to WireGuard.
    std::shared_ptr<stunWait> w;
    // The flag lets batches skip mu_ when no discovery is pending. The acquire pairs with the
    // release stores in Discover and in its Clear guard.
    if (stunPending_.load(std::memory_order_acquire)) {
      qv::MutexLock lock(mu_);
      w = wait_;
    }
    // The loop is bounded by both the count and the span length. Entries whose size is already 0
    // are skipped.
    for (size_t i = 0; i < *n && i < sizes.size(); ++i) {
      if (sizes[i] == 0) continue;
      // A size of 0 tells WireGuard to ignore the entry. The bytes in the buffer are not changed.
      if (consume(ByteView(bufs[i].data(), sizes[i]), eps[i], w.get())) sizes[i] = 0;
    }
    return n;
  };
}

bool stunBind::consume(ByteView msg, const wireguard::Endpoint& src, stunWait* w) {
  // Any sender's answer counts: the server may answer from another address.
  if (w) {
    // A response is matched by transaction id only. If the slot already holds an answer, TryOffer
    // drops the new one, but the datagram is still taken out.
    if (auto ep = magicsock::ParseBindingResponse(msg, w->tx); ep.ok()) {
      (void)w->ch.TryOffer(*ep);
      return true;
    }
  }
  magicsock::DecodedDisco d = magicsock::DecodeDisco(msg);
  // Anything that does not decode as disco passes to WireGuard.
  if (!d.ok) return false;
  // A disco message without a destination endpoint is still taken, but it gets no pong and ends no
  // probe.
  const bool has_source = src.dst.IsValid();
  if (d.is_ping && has_source) {
    // Answered for anyone: the pong proves only that this port is reachable.
    magicsock::DiscoMessage pong = magicsock::EncodeDiscoPong(d.tx);
    ByteView one[] = {ByteView(pong.data(), pong.size())};
    (void)base_->Send(one, src);
  } else if (d.is_pong && has_source) {
    // The sender is compared as a parsed address, so only the exact address, zone and port of the
    // target match.
    auto from = net::ParseAddrPort(src.DstToString());
    std::shared_ptr<endpointProbeWait> p;
    {
      qv::MutexLock lock(mu_);
      // The lookup uses the pong's id. The shared_ptr keeps the waiter alive after the lock is
      // released.
      auto it = probes_.find(d.tx);
      if (it != probes_.end()) p = it->second;
    }
    // Only the target itself ends a probe: same address, zone and port.
    if (from.ok() && p && *from == p->target) (void)p->ch.TryOffer(true);
  }
  // Every decoded disco message is taken out, including unknown types and pongs that match no
  // probe.
  return true;
}

Result<net::AddrPort> stunBind::Discover(const Context& ctx, std::string_view server) {
  // wait_ holds a single waiter, so this lock keeps a second discovery from replacing the first
  // one's waiter.
  qv::MutexLock discover(discoverMu_);
  QV_ASSIGN_OR_RETURN(magicsock::TxID tx, magicsock::NewTxID());
  QV_ASSIGN_OR_RETURN(net::AddrPort to, resolveSTUNEndpoint(ctx, server));
  auto ep = base_->ParseEndpoint(to.String());
  if (!ep.ok()) return Wrap(ep.error(), "parse STUN endpoint");

  auto w = std::make_shared<stunWait>();
  w->tx = tx;
  {
    qv::MutexLock lock(mu_);
    // The waiter is registered before the request is sent, so a fast answer still finds it.
    wait_ = w;
    stunPending_.store(true, std::memory_order_release);
  }
  // Clears wait_ on every return, but only while it still points at this waiter.
  struct Clear {
    stunBind* self;
    const std::shared_ptr<stunWait>& w;
    ~Clear() {
      qv::MutexLock lock(self->mu_);
      if (self->wait_ == w) {
        self->wait_.reset();
        self->stunPending_.store(false, std::memory_order_release);
      }
    }
  } clear{this, w};

  auto req = magicsock::EncodeBindingRequest(tx);
  ByteView one[] = {ByteView(req.data(), req.size())};
  // On a send failure the function returns here, and Clear still removes the waiter.
  if (Error err = base_->Send(one, *ep); !err.ok()) return Wrap(err, "send STUN request");

  // The poke count is read before registering, so a context that ends in between still shows up as
  // a new poke.
  uint64_t seen = w->ch.Pokes();
  auto reg = PokeOnDone(ctx, w->ch);
  for (;;) {
    // An empty result means a poke. The loop ends only on an answer or the context's end.
    if (auto got = w->ch.Wait(seen)) return *got;
    if (ctx.Done()) return Wrap(ctx.Err(), "STUN discovery");
  }
}

Error stunBind::Probe(const Context& ctx, const net::AddrPort& target) {
  // An invalid target is rejected before anything is registered.
  if (!target.IsValid()) return Error::New("probe endpoint is invalid");
  auto ep = base_->ParseEndpoint(target.String());
  if (!ep.ok()) return Wrap(ep.error(), "parse probe endpoint");
  auto nonce = magicsock::NewDiscoNonce();
  if (!nonce.ok()) return Wrap(nonce.error(), "create probe nonce");

  auto p = std::make_shared<endpointProbeWait>();
  p->target = target;
  {
    qv::MutexLock lock(mu_);
    // Waiters are keyed by the ping's nonce, so two probes to the same target each end on their
    // own pong.
    probes_[*nonce] = p;
  }
  // Erases this probe's entry on every return, including a send failure.
  struct Remove {
    stunBind* self;
    magicsock::DiscoTxID id;
    ~Remove() {
      qv::MutexLock lock(self->mu_);
      self->probes_.erase(id);
    }
  } remove{this, *nonce};

  magicsock::DiscoMessage ping = magicsock::EncodeDiscoPing(*nonce);
  ByteView one[] = {ByteView(ping.data(), ping.size())};

  // A ticker on ctx's clock: ticks fall on fixed multiples of the interval from the start, and
  // ticks missed while sending coalesce into one, as with a buffered ticker channel.
  Clock& clock = ctx.clock();
  std::atomic<bool> ticked{false};
  // The first tick falls one interval after the start: with 200 ms, ticks are due at 200, 400, 600
  // ms and so on.
  Time next_tick = clock.Now() + kProbeInterval;
  std::unique_ptr<Timer> timer;
  auto arm = [&] {
    Time now = clock.Now();
    while (next_tick <= now) next_tick += kProbeInterval;
    // The callback refers to ticked and p on this frame. StopTimer stops the timer on every
    // return.
    timer = clock.AfterFunc(next_tick - now, [&ticked, &p] {
      ticked.store(true);
      p->ch.Poke();
    });
  };
  struct StopTimer {
    std::unique_ptr<Timer>& t;
    ~StopTimer() {
      if (t) t->Stop();
    }
  } stop_timer{timer};

  uint64_t seen = p->ch.Pokes();
  auto reg = PokeOnDone(ctx, p->ch);
  for (;;) {
    // The same ping, with the same nonce, is sent at once and again after each tick.
    if (Error err = base_->Send(one, *ep); !err.ok()) return Wrap(err, "send endpoint probe");
    // The previous timer is stopped before a new one replaces it.
    if (timer) timer->Stop();
    arm();
    for (;;) {
      // An item means a pong from the target, because consume offers only after matching the
      // sender to target.
      if (p->ch.Wait(seen)) return Error();
      if (ctx.Done()) return Wrap(ctx.Err(), "endpoint probe");
      // exchange clears the flag, so one tick causes one resend. Any other poke just waits again.
      if (ticked.exchange(false)) break;
    }
  }
}

}  // namespace qv::wgengine
