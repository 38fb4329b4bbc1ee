// Probing a peer's candidate endpoints with disco pings.
#pragma once

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace qv::magicsock {

class PeerPath;

// Succeeds when target answers a ping from a fresh ephemeral socket with its pong before now +
// timeout (or the context's earlier deadline); other datagrams are skipped. Ends at once when the
// context is cancelled. The read error (the deadline included) is returned as it is.
Error Probe(const Context& ctx, const net::AddrPort& target, Duration timeout);

// Probes a copy of the path's candidates in their order, each with the timeout, and returns the
// first that answers after offering it to ConfirmDirect (the candidates may have changed since
// the copy, so its answer does not matter here).
Result<net::AddrPort> ProbeAll(const Context& ctx, PeerPath& path, Duration timeout);

// "magicsock: no direct path confirmed"
Error ErrNoDirectPath();

}  // namespace qv::magicsock
