// Where the mesh name server forwards other names: the system's resolvers while traffic goes
// directly to the internet, the tunnel resolver while an exit carries it.
#pragma once

#include <string>
#include <string_view>

namespace qv::daemon {

// A resolver address with its port: "host:port" unchanged, a bare host or IPv4 address with
// ":53", a bare IPv6 address bracketed with ":53".
std::string normalizeResolver(std::string_view s);

}  // namespace qv::daemon
