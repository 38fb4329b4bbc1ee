// TCP connections and listeners.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "platform/net/listener.h"

namespace qv::net {

// Connects to "host:port" or "[v6]:port". Resolution and connecting are both bounded by ctx;
// the host's addresses are tried in turn and the last failure is returned. Errors read
// "dial tcp <hostport>: connect: connection refused" and keep the errno.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view hostport);
Result<std::unique_ptr<Conn>> DialTCPAddr(const Context& ctx, const AddrPort& addr);

// Listens on "ip:port" (port 0 picks a free one). An empty host (":8080") listens on every
// address, IPv4 and IPv6; "localhost" means 127.0.0.1.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);

// The bound address of a listener made by ListenTCP (the zero value for other listeners).
AddrPort TCPListenerAddr(const Listener& l);

}  // namespace qv::net
