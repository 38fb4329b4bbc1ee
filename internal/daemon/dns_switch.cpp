/*
 * Chooses where the mesh name server forwards names it does not answer: to the tunnel resolver
 * when an exit is ready and TunnelDNS is set, otherwise to the upstreams saved from the system.
 * The switch state lives in dns_ under mu_; updateDNSUpstreams copies what it needs under the
 * lock, then calls the server and resolver outside it, flushing the system cache on the first
 * application and on each change of mode.
 */
#include "internal/daemon/dns_switch.h"

#include "internal/daemon/daemon.h"
#include "platform/base/mutex.h"
#include "platform/net/ip.h"

namespace qv::daemon {

// A text SplitHostPort accepts already has its port; otherwise any colon marks a bare IPv6
// address, so "2001:db8::53" becomes "[2001:db8::53]:53".
std::string normalizeResolver(std::string_view s) {
  if (net::SplitHostPort(s).ok()) return std::string(s);
  if (s.find(':') == std::string_view::npos) return std::string(s) + ":53";
  return "[" + std::string(s) + "]:53";
}

bool dnsSwitch::switchMode(bool tunnel) {
  const bool switched = !dnsModeKnown || tunnel != dnsTunnelMode;
  dnsModeKnown = true;
  dnsTunnelMode = tunnel;
  return switched;
}

void Daemon::updateDNSUpstreams(bool exit_ready) {
  std::shared_ptr<dns::Server> server;
  std::vector<std::string> system;
  std::shared_ptr<dns::SystemResolver> resolver;
  bool tunnel = false;
  bool switched = false;
  {
    qv::MutexLock lock(mu_);
    tunnel = exit_ready && !cfg_.TunnelDNS.empty();
    switched = dns_.switchMode(tunnel);
    server = dns_.dnsServer;
    system = dns_.dnsSystemUpstrms;
    resolver = dns_.systemResolver;
  }
  // Without a server nothing is set, though the mode was still recorded above.
  if (!server) return;
  if (tunnel) {
    server->SetUpstreams({normalizeResolver(cfg_.TunnelDNS)});
  } else {
    server->SetUpstreams(std::move(system));
  }
  // A cache filled through the other resolvers would keep answering past the switch.
  if (switched && resolver) {
    if (Error err = resolver->FlushCache(); !err.ok()) {
      log_->Warn("DNS cache flush after upstream switch failed", {log::Err(err)});
    }
  }
}

std::string Daemon::effectiveDNS(bool exit_ready) const {
  bool have_server = false;
  {
    qv::MutexLock lock(mu_);
    have_server = dns_.dnsServer != nullptr;
  }
  if (exit_ready && !cfg_.TunnelDNS.empty() && have_server) return cfg_.TunnelDNS;
  return "system";
}

}  // namespace qv::daemon
