/*
 * Resolves a relay host through a cache keyed by key and guarded by relayDNSMu_. An unexpired
 * entry is returned without a lookup; otherwise the lookup runs with the lock released, under
 * kRelayDNSLookupTimeout. Fresh results are cached for kRelayDNSLifetime. On failure, the expired
 * addresses (possibly none) are returned and re-cached for kRelayDNSRetry, which holds off lookups
 * until then.
 */
#include "internal/daemon/daemon.h"
#include "internal/daemon/timing.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

std::vector<net::AddrPort> Daemon::resolveRelayHost(const std::string& key, std::string_view host,
                                                    std::string_view port) {
  Clock& clock = *cfg_.clock;
  std::vector<net::AddrPort> stale;
  {
    qv::MutexLock lock(relayDNSMu_);
    auto it = relayDNSCache_.find(key);
    if (it != relayDNSCache_.end()) {
      if (clock.Now() < it->second.expiry) return it->second.addrs;
      stale = it->second.addrs;
    }
  }

  std::vector<net::AddrPort> found;
  // An unparsable port skips the lookup and goes straight to the stale addresses.
  if (auto p = net::ParsePort(port); p.ok()) {
    CancelContext ctx = WithTimeout(Background(clock), kRelayDNSLookupTimeout);
    if (auto addrs = cfg_.lookupHost(ctx.ctx, host); addrs.ok()) {
      for (const net::IPAddr& a : *addrs) found.emplace_back(a.Unmap(), *p);
    }
    ctx.cancel();
  }
  if (!found.empty()) {
    relayDNSPut(key, found, kRelayDNSLifetime);
    return found;
  }
  relayDNSPut(key, stale, kRelayDNSRetry);
  return stale;
}

void Daemon::relayDNSPut(const std::string& key, std::vector<net::AddrPort> addrs,
                         Duration lifetime) {
  const Time expiry = cfg_.clock->Now() + lifetime;
  qv::MutexLock lock(relayDNSMu_);
  relayDNSCache_[key] = relayDNSEntry{std::move(addrs), expiry};
}

}  // namespace qv::daemon
