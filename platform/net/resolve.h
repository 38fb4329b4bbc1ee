// Host name resolution bounded by a Context.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::net {

// Addresses of host: a literal IP as itself, "localhost" (and names under ".localhost") as
// 127.0.0.1 and ::1 without asking the resolver, any other name through the system resolver
// on a helper thread, so the call returns when ctx ends even while the resolver is stuck.
Result<std::vector<IPAddr>> LookupHost(const Context& ctx, std::string_view host);

// The addresses of "host:port" (IPv6 literals in brackets), each with the port.
Result<std::vector<AddrPort>> LookupHostPort(const Context& ctx, std::string_view host_port);

// The blocking lookup that LookupHost runs on its helper thread (getaddrinfo by default).
using BlockingLookup = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;
// Replaces it process-wide; an empty function restores getaddrinfo. For tests, which must not
// send queries to a real resolver.
void SetBlockingLookupForTesting(BlockingLookup fn);

}  // namespace qv::net
