// Learning the host's server-reflexive (public) endpoint from a STUN server: on a socket the
// caller owns, on a given local port, or on a fresh socket.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"
#include "platform/net/udp.h"

namespace qv::magicsock {

// How long one exchange waits for its answer when the context gives no earlier deadline.
inline constexpr Duration kSTUNTimeout = std::chrono::seconds(3);
// Receive buffer for STUN replies.
inline constexpr size_t kSTUNReadBuffer = 1280;

// The reflexive endpoint of conn, whose only reader this call is until it returns. Datagrams
// that are not the answer (other traffic, stale transactions, truncated replies) are skipped.
// Waits until now + 3 s or the context's earlier deadline, and ends at once when the context is
// cancelled; the socket's read deadline is cleared again on every return.
Result<net::AddrPort> STUNConn(const Context& ctx, net::UDPConn& conn, std::string_view server);

// The reflexive endpoint of the local port on every IPv4 address. Port 0 is refused before any
// socket is opened.
Result<net::AddrPort> DiscoverReflexiveFromPort(const Context& ctx, uint16_t port,
                                                std::string_view server);

// The reflexive endpoint of a fresh socket on an ephemeral port connected to the server: one
// datagram is read and decides. Bounded by the context's deadline, else by 3 s.
Result<net::AddrPort> DiscoverReflexive(const Context& ctx, std::string_view server);

// "magicsock: stable listen port is required"
Error ErrStableListenPortRequired();

// The address "host:port" resolves to for UDP: its first IPv4 address, else its first address.
Result<net::AddrPort> resolveUDPAddr(const Context& ctx, std::string_view host_port);

}  // namespace qv::magicsock
