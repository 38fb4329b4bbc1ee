// Direct-path probing: which peers to probe, the probes themselves on the probe pool, and the
// path type each outcome records.
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/daemon/daemon.h"
#include "internal/daemon/endpoint_order.h"
#include "internal/daemon/probe_pool.h"
#include "internal/daemon/ticker.h"
#include "internal/daemon/timing.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

namespace {

// One exact-socket probe of one peer: a probe of each candidate, all under one time-out that
// starts with the first of them, and the outcome decided by the result that settles it.
struct exactProbe {
  std::shared_ptr<magicsock::PeerPath> path;
  std::vector<net::AddrPort> candidates;
  wgengine::EndpointProber* prober = nullptr;
  types::Key key;
  Context parent;  // the run context, or a background one before Run

  qv::Mutex mu;
  std::optional<CancelContext> pass QV_GUARDED_BY(mu);
  Context::Registration onStop QV_GUARDED_BY(mu);
  size_t results QV_GUARDED_BY(mu) = 0;
  bool settled QV_GUARDED_BY(mu) = false;
  Error addrNotAvail QV_GUARDED_BY(mu);
};

}  // namespace

void Daemon::refreshPaths(const std::vector<types::Node>& peers) {
  struct due {
    const types::Key* key;
    std::vector<net::AddrPort> candidates;
    std::shared_ptr<magicsock::PeerPath> path;
  };
  std::vector<due> refresh;
  refresh.reserve(peers.size());
  for (const types::Node& peer : peers) {
    std::vector<net::AddrPort> candidates = probeCandidateEndpoints(peer.Endpoints);
    if (!candidates.empty()) refresh.push_back({&peer.Key, std::move(candidates), nullptr});
  }
  if (refresh.empty()) return;
  // One hold of mu_ for the whole map, not one per peer against every probe recording a result.
  {
    qv::MutexLock lock(mu_);
    for (due& d : refresh) {
      auto& slot = pathBook_.paths[*d.key];
      if (!slot) slot = magicsock::NewPeerPath(*d.key);
      d.path = slot;
    }
  }
  auto* prober = engine_->Capabilities().Prober;
  // Queued together once every path has its candidates.
  std::vector<std::function<void()>> jobs;
  jobs.reserve(refresh.size());
  for (due& d : refresh) {
    d.path->SetCandidates(d.candidates);
    if (prober != nullptr) {
      startExactSocketProbe(std::move(d.path), std::move(d.candidates), *prober, *d.key, jobs);
    } else {
      jobs.push_back(legacyDiscoProbe(std::move(d.path), *d.key));
    }
  }
  probes_->Submit(std::move(jobs));
}

void Daemon::directProbeLoop(const Context& ctx) {
  Clock& clock = *cfg_.clock;
  // Rounds fall on wall-clock multiples of the interval, so nodes probe each other together.
  const Duration since_epoch = clock.Now().time_since_epoch();
  const Time first{std::chrono::duration_cast<Time::duration>(
      since_epoch - since_epoch % kDirectProbeInterval + kDirectProbeInterval)};
  auto round = [&] {
    std::vector<types::Node> peers;
    {
      qv::MutexLock lock(mu_);
      peers = lastNetmap_.Peers;
    }
    refreshPaths(peers);
  };
  runTicker(ctx, clock, kDirectProbeInterval, round, first);
}

void Daemon::startExactSocketProbe(std::shared_ptr<magicsock::PeerPath> path,
                                   std::vector<net::AddrPort> candidates,
                                   wgengine::EndpointProber& prober, const types::Key& key,
                                   std::vector<std::function<void()>>& jobs) {
  Context parent;
  {
    qv::MutexLock lock(mu_);
    bool& running = pathBook_.probing[key];
    if (running) return;  // one probe per peer at a time, however often refreshed
    running = true;
    parent = runCtx_ ? *runCtx_ : Background(*cfg_.clock);
  }
  auto probe = std::make_shared<exactProbe>();
  probe->path = std::move(path);
  probe->candidates = std::move(candidates);
  probe->prober = &prober;
  probe->key = key;
  probe->parent = std::move(parent);

  // Ends the probe once: its remaining candidate probes stop and the peer may be probed again.
  auto finish = [this, probe] {
    {
      qv::MutexLock lock(probe->mu);
      if (probe->pass) probe->pass->cancel();
    }
    qv::MutexLock lock(mu_);
    pathBook_.probing.erase(probe->key);
  };

  auto settle = [this, probe, finish](const net::AddrPort& ep, const Error& err) {
    {
      qv::MutexLock lock(probe->mu);
      if (probe->settled) return;
      ++probe->results;
      if (!err.ok()) {
        if (err.IsErrno(EADDRNOTAVAIL) && probe->addrNotAvail.ok()) probe->addrNotAvail = err;
        if (probe->results < probe->candidates.size()) return;
      }
      probe->settled = true;
    }
    if (err.ok()) {
      const magicsock::PathChoice before = probe->path->Current();
      // Candidates replaced since this probe began: its answer says nothing about the new ones.
      if (!probe->path->ConfirmDirect(ep)) {
        finish();
        return;
      }
      {
        qv::MutexLock lock(mu_);
        if (auto link = relay_.links.find(probe->key); link != relay_.links.end()) {
          link->second.probeAnswered = cfg_.clock->Now();
        }
      }
      {
        qv::MutexLock lock(probe->mu);
        probe->pass->cancel();
      }
      setPeerPathStatus(kPathDirect, probe->key);
      if (before.kind != magicsock::kPathDirect || before.endpoint != ep) {
        log_->Info("direct candidate confirmed",
                   {{"peer", probe->key.ShortString()}, {"endpoint", ep.String()}});
        reapplyForConfirmedPath();
      }
      finish();
      return;
    }
    {
      qv::MutexLock lock(mu_);
      if (auto link = relay_.links.find(probe->key); link != relay_.links.end()) {
        link->second.probeUnanswered = cfg_.clock->Now();
      }
    }
    setUnconfirmedPathStatus(probe->key);
    Error gone;
    {
      qv::MutexLock lock(probe->mu);
      gone = probe->addrNotAvail;
    }
    // The WireGuard socket is bound to an address the host no longer has.
    if (!gone.ok()) recoverNetworkPath(gone);
    finish();
  };

  for (const net::AddrPort& ep : probe->candidates) {
    jobs.push_back([this, probe, ep, settle] {
      Context ctx;
      {
        qv::MutexLock lock(probe->mu);
        if (probe->settled) return;
        if (!probe->pass) {
          // The time-out counts from the probe's start, not from when it was queued.
          probe->pass = WithTimeout(probe->parent, kExactProbeTimeout);
          probe->onStop = probes_->stopContext().AfterFunc(probe->pass->cancel);
        }
        ctx = probe->pass->ctx;
      }
      Error err = ctx.Done() ? ctx.Err() : probe->prober->ProbeEndpoint(ctx, ep);
      settle(ep, err);
    });
  }
}

std::function<void()> Daemon::legacyDiscoProbe(std::shared_ptr<magicsock::PeerPath> path,
                                               const types::Key& key) {
  return [this, path = std::move(path), key] {
    CancelContext pass = WithTimeout(Background(*cfg_.clock), kLegacyProbeTimeout);
    Context::Registration on_stop = probes_->stopContext().AfterFunc(pass.cancel);
    auto found = cfg_.legacyProbe(pass.ctx, *path, kLegacyProbePerCandidate);
    pass.cancel();
    if (found.ok()) {
      setPeerPathStatus(kPathDirect, key);
    } else {
      setUnconfirmedPathStatus(key);
    }
  };
}

// Confirmations come in bursts (a whole map's peers in one round); they share re-applications
// instead of each applying the whole map again.
void Daemon::reapplyForConfirmedPath() {
  {
    qv::MutexLock lock(mu_);
    if (!pathBook_.startReapply()) return;
  }
  for (;;) {
    reapplyNetmap();
    qv::MutexLock lock(mu_);
    if (pathBook_.finishReapply()) return;
  }
}

bool pathBook::startReapply() {
  if (reapplyRunning) {
    reapplyAgain = true;
    return false;
  }
  reapplyRunning = true;
  return true;
}

bool pathBook::finishReapply() {
  if (!reapplyAgain) {
    reapplyRunning = false;
    return true;
  }
  reapplyAgain = false;
  return false;
}

void Daemon::setPeerPathStatus(std::string_view type, const types::Key& key) {
  qv::MutexLock lock(mu_);
  pathBook_.pathType[key] = std::string(type);
  const std::string short_key = key.ShortString();
  const std::vector<PeerStatus>& peers = status_.get().Peers;
  const std::vector<size_t>* at =
      pathBook_.pathStatusEntries(short_key, peers, status_.get().Version);
  if (at == nullptr) return;
  for (size_t i : *at) {
    // An unchanged path keeps the readers' copy of the record.
    const std::string& shown = peers[i].PathType;
    if (shown != kPathExit && shown != type) status_.edit().Peers[i].PathType = std::string(type);
  }
}

void Daemon::setUnconfirmedPathStatus(const types::Key& key) {
  bool relayed = false;
  {
    qv::MutexLock lock(mu_);
    auto it = relay_.links.find(key);
    relayed = it != relay_.links.end() && it->second.relayed && relay_.bridge != nullptr;
  }
  setPeerPathStatus(relayed ? kPathRelay : kPathNone, key);
}

const std::vector<size_t>* pathBook::pathStatusEntries(const std::string& short_key,
                                                       const std::vector<PeerStatus>& peers,
                                                       uint64_t version) {
  auto entries_match = [&](const std::vector<size_t>& at) {
    for (size_t i : at) {
      if (i >= peers.size() || peers[i].KeyShort != short_key) return false;
    }
    return true;
  };
  const std::pair<uint64_t, size_t> built_for{version, peers.size()};
  auto it = pathStatusIndex.find(short_key);
  const bool fresh =
      it == pathStatusIndex.end() ? pathStatusIndexFor == built_for : entries_match(it->second);
  if (!fresh) {
    pathStatusIndex.clear();
    for (size_t i = 0; i < peers.size(); ++i) {
      pathStatusIndex[peers[i].KeyShort].push_back(i);
    }
    pathStatusIndexFor = built_for;
    it = pathStatusIndex.find(short_key);
  }
  return it == pathStatusIndex.end() ? nullptr : &it->second;
}

std::string pathBook::currentPathTypeLocked(const types::Key& key) const {
  auto it = pathType.find(key);
  return it == pathType.end() ? std::string() : it->second;
}

}  // namespace qv::daemon
