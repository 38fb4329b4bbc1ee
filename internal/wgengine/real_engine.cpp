// The engine's lifecycle: the in-process device on its utun interface, applying configurations,
// statistics, and rebuilding the data plane when it broke or the network path changed.
#include "internal/wgengine/real_engine.h"

#include <net/if.h>

#include <algorithm>

#include "internal/wgengine/uapi.h"
#include "platform/base/bytes.h"

namespace qv::wgengine {

std::unique_ptr<RealEngine> New(std::shared_ptr<log::Logger> logger, proc::CommandRunner& tools,
                                EngineOptions options) {
  if (!logger) logger = log::Logger::Stderr();
  return std::make_unique<RealEngine>(std::move(logger), tools, std::move(options));
}

RealEngine::~RealEngine() { (void)Down(); }

Result<std::string> RealEngine::createDeviceLocked() {
  Result<std::unique_ptr<wireguard::Tun>> tun =
      options_.tun_factory ? options_.tun_factory()
                           : wireguard::CreateLinuxTun("utun%d", kTunnelMtu);
  if (!tun.ok()) return Wrap(tun.error(), "wgengine: create utun");
  std::string name = (*tun)->Name();
  if (name.empty()) {
    (void)(*tun)->Close();
    return Wrap(Error::New("the system gave no name"), "wgengine: read utun name");
  }
  wireguard::Tun* tun_ptr = tun->get();
  auto bind =
      newSTUNBind(options_.bind_factory ? options_.bind_factory() : wireguard::NewUdpBind());

  wireguard::DeviceOptions dopts;
  dopts.clock = options_.clock;
  // The device's own messages carry no keys or configuration text.
  dopts.log = [log = log_](wireguard::LogLevel level, const std::string& msg) {
    log->Log(level == wireguard::LogLevel::kError ? log::Level::kError : log::Level::kDebug, msg);
  };
  auto dev = wireguard::Device::New(std::move(*tun), bind, std::move(dopts));
  if (!dev.ok()) return Wrap(dev.error(), "wgengine: start in-process WireGuard device");
  std::shared_ptr<wireguard::Device> device = std::move(*dev);
  if (Error err = device->Up(); !err.ok()) {
    device->Close();
    return Wrap(err, "wgengine: start in-process WireGuard device");
  }
  darwinDevice_ = std::move(device);
  darwinTun_ = tun_ptr;
  stunBind_ = std::move(bind);
  log_->Info("wg: created in-process utun", {{"iface", name}, {"mtu", kTunnelMtu}});
  return name;
}

void RealEngine::closeDeviceWithRoutesLocked() {
  closeDeviceLocked();
  // An interface that went away took its routes along, the halves among them, so only the plan's
  // others (pins, direct routes, blackholes) are left to remove. One that is still there (a
  // reader of the device keeps it a moment longer) has its routes removed one by one.
  if (!iface_.empty() && ::if_nametoindex(iface_.c_str()) == 0) {
    std::erase_if(
        routed_, [](const PlannedRoute& r) { return r.target.kind == RouteTarget::Kind::kTunnel; });
  }
  clearRoutesLocked();
}

void RealEngine::closeDeviceLocked() {
  if (darwinDevice_) darwinDevice_->Close();
  darwinDevice_.reset();
  darwinTun_ = nullptr;
  stunBind_.reset();
  // The interface, and every address on it, went with the device.
  assigned_.clear();
  ifaceIsUp_ = false;
}

Error RealEngine::syncAddressesLocked(const std::vector<net::IPPrefix>& want) {
  auto wanted = [&](const net::IPAddr& a) {
    return std::any_of(want.begin(), want.end(),
                       [&](const net::IPPrefix& p) { return p.Addr() == a; });
  };
  // First what was taken away: the coordinator may have given it to another node already, and
  // while it stays here this host answers it itself.
  for (auto it = assigned_.begin(); it != assigned_.end();) {
    if (wanted(*it)) {
      ++it;
      continue;
    }
    QV_RETURN_IF_ERROR(removeInterfaceAddress(tools(), iface_, *it));
    log_->Info("wg: removed interface address", {{"iface", iface_}, {"addr", it->String()}});
    it = assigned_.erase(it);
  }
  for (const auto& p : want) {
    if (std::find(assigned_.begin(), assigned_.end(), p.Addr()) != assigned_.end()) continue;
    QV_RETURN_IF_ERROR(assignInterfaceAddress(tools(), iface_, p));
    assigned_.push_back(p.Addr());
  }
  return Error();
}

Error RealEngine::Up() {
  qv::MutexLock lock(mu_);
  if (up_) return Error();
  QV_ASSIGN_OR_RETURN(std::string name, createDeviceLocked());
  iface_ = std::move(name);
  up_ = true;
  log_->Info("wg: interface up", {{"iface", iface_}});
  return Error();
}

Error RealEngine::applyConfigLocked(const Config& next) {
  // Never logged or put into an error: the text holds the private and preshared keys.
  std::string text =
      (!replaceNext_ && !cfg_.Peers.empty()) ? UAPIConfigUpdate(cfg_, next) : UAPIConfig(next);
  // Until this call succeeds in full, the device may hold peers that cfg_ does not know of.
  replaceNext_ = true;
  if (Error err = darwinDevice_->IpcSet(text); !err.ok()) {
    return Wrap(err, "wgengine: in-process UAPI configure");
  }
  QV_RETURN_IF_ERROR(syncAddressesLocked(next.Addresses));
  // Once per device: the interface stays up until the device closes.
  if (!ifaceIsUp_) {
    QV_RETURN_IF_ERROR(ifaceUp(tools(), iface_));
    ifaceIsUp_ = true;
  }
  QV_RETURN_IF_ERROR(applyRoutesLocked(next));
  cfg_ = next;
  replaceNext_ = false;
  log_->Info("wg: reconfigured", {{"peers", next.Peers.size()}});
  return Error();
}

Error RealEngine::Reconfigure(const Config& next) {
  qv::MutexLock lock(mu_);
  if (!darwinDevice_) return Error::New("wgengine: interface is not up");
  return applyConfigLocked(next);
}

std::vector<Key> RealEngine::Peers() {
  qv::MutexLock lock(mu_);
  std::vector<Key> keys;
  keys.reserve(cfg_.Peers.size());
  for (const auto& p : cfg_.Peers) keys.push_back(p.PublicKey);
  return keys;
}

Error RealEngine::PrepareEndpointDiscovery(const Config& c) {
  qv::MutexLock lock(mu_);
  if (!up_ || !darwinDevice_) return Error::New("wgengine: macOS device is not up");
  Config only;
  only.PrivateKey = c.PrivateKey;
  only.ListenPort = c.ListenPort;
  if (Error err = darwinDevice_->IpcSet(UAPIConfig(only)); !err.ok()) {
    return Wrap(err, "wgengine: prepare endpoint discovery");
  }
  return Error();
}

Error RealEngine::Down() {
  qv::MutexLock lock(mu_);
  if (!up_) return Error();
  closeDeviceWithRoutesLocked();
  up_ = false;
  log_->Info("wg: interface down", {{"iface", iface_}});
  return Error();
}

Result<PeerStatMap> RealEngine::PeerStats() {
  std::string iface;
  std::shared_ptr<wireguard::Device> device;
  {
    qv::MutexLock lock(mu_);
    iface = iface_;
    device = darwinDevice_;
  }
  if (iface.empty()) return PeerStatMap{};
  // Down keeps the name; statistics of a closed device would be stale.
  if (!device) return Error::New("wgengine: interface is not up");
  QV_ASSIGN_OR_RETURN(std::string text, device->IpcGet());
  return parseUAPIPeerStats(text);
}

std::optional<wireguard::DeviceStats> RealEngine::deviceStatsForTest() {
  qv::MutexLock lock(mu_);
  if (!darwinDevice_) return std::nullopt;
  return darwinDevice_->Stats();
}

std::string RealEngine::InterfaceName() {
  qv::MutexLock lock(mu_);
  return iface_;
}

bool RealEngine::healthyLocked() {
  return up_ && !iface_.empty() && darwinDevice_ && darwinDevice_->IpcGet().ok();
}

Error RealEngine::recover(bool networkPathReset) {
  qv::MutexLock lock(mu_);
  if (!networkPathReset && healthyLocked()) return Error();
  const Config saved = cfg_;
  const std::string old_iface = iface_;
  log_->Warn("wg: rebuilding macOS data plane",
             {{"iface", old_iface}, {"networkPathReset", networkPathReset}});
  closeDeviceWithRoutesLocked();
  up_ = false;
  iface_.clear();
  auto name = createDeviceLocked();
  if (!name.ok()) return Wrap(name.error(), "wgengine: recover interface");
  iface_ = *name;
  up_ = true;
  if (Error err = applyConfigLocked(saved); !err.ok()) {
    closeDeviceLocked();
    up_ = false;
    iface_.clear();
    return Wrap(err, "wgengine: recover configuration");
  }
  log_->Info("wg: macOS data plane recovered",
             {{"oldIface", old_iface}, {"iface", iface_}, {"peers", saved.Peers.size()}});
  return Error();
}

Result<net::AddrPort> RealEngine::DiscoverPublicEndpoint(const Context& ctx,
                                                         std::string_view stun_server) {
  std::shared_ptr<stunBind> b;
  {
    qv::MutexLock lock(mu_);
    b = stunBind_;
  }
  if (!b) return Error::New("wgengine: socket STUN is unavailable");
  return b->Discover(ctx, stun_server);
}

Error RealEngine::ProbeEndpoint(const Context& ctx, const net::AddrPort& endpoint) {
  std::shared_ptr<stunBind> b;
  {
    qv::MutexLock lock(mu_);
    b = stunBind_;
  }
  if (!b) return Error::New("wgengine: endpoint probing is unavailable");
  return b->Probe(ctx, endpoint);
}

}  // namespace qv::wgengine
