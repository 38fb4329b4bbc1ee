/*
 * Keeps a router's UDP mapping of the listen port renewed. The loop derives its wait from the
 * stored mapping, sleeps, then refreshes under a kPortMapTimeout deadline. The refresh swaps the
 * new mapping into endpoints_ under mu_ and logs only when the external endpoint or protocol
 * differs from the stored one.
 */
#include "internal/daemon/port_mapping.h"

#include <algorithm>

#include "internal/daemon/daemon.h"
#include "internal/daemon/timing.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

Duration portMappingRefreshDelay(const magicsock::PortMapping& stored) {
  if (!stored.External.IsValid()) return kPortMapRefresh;
  // Example: a two-minute lease gives one minute, which is then held between kPortMapMinRefresh
  // and kPortMapRefresh.
  return std::clamp<Duration>(stored.Lifetime / 2, kPortMapMinRefresh, kPortMapRefresh);
}

bool ownEndpoints::replacePortMapping(const magicsock::PortMapping& m) {
  const bool changed = m.External != portMapping.External || m.Protocol != portMapping.Protocol;
  portMapping = m;
  return changed;
}

void Daemon::refreshPortMapping(const Context& ctx) {
  magicsock::PortMapOptions opt;
  opt.runner = cfg_.tools.get();
  opt.gateway_port = cfg_.portMapGatewayPort;
  auto m = magicsock::MapUDPPort(ctx, cfg_.ListenPort, opt);
  if (!m.ok()) {
    log_->Debug("automatic UDP port mapping unavailable", {log::Err(m.error())});
    return;
  }
  bool changed;
  {
    qv::MutexLock lock(mu_);
    changed = endpoints_.replacePortMapping(*m);
  }
  // Renewals of the same mapping stay quiet.
  if (changed) {
    log_->Info(
        "automatic UDP port mapping active",
        {{"protocol", m->Protocol}, {"endpoint", m->External.String()}, {"lifetime", m->Lifetime}});
  }
}

void Daemon::portMappingLoop(const Context& ctx) {
  Clock& clock = ctx.clock();
  for (;;) {
    Duration delay;
    {
      qv::MutexLock lock(mu_);
      delay = portMappingRefreshDelay(endpoints_.portMapping);
    }
    // A failed Sleep, on cancellation of ctx, is the loop's only exit. A failed refresh leaves the
    // stored mapping unchanged, so the next wait is derived from it again.
    if (!clock.Sleep(ctx, delay).ok()) return;
    CancelContext attempt = WithTimeout(ctx, kPortMapTimeout);
    refreshPortMapping(attempt.ctx);
    attempt.cancel();
  }
}

}  // namespace qv::daemon
