// What this node tells the coordination server about where it can be reached, and the disco
// probe responder on the port after the WireGuard port.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/timing.h"
#include "internal/magicsock/endpoints.h"
#include "internal/magicsock/reflexive.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

namespace {

// The probe responder's port: the one after the WireGuard port, none after 65535.
std::optional<uint16_t> discoPortFor(uint16_t listen_port) {
  // 65535 has no successor in uint16_t, and listen_port + 1 would wrap to 0.
  if (listen_port == 65535) return std::nullopt;
  return static_cast<uint16_t>(listen_port + 1);
}

}  // namespace

// The order is: extra endpoints not found elsewhere, then the port mapping's external address,
// then the WireGuard socket's reflexive address, then the interface addresses. A forced relay
// advertises nothing. If the interfaces cannot be listed, there are no gathered entries, but the
// rest is still returned.
std::vector<std::string> Daemon::localEndpoints(const Context& ctx) {
  if (cfg_.ForceRelay) return {};
  std::vector<std::string> gathered;
  if (auto ifaces = cfg_.listInterfaces(); ifaces.ok()) {
    gathered = magicsock::interfaceEndpoints(*ifaces, cfg_.ListenPort);
  }

  // STUN goes through the engine's capability and is bounded by kGatherTimeout. A failure only
  // logs, so the last reflexive address stays in endpoints_. An answer that is not valid changes
  // nothing.
  auto* discoverer = engine_->Capabilities().PublicEndpoint;
  if (discoverer != nullptr && !cfg_.STUNAddr.empty()) {
    CancelContext stun = WithTimeout(ctx, kGatherTimeout);
    auto addr = discoverer->DiscoverPublicEndpoint(stun.ctx, cfg_.STUNAddr);
    stun.cancel();
    if (!addr.ok()) {
      log_->Debug("WireGuard socket STUN discovery failed", {log::Err(addr.error())});
    } else if (addr->IsValid()) {
      qv::MutexLock lock(mu_);
      endpoints_.wgReflexive = *addr;
    }
  }

  // Both stored addresses are read under a single lock, so the list reflects one consistent state.
  std::vector<std::string> rest;
  {
    qv::MutexLock lock(mu_);
    if (endpoints_.portMapping.External.IsValid())
      rest.push_back(endpoints_.portMapping.External.String());
    if (endpoints_.wgReflexive.IsValid()) rest.push_back(endpoints_.wgReflexive.String());
  }
  rest.insert(rest.end(), gathered.begin(), gathered.end());

  std::vector<std::string> out;
  // An extra is skipped if it appears in rest, where it keeps that place, or if it repeats an
  // earlier extra. For example, extras {kMapped, X} with a mapping give X, kMapped, gathered.
  for (const std::string& extra : cfg_.ExtraEndpoints) {
    if (std::find(rest.begin(), rest.end(), extra) != rest.end()) continue;
    if (std::find(out.begin(), out.end(), extra) != out.end()) continue;
    out.push_back(extra);
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Lists the interface addresses on the responder's port, plus the reflexive address learnt by the
// responder's own STUN, unless that address is already listed.
std::vector<std::string> Daemon::discoEndpoints(const Context&) {
  const auto port = discoPortFor(cfg_.ListenPort);
  if (!cfg_.EnableDiscoProbe || cfg_.ForceRelay || !port) return {};
  std::vector<std::string> out;
  if (auto ifaces = cfg_.listInterfaces(); ifaces.ok()) {
    out = magicsock::interfaceEndpoints(*ifaces, *port);
  }
  net::AddrPort reflexive;
  {
    qv::MutexLock lock(mu_);
    reflexive = endpoints_.discoReflexive;
  }
  if (reflexive.IsValid()) {
    std::string text = reflexive.String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// Returns a null responder with success when probing is off, the relay is forced, or no port
// follows the listen port. Otherwise it binds the port on every address and asks STUN over that
// same socket before serving. A STUN failure only means no reflexive entry.
Result<std::shared_ptr<magicsock::DiscoResponder>> Daemon::startDiscoResponder(const Context& ctx) {
  const auto port = discoPortFor(cfg_.ListenPort);
  if (!cfg_.EnableDiscoProbe || cfg_.ForceRelay || !port) {
    return std::shared_ptr<magicsock::DiscoResponder>();
  }
  QV_ASSIGN_OR_RETURN(std::unique_ptr<net::UDPConn> conn,
                      net::ListenUDP(":" + std::to_string(*port)));
  if (!cfg_.STUNAddr.empty()) {
    CancelContext stun = WithTimeout(ctx, kDiscoSTUNTimeout);
    auto addr = magicsock::STUNConn(stun.ctx, *conn, cfg_.STUNAddr);
    stun.cancel();
    if (addr.ok()) {
      {
        qv::MutexLock lock(mu_);
        endpoints_.discoReflexive = *addr;
      }
      log_->Info("disco reflexive endpoint discovered", {{"addr", addr->String()}});
    } else {
      log_->Debug("disco STUN failed (advertising local disco endpoints only)",
                  {log::Err(addr.error())});
    }
  }
  std::shared_ptr<magicsock::DiscoResponder> responder =
      magicsock::NewDiscoResponder(std::move(conn));
  // An error from Serve is logged only while the context is still live; a stop caused by
  // cancellation is silent.
  startTask(ctx, [this, responder](const Context& c) {
    if (Error e = responder->Serve(c); !e.ok() && !c.Done()) {
      log_->Error("disco probe responder stopped", {log::Err(e)});
    }
  });
  return responder;
}

}  // namespace qv::daemon
