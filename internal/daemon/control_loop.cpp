// The control session: one registration, then long polls back to back, each reporting what the
// coordination server should know of this device and handing every new map to map application.
#include <algorithm>
#include <cmath>

#include "internal/daemon/daemon.h"
#include "internal/daemon/state_dir.h"
#include "internal/daemon/timing.h"
#include "internal/georegion/region.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

namespace {

// Sent in every registration and poll: the daemon is the macOS one, whatever it runs on.
constexpr std::string_view kPlatform = "macos";

}  // namespace

Error Daemon::session(const Context& ctx) {
  Clock& clock = ctx.clock();
  types::RegisterRequest req;
  {
    auto [platform, region] = deviceMetadata();
    req.NodeKey = PublicKey();
    const auto kem = pqKeys_->KEMPublicKey();
    const auto mldsa = pqKeys_->MLDSAPublicKey();
    req.PQKEMPublicKey = Bytes(kem.begin(), kem.end());
    req.PQSigningPublicKey = Bytes(mldsa.begin(), mldsa.end());
    req.Hostname = cfg_.Hostname;
    req.MachineIdentity = machineIdentity_;
    req.Platform = std::move(platform);
    req.LocationRegion = std::move(region);
    req.Endpoints = localEndpoints(ctx);
    req.DiscoEndpoints = discoEndpoints(ctx);
    req.Role = cfg_.Role;
    req.AdvertiseRoutes = cfg_.AdvertiseRoutes;
    req.Tags = cfg_.Tags;
  }
  auto reg = client_->Register(ctx, std::move(req));
  if (!reg.ok()) {
    if (enrollmentInvalidated(reg.error())) {
      qv::MutexLock lock(mu_);
      status_.edit().EnrollmentRequired = true;
    }
    return reg.error();
  }
  const std::string nodeID = reg->NodeID;
  {
    qv::MutexLock lock(mu_);
    nodeID_ = nodeID;
    status_.edit().EnrollmentRequired = false;
  }
  if (Error e = saveNodeID(cfg_.StateDir, nodeID); !e.ok()) {
    log_->Warn("persist node ID failed", {log::Err(e)});
  }
  std::string token = client_->Token();
  if (Error e = saveSessionToken(cfg_.StateDir, token); !e.ok()) {
    log_->Warn("persist session token failed", {log::Err(e)});
  }

  QV_RETURN_IF_ERROR(ensurePQSessions(ctx, reg->Netmap));
  if (Error e = applyNetmap(reg->Netmap); !e.ok()) return Wrap(e, "apply initial netmap");
  markControlRecovered();
  setState(kStateRunning);
  log_->Info("mesh up",
             {{"node", nodeID}, {"ip", Status().Self.MeshIP}, {"peers", reg->Netmap.Peers.size()}});

  uint64_t known = reg->Netmap.Version;
  token = client_->Token();
  for (;;) {
    auto [platform, region] = deviceMetadata();
    auto [selected, active] = reportedExitUsage();
    std::vector<std::string> endpoints = localEndpoints(ctx);
    std::vector<std::string> disco = discoEndpoints(ctx);
    const Time sent = clock.Now();
    auto resp = client_->PollWithRuntime(ctx, nodeID, known, std::move(endpoints), std::move(disco),
                                         std::move(platform), std::move(region),
                                         std::move(selected), std::move(active));
    if (!resp.ok()) return resp.error();

    if (std::string now = client_->Token(); now != token) {
      if (Error e = saveSessionToken(cfg_.StateDir, now); !e.ok()) {
        log_->Warn("persist refreshed session token failed", {log::Err(e)});
      }
      token = std::move(now);
    }

    bool applied = false;
    if (resp->Changed) {
      QV_RETURN_IF_ERROR(ensurePQSessions(ctx, resp->Netmap));
      if (Error e = applyNetmap(resp->Netmap); !e.ok()) {
        // The version is not acknowledged, so the server sends the map again.
        log_->Error("apply netmap failed", {log::Err(e)});
      } else {
        known = resp->Netmap.Version;
        applied = true;
        log_->Info("netmap updated", {{"version", known}, {"peers", resp->Netmap.Peers.size()}});
      }
    }
    // A server that answers at once with nothing new, or with a map that keeps failing, would
    // otherwise be polled in a tight loop.
    if (!applied) {
      const Duration since = clock.Since(sent);
      if (since < kPollMinInterval) QV_RETURN_IF_ERROR(clock.Sleep(ctx, kPollMinInterval - since));
    }
  }
}

void Daemon::markControlRecovered() {
  qv::MutexLock lock(mu_);
  controlRecovered_ = true;
}

bool Daemon::consumeControlRecovered() {
  qv::MutexLock lock(mu_);
  return std::exchange(controlRecovered_, false);
}

std::pair<std::string, std::string> Daemon::deviceMetadata() const {
  qv::MutexLock lock(mu_);
  return {std::string(kPlatform), locationRegion_};
}

std::pair<std::string, std::string> Daemon::reportedExitUsage() const {
  qv::MutexLock lock(mu_);
  if (exit_.exitPeerKey.IsZero()) return {};
  // The exit the last commit selected, so the report agrees with the routes in place.
  for (const types::Node& p : lastNetmap_.Peers) {
    if (p.Key != exit_.exitPeerKey) continue;
    const bool verified = exit_.exitRouted && status_.get().ExitTrafficVerified;
    return {p.ID, verified ? p.ID : std::string()};
  }
  return {};
}

Error Daemon::SetSystemLocation(double latitude, double longitude) {
  std::string region = georegion::FromCoordinates(latitude, longitude);
  if (region.empty()) return Error::New("invalid system location");
  qv::MutexLock lock(mu_);
  locationRegion_ = std::move(region);
  return {};
}

std::optional<std::string> Daemon::Resolve(std::string_view name) const {
  if (auto a = zone_->LookupA(name)) return a->String();
  if (auto aaaa = zone_->LookupAAAA(name)) return aaaa->String();
  return std::nullopt;
}

}  // namespace qv::daemon
