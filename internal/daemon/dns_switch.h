// Where the mesh name server forwards other names: the system's resolvers while traffic goes
// directly to the internet, the tunnel resolver while an exit carries it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns/server.h"
#include "internal/dns/system_resolver.h"

namespace qv::daemon {

// The name server, the upstreams it had from the system and the mode it forwards in; its
// holder's lock guards all of it (the server and the resolver lock themselves).
struct dnsSwitch {
  std::shared_ptr<dns::Server> dnsServer;
  std::vector<std::string> dnsSystemUpstrms;
  std::shared_ptr<dns::SystemResolver> systemResolver;  // only after a successful takeover
  bool dnsModeKnown = false;
  bool dnsTunnelMode = false;

  // Records the mode; true when it changed (the first call counts as a change).
  bool switchMode(bool tunnel);
};

// A resolver address with its port: "host:port" unchanged, a bare host or IPv4 address with
// ":53", a bare IPv6 address bracketed with ":53".
std::string normalizeResolver(std::string_view s);

}  // namespace qv::daemon
