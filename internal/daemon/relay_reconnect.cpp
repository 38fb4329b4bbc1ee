// The relay connection's loss, its return and its end at shutdown.
#include <algorithm>

#include "internal/daemon/daemon.h"
#include "internal/daemon/timing.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

magicsock::RelayDisconnectFunc relayLifeline::callback() const {
  return [s = state_](const std::shared_ptr<magicsock::RelayBridge>& bridge) {
    qv::MutexLock lock(s->mu);
    if (s->d != nullptr) s->d->onRelayDisconnect(bridge);
  };
}

void Daemon::relayReconnectLoop(const Context& ctx) {
  Clock& clock = *cfg_.clock;
  Duration delay = kRelayReconnectInitial;
  while (clock.Sleep(ctx, delay).ok()) {
    std::vector<std::string> specs;
    bool connected = false;
    {
      qv::MutexLock lock(mu_);
      specs = relay_.relaySpecs;
      connected = relay_.bridge != nullptr;
    }
    if (connected || specs.empty()) {
      delay = kRelayReconnectInitial;
    } else if (ensureRelay(ctx, specs)) {
      reapplyNetmap();
      delay = kRelayReconnectInitial;
    } else if (delay < kRelayReconnectDoubleBelow) {
      delay *= 2;
    }
  }
}

void Daemon::onRelayDisconnect(const std::shared_ptr<magicsock::RelayBridge>& bridge) {
  std::shared_ptr<relay::Client> client;
  {
    qv::MutexLock lock(mu_);
    // A bridge replaced meanwhile reports the end of a connection that is no longer in use.
    if (!bridge || bridge != relay_.bridge) return;
    client = relay_.relayClient;
    relay_.clearBridgeLocked();
    if (!exit_.exitPeerKey.IsZero()) {
      auto it = relay_.links.find(exit_.exitPeerKey);
      if (it != relay_.links.end() && it->second.relayed) {
        // The exit's handshakes went over the lost connection; it must prove itself again.
        exit_.exitHandshakeAfter = cfg_.clock->Now();
        exit_.exitRouted = false;
      }
    }
  }
  // This runs on the bridge's receive thread: closing never joins it.
  closeRelayResources(bridge, client);
  log_->Warn("relay disconnected; reconnecting");
  reapplyNetmap();
}

void Daemon::closeRelay() {
  std::shared_ptr<magicsock::RelayBridge> bridge;
  std::shared_ptr<relay::Client> client;
  {
    qv::MutexLock lock(mu_);
    relay_.relayClosed = true;
    bridge = relay_.bridge;
    client = relay_.relayClient;
  }
  closeRelayResources(bridge, client);
}

}  // namespace qv::daemon
