// The node's life: start-up in a fixed order, control sessions with back-off until the run
// context ends, then the teardowns of whatever start-up armed, last armed first.
#include <functional>
#include <string>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/timing.h"
#include "internal/dns/system_resolver.h"
#include "internal/magicsock/reflexive.h"
#include "internal/netguard/enforcer.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

namespace {

// The next wait after a failed session: doubled while below kControlRetryDoubleBelow, so the
// longest wait is twice the largest delay under it.
Duration nextControlRetryDelay(Duration d) { return d < kControlRetryDoubleBelow ? d * 2 : d; }

}  // namespace

Error Daemon::Run(const Context& parent) {
  // The loops sleep on the context's clock and the map application, relays and name server
  // time on the configured one; two clocks would let a fake one stall half the daemon.
  if (&parent.clock() != cfg_.clock) {
    return Error::New("daemon: the run context's clock is not the configured clock");
  }
  // Every task runs on this child, which the destructor cancels should Run end without it.
  CancelContext run = WithCancel(parent);
  const Context& ctx = run.ctx;
  {
    qv::MutexLock lock(tasksMu_);
    cancelTasks_ = run.cancel;
  }
  {
    qv::MutexLock lock(mu_);
    runCtx_ = ctx;
  }
  setState(kStateStarting);
  armKillSwitchAtStart();

  // Only an engine that cannot ask through its own socket needs the port's endpoint learnt
  // before it binds the port.
  if (engine_->Capabilities().PublicEndpoint == nullptr && cfg_.ExtraEndpoints.empty() &&
      !cfg_.STUNAddr.empty()) {
    CancelContext stun = WithTimeout(ctx, kStartupSTUNTimeout);
    auto addr = magicsock::DiscoverReflexiveFromPort(stun.ctx, cfg_.ListenPort, cfg_.STUNAddr);
    stun.cancel();
    if (addr.ok() && addr->IsValid()) {
      {
        qv::MutexLock lock(mu_);
        endpoints_.wgReflexive = *addr;
      }
      log_->Info("startup reflexive endpoint discovered", {{"addr", addr->String()}});
    } else if (!addr.ok()) {
      log_->Debug("startup STUN discovery failed", {log::Err(addr.error())});
    }
  }

  if (Error e = engine_->Up(); !e.ok()) return e;

  startTask(ctx, [this](const Context& c) { networkPathLoop(c); });

  if (auto* prep = engine_->Capabilities().Preparer) {
    wgengine::Config only;
    only.PrivateKey = priv_;
    only.ListenPort = cfg_.ListenPort;
    if (Error e = prep->PrepareEndpointDiscovery(only); !e.ok()) {
      log_->Warn("prepare endpoint discovery failed", {log::Err(e)});
    }
  }

  {
    CancelContext first = WithTimeout(ctx, kPortMapTimeout);
    refreshPortMapping(first.ctx);
    first.cancel();
  }
  startTask(ctx, [this](const Context& c) { portMappingLoop(c); });

  std::vector<std::function<void()>> teardowns;
  if (cfg_.KillSwitch) {
    teardowns.emplace_back([this] {
      if (Error e = guard_->Clear(); !e.ok()) {
        log_->Warn("kill switch teardown failed", {log::Err(e)});
      }
    });
  }
  teardowns.emplace_back([this] {
    if (Error e = engine_->Down(); !e.ok()) log_->Warn("engine down failed", {log::Err(e)});
  });

  if (cfg_.DisableDisco) {
    log_->Debug("disco responder disabled (real data plane owns the WG port)");
  } else if (auto dr = magicsock::ListenDisco(":" + std::to_string(cfg_.ListenPort)); !dr.ok()) {
    log_->Debug("disco responder not started", {log::Err(dr.error())});
  } else {
    magicsock::DiscoResponder* responder = dr->get();
    {
      qv::MutexLock lock(mu_);
      endpoints_.disco = std::move(*dr);
    }
    // The responder lives as long as the daemon, which joins this task first.
    startTask(ctx, [this, responder](const Context& c) {
      if (Error e = responder->Serve(c); !e.ok() && !c.Done()) {
        log_->Error("disco responder stopped", {log::Err(e)});
      }
    });
    teardowns.emplace_back([responder] { (void)responder->Close(); });
  }

  if (auto probe = startDiscoResponder(ctx); !probe.ok()) {
    log_->Warn("disco probe responder failed to start", {log::Err(probe.error())});
  } else if (*probe) {
    log_->Info("disco probe responder listening", {{"addr", (*probe)->LocalAddr().String()}});
    teardowns.emplace_back([r = *probe] { (void)r->Close(); });
  }

  if (cfg_.EnableNAT) {
    {
      qv::MutexLock lock(natMu_);
      exitNAT_ = cfg_.natFactory(log_, *cfg_.tools);
    }
    teardowns.emplace_back([this] { disableExitNAT(); });
  }

  if (!cfg_.DNSAddr.empty()) startDNS(ctx, teardowns);

  startTask(ctx, [this](const Context& c) { relaySwitchLoop(c); });
  startTask(ctx, [this](const Context& c) { relayReconnectLoop(c); });
  startTask(ctx, [this](const Context& c) { directProbeLoop(c); });

  if (!cfg_.RelayAddr.empty()) {
    std::vector<std::string> specs{cfg_.RelayAddr};
    {
      qv::MutexLock lock(mu_);
      relay_.relaySpecs = specs;
    }
    (void)ensureRelay(ctx, specs);
  }
  teardowns.emplace_back([this] { closeRelay(); });

  types::Netmap bootstrap;
  {
    qv::MutexLock lock(mu_);
    bootstrap = std::exchange(bootstrapNetmap_, types::Netmap{});
  }
  if (bootstrap.Version != 0) {
    if (Error e = applyNetmap(bootstrap); !e.ok()) {
      log_->Error("last-known-good netmap restore failed",
                  {{"version", bootstrap.Version}, log::Err(e)});
    } else {
      setState(kStateRunning);
      log_->Info("restored data plane from last-known-good netmap",
                 {{"version", bootstrap.Version}, {"peers", bootstrap.Peers.size()}});
    }
  }

  controlLoop(ctx);
  shutdown(teardowns);
  return parent.Err();
}

void Daemon::armKillSwitchAtStart() {
  if (!cfg_.KillSwitch) return;
  std::string choice;
  std::vector<std::string> texts;
  std::vector<std::string> specs;
  {
    qv::MutexLock lock(mu_);
    if (exit_.preferredExit.empty() || exit_.internetFallback) return;
    choice = exit_.preferredExit;
    for (const types::Node& peer : bootstrapNetmap_.Peers) {
      texts.insert(texts.end(), peer.Endpoints.begin(), peer.Endpoints.end());
    }
    specs =
        cfg_.RelayAddr.empty() ? bootstrapNetmap_.Relays : std::vector<std::string>{cfg_.RelayAddr};
  }
  // Under the apply lock, so an exit command arriving meanwhile orders after it.
  qv::MutexLock apply(applyMu_);
  const netguard::Policy p = killSwitchPolicy(true, texts, false, specs);
  if (!applyKillSwitchPolicy(p).ok()) return;
  log_->Info("kill switch armed for the stored exit choice",
             {{"exit", choice}, {"tunnelEndpoints", p.TunnelEndpoints.size()}});
  qv::MutexLock lock(mu_);
  status_.edit().KillSwitch = true;
}

void Daemon::startDNS(const Context& ctx, std::vector<std::function<void()>>& teardowns) {
  std::vector<std::string> upstreams = cfg_.DNSUpstreams;
  std::shared_ptr<dns::SystemResolver> resolver;
  if (cfg_.ManageResolv) {
    resolver = cfg_.resolverFactory(*cfg_.tools, cfg_.StateDir, log_);
    // Read before the takeover, which would make the system's resolver this server.
    if (upstreams.empty() && resolver) upstreams = resolver->CurrentUpstreams();
  }
  dns::ServerOptions opts;
  opts.clock = cfg_.clock;  // its upstream time-outs run on the daemon's clock
  auto server = dns::NewServer(zone_, cfg_.DNSAddr, upstreams, opts);
  if (!server.ok()) {
    log_->Error("dns server start failed", {log::Err(server.error())});
    return;
  }
  std::shared_ptr<dns::Server> srv = std::move(*server);
  log_->Info("DododADA server listening",
             {{"addr", srv->LocalAddr().String()}, {"upstreams", upstreams.size()}});
  {
    qv::MutexLock lock(mu_);
    dns_.dnsServer = srv;
    dns_.dnsSystemUpstrms = upstreams;
  }
  startTask(ctx, [this, srv](const Context& c) {
    if (Error e = srv->Serve(c); !e.ok() && !c.Done()) {
      log_->Error("DododADA server stopped", {log::Err(e)});
    }
  });
  teardowns.emplace_back([srv] { (void)srv->Close(); });

  if (!resolver) return;
  auto hp = net::SplitHostPort(cfg_.DNSAddr);
  if (!hp.ok()) return;
  const std::string host = hp->first;
  Error installed = resolver->Install(host);
  // Install can fail after it pointed the service here (a failed cache flush); Restore undoes
  // only what was changed, so it is armed either way.
  teardowns.emplace_back([this, resolver] {
    if (Error e = resolver->Restore(); !e.ok()) {
      log_->Warn("system resolver restore failed", {log::Err(e)});
    }
    qv::MutexLock lock(mu_);
    dns_.systemResolver.reset();
  });
  if (!installed.ok()) {
    log_->Error("resolv.conf takeover failed", {log::Err(installed)});
    return;
  }
  log_->Info("resolv.conf now points at DododADA", {{"server", host}});
  qv::MutexLock lock(mu_);
  dns_.systemResolver = resolver;
}

void Daemon::controlLoop(const Context& ctx) {
  Duration delay = kControlRetryInitial;
  while (!ctx.Done()) {
    Error err = session(ctx);
    if (ctx.Done()) break;
    const bool recovered = consumeControlRecovered();
    client_->ResetNetwork();
    if (recovered) delay = kControlRetryInitial;
    log_->Warn("control session ended, retrying", {log::Err(err), {"backoff", delay}});
    markControlRetrying();
    if (!ctx.clock().Sleep(ctx, delay).ok()) break;
    delay = nextControlRetryDelay(delay);
  }
}

void Daemon::shutdown(std::vector<std::function<void()>>& teardowns) {
  {
    // An application in progress finishes first; none starts after this.
    qv::MutexLock lock(applyMu_);
    stopping_ = true;
  }
  setState(kStateStopped);
  for (auto it = teardowns.rbegin(); it != teardowns.rend(); ++it) (*it)();
}

void Daemon::startTask(const Context& ctx, std::function<void(const Context&)> fn) {
  qv::MutexLock lock(tasksMu_);
  tasks_.emplace_back([ctx, fn = std::move(fn)] { fn(ctx); });
}

void Daemon::stopTasks() {
  std::vector<std::thread> tasks;
  CancelFunc cancel;
  {
    qv::MutexLock lock(tasksMu_);
    tasks.swap(tasks_);
    cancel = std::move(cancelTasks_);
  }
  if (cancel) cancel();
  for (auto& t : tasks) t.join();
}

}  // namespace qv::daemon
