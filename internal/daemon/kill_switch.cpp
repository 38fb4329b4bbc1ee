/*
 * Builds the kill switch's firewall policy and applies it. The endpoints allowed outside the
 * tunnel come from three sources: the tunnel texts passed in plus every peer endpoint in the last
 * map and the engine's live statistics, the relays (the connected one and each configured spec),
 * and the coordinator URL. updateKillSwitch takes applyMu_, and updateKillSwitchLocked copies the
 * shared exit, relay and map state under mu_. It then releases mu_ for the statistics read and
 * name resolution, and retakes it only to write the status flag. Host names go through
 * resolveRelayHost's cache. exitPhysicalEndpoints gathers the same kinds of hosts as bare
 * addresses, filtered and sorted.
 */
#include <algorithm>
#include <unordered_set>

#include "internal/daemon/coord_client.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/status/mesh.h"
#include "internal/daemon/underlay.h"
#include "internal/relay/descriptor.h"
#include "platform/base/mutex.h"

namespace qv::daemon {

namespace {

// Adds ep (unmapped) unless it is invalid or already there.
void addEndpoint(std::vector<net::AddrPort>& out, std::unordered_set<net::AddrPort>& seen,
                 const net::AddrPort& ep) {
  if (!ep.IsValid()) return;
  net::AddrPort unmapped(ep.Addr().Unmap(), ep.Port());
  // The set only decides membership; the list keeps the order of first appearance.
  if (seen.insert(unmapped).second) out.push_back(std::move(unmapped));
}

// Keeps the endpoints pf rule text can name; a zone or port 0 would make the whole rule set fail
// to load, so one odd advertised endpoint could otherwise disarm the switch.
std::vector<net::AddrPort> expressibleOnly(std::vector<net::AddrPort> eps) {
  std::erase_if(eps, [](const net::AddrPort& ep) { return !netguard::Expressible(ep); });
  return eps;
}

// The coordinator's port: the URL's, else 80 for http and 443 otherwise.
std::string coordPort(const coordURL& u) {
  if (!u.port.empty()) return u.port;
  // Any scheme other than http gets 443; the tests show upper-case schemes land on the same ports.
  return u.scheme == "http" ? "80" : "443";
}

}  // namespace

netguard::Policy Daemon::killSwitchPolicy(bool armed, std::span<const std::string> tunnel_texts,
                                          bool internet_fallback,
                                          std::span<const std::string> specs) {
  net::AddrPort relay_addr;
  {
    qv::MutexLock lock(mu_);
    relay_addr = relay_.relayAddr;
  }
  netguard::Policy p;
  // Fallback wins over armed: armed with fallback on gives a disabled policy, matching the second
  // test case.
  p.Enabled = armed && !internet_fallback;
  // A disabled policy carries no relay endpoints, and the relay specs are not resolved at all
  // then.
  if (p.Enabled) p.RelayEndpoints = expressibleOnly(relayAllowEndpoints(relay_addr, specs));
  // Tunnel and control endpoints are filled whether or not the policy is enabled.
  p.TunnelEndpoints = expressibleOnly(parseAddrPorts(tunnel_texts));
  p.ControlEndpoints = expressibleOnly(controlAllowEndpoints());
  p.AllowCIDRs = netguard::DefaultAllowCIDRs();
  // The capability may be absent, which leaves TunnelInterface empty.
  if (auto* namer = engine_->Capabilities().InterfaceName) {
    p.TunnelInterface = namer->InterfaceName();
  }
  return p;
}

Error Daemon::applyKillSwitchPolicy(const netguard::Policy& policy) {
  Error err = guard_->Apply(policy);
  if (err.ok()) return {};
  log_->Error("kill switch apply failed \u2014 reporting DISARMED", {log::Err(err)});
  return Wrap(err, "apply kill switch policy");
}

bool Daemon::updateKillSwitch(bool armed, std::span<const std::string> exit_texts) {
  // Checked before taking the lock, so a switch that is not configured never waits on the enforcer
  // or touches it.
  if (!cfg_.KillSwitch) return false;
  // Under the apply lock, so a map application's newer policy (and its status flag) is never
  // overwritten by this one, and nothing is armed again after shutdown cleared the switch.
  qv::MutexLock apply(applyMu_);
  return updateKillSwitchLocked(armed, exit_texts);
}

bool Daemon::updateKillSwitchLocked(bool armed, std::span<const std::string> exit_texts) {
  if (!cfg_.KillSwitch) return false;
  // Once stopping, nothing is applied; the caller gets the flag as the status records it.
  if (stopping_) {
    qv::MutexLock lock(mu_);
    return status_.get().KillSwitch;
  }
  bool fallback = false;
  std::vector<std::string> specs;
  // Order of the texts: those passed in, then each peer's advertised endpoints, then live ones;
  // the tests show later repeats dropped and first positions kept.
  std::vector<std::string> texts(exit_texts.begin(), exit_texts.end());
  {
    qv::MutexLock lock(mu_);
    fallback = exit_.internetFallback;
    specs = relay_.relaySpecs;
    for (const types::Node& peer : lastNetmap_.Peers) {
      texts.insert(texts.end(), peer.Endpoints.begin(), peer.Endpoints.end());
    }
  }
  // Read after mu_ is released; a failed read only loses the live endpoints from this policy.
  std::vector<std::string> live = livePeerEndpoints();
  texts.insert(texts.end(), std::make_move_iterator(live.begin()),
               std::make_move_iterator(live.end()));
  const netguard::Policy p = killSwitchPolicy(armed, texts, fallback, specs);
  // A failed load leaves the previous rule set in force, so the status reports that one.
  const bool now_armed = applyKillSwitchPolicy(p).ok() ? p.Enabled : guard_->Current().Enabled;
  qv::MutexLock lock(mu_);
  // Written only when it differs, so an unchanged flag does not go through edit().
  if (status_.get().KillSwitch != now_armed) status_.edit().KillSwitch = now_armed;
  return now_armed;
}

std::vector<std::string> Daemon::livePeerEndpoints() {
  auto* reporter = engine_->Capabilities().PeerStats;
  // Without the PeerStats capability, no read is made at all.
  if (reporter == nullptr) return {};
  auto stats = reporter->PeerStats();
  if (!stats.ok()) {
    log_->Warn("kill switch: read live peer endpoints failed", {log::Err(stats.error())});
    return {};
  }
  std::vector<std::string> out;
  out.reserve(stats->size());
  for (const auto& [key, stat] : *stats) {
    // Peers with no endpoint yet give no entry.
    if (stat.Endpoint.IsValid()) out.push_back(stat.Endpoint.String());
  }
  return out;
}

std::vector<net::AddrPort> Daemon::controlAllowEndpoints() {
  auto u = parseCoordURL(cfg_.CoordURL);
  // An unparsable URL or an empty host gives no control endpoints.
  if (!u || u->host.empty()) return {};
  const std::string port_text = coordPort(*u);
  auto port = net::ParsePort(port_text);
  // An out-of-range port such as 99999 gives none either.
  if (!port.ok()) return {};
  // An IP literal needs no lookup; a mapped address is unmapped here as well.
  if (auto ip = net::ParseAddr(u->host); ip.ok()) return {net::AddrPort(ip->Unmap(), *port)};
  return resolveRelayHost(net::JoinHostPort(u->host, port_text), u->host, port_text);
}

std::vector<net::AddrPort> Daemon::relayAllowEndpoints(const net::AddrPort& connected,
                                                       std::span<const std::string> specs) {
  std::vector<net::AddrPort> out;
  std::unordered_set<net::AddrPort> seen;
  addEndpoint(out, seen, connected);
  for (const std::string& spec : specs) {
    // Only the address part of the descriptor matters. An address without a port fails
    // SplitHostPort and is skipped.
    const std::string address = relay::ParseDescriptor(spec).address;
    auto hp = net::SplitHostPort(address);
    if (!hp.ok()) continue;
    if (net::ParseAddr(hp->first).ok()) {
      if (auto ep = net::ParseAddrPort(address); ep.ok()) addEndpoint(out, seen, *ep);
      continue;
    }
    // A name resolves through the cache keyed by the full address, so the same relay named twice
    // is looked up once.
    for (const net::AddrPort& ep : resolveRelayHost(address, hp->first, hp->second)) {
      addEndpoint(out, seen, ep);
    }
  }
  return out;
}

std::vector<net::IPAddr> Daemon::exitPhysicalEndpoints(std::span<const std::string> specs) {
  std::vector<net::IPAddr> out;
  std::unordered_set<net::IPAddr> seen;
  auto add = [&](const net::IPAddr& addr) {
    net::IPAddr a = addr.Unmap();
    // Mesh addresses are reached through the tunnel and must never be pinned outside it.
    if (!a.IsGlobalUnicast() || kMeshRange.Contains(a)) return;
    if (seen.insert(a).second) out.push_back(a);
  };
  // An IP literal directly, a host name through the cache under key.
  auto addHost = [&](const std::string& key, const std::string& host, const std::string& port) {
    if (auto ip = net::ParseAddr(host); ip.ok()) {
      add(*ip);
      return;
    }
    for (const net::AddrPort& ep : resolveRelayHost(key, host, port)) add(ep.Addr());
  };

  if (auto u = parseCoordURL(cfg_.CoordURL); u && !u->host.empty()) {
    const std::string port = coordPort(*u);
    addHost(net::JoinHostPort(u->host, port), u->host, port);
  }
  // The front door only counts with a coordinator transport; without one it is never resolved.
  if (!cfg_.CoordTransport.empty()) {
    const std::string dial = coordFrontDoor(cfg_.CoordURL, cfg_.CoordFrontDoor).dial;
    if (auto hp = net::SplitHostPort(dial); hp.ok()) addHost(dial, hp->first, hp->second);
  }
  if (auto hp = net::SplitHostPort(cfg_.STUNAddr); hp.ok()) {
    addHost(cfg_.STUNAddr, hp->first, hp->second);
  }
  net::AddrPort relay_addr;
  {
    qv::MutexLock lock(mu_);
    relay_addr = relay_.relayAddr;
  }
  for (const net::AddrPort& ep : relayAllowEndpoints(relay_addr, specs)) add(ep.Addr());
  // Sorting makes the result independent of which host was added or resolved first.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::daemon
