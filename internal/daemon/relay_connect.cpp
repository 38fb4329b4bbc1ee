// Connecting one relay and closing it again.
#include "internal/daemon/daemon.h"
#include "internal/daemon/relay_spec.h"
#include "internal/daemon/timing.h"
#include "internal/relay/client.h"
#include "internal/wgengine/stub_engine.h"
#include "platform/base/mutex.h"
#include "platform/net/ip.h"

namespace qv::daemon {

// Returns false at once when a relay is connected, another call is dialling or there are no specs;
// otherwise it marks dialling under mu_ so at most one call dials at a time. Specs are tried in
// order and the first one that dials wins.
bool Daemon::ensureRelay(const Context& ctx, const std::vector<std::string>& specs) {
  {
    qv::MutexLock lock(mu_);
    if (relay_.bridge || relay_.relayDialing || specs.empty()) return false;
    relay_.relayDialing = true;
  }
  // Clears relayDialing on every return after the flag was set, including the failure returns, so
  // a later call is never locked out.
  struct clearDialing {
    Daemon* d;
    ~clearDialing() {
      qv::MutexLock lock(d->mu_);
      d->relay_.relayDialing = false;
    }
  } clear_dialing{this};

  std::unique_ptr<relay::Client> client;
  std::string spec_used;
  std::string address;
  for (const std::string& spec : specs) {
    if (spec.empty()) continue;
    relaySpec parsed = parseRelaySpec(spec, log_);
    // Each spec gets its own timeout derived from ctx, cancelled right after the dial whatever its
    // outcome.
    CancelContext dial = WithTimeout(ctx, kRelayDialTimeout);
    auto rc = relay::DialWithAdmission(dial.ctx, parsed.address, parsed.transport.get(),
                                       parsed.admission, priv_);
    dial.cancel();
    if (!rc.ok()) {
      log_->Debug("relay connect failed, trying next",
                  {{"addr", parsed.address}, log::Err(rc.error())});
      continue;
    }
    client = std::move(*rc);
    spec_used = spec;
    address = parsed.address;
    break;
  }
  if (!client) {
    log_->Error("no advertised relay reachable; continuing without relay fallback",
                {{"tried", wgengine::GoList(specs)}});
    return false;
  }

  // Shared because both relay_.relayClient and the bridge hold the same client.
  std::shared_ptr<relay::Client> shared(std::move(client));
  auto remote = net::ParseAddrPort(shared->RemoteAddr());
  {
    qv::UniqueLock lock(mu_);
    // A relay found connected meanwhile, or a shutdown that already closed the relay: this
    // connection would never be used or closed.
    if (relay_.bridge || relay_.relayClosed) {
      // The lock is released before Close, so the close runs without holding mu_.
      lock.unlock();
      (void)shared->Close();
      return false;
    }
    relay_.relayClient = shared;
    relay_.bridge = magicsock::NewRelayBridge(
        ctx, shared, net::AddrPort(net::IPAddr::From4({127, 0, 0, 1}), cfg_.ListenPort), log_,
        relayLifeline_.callback());
    relay_.relaySpec = spec_used;
    // Unmapped so an IPv4-mapped IPv6 address is stored as plain IPv4; an unparsable remote
    // address leaves relayAddr invalid.
    relay_.relayAddr =
        remote.ok() ? net::AddrPort(remote->Addr().Unmap(), remote->Port()) : net::AddrPort();
  }
  // The kill switch must allow the address actually dialled, not only what a later lookup of
  // the relay's name returns.
  if (remote.ok() && !net::ParseAddrPort(address).ok()) {
    // Only when the spec names a host rather than an address: the IP actually dialled is recorded
    // under that name for kRelayDNSLifetime.
    relayDNSPut(address, {net::AddrPort(remote->Addr().Unmap(), remote->Port())},
                kRelayDNSLifetime);
  }
  log_->Info("relay fallback connected",
             {{"addr", shared->RemoteAddr()}, {"forceRelay", cfg_.ForceRelay}});
  return true;
}

// Needs mu_ held; it only drops the references, closing is left to closeRelayResources after the
// lock is released. relaySpecs and relayClosed are kept.
void relayLinks::clearBridgeLocked() {
  relayClient.reset();
  bridge.reset();
  relayAddr = {};
  relaySpec.clear();
}

// Either may be null; the bridge is closed before the client it reads from.
void Daemon::closeRelayResources(const std::shared_ptr<magicsock::RelayBridge>& bridge,
                                 const std::shared_ptr<relay::Client>& client) {
  if (bridge) bridge->Close();
  if (client) (void)client->Close();
}

}  // namespace qv::daemon
