// A pair of connected in-memory streams for tests and in-process plumbing.
#pragma once

#include <memory>
#include <utility>

#include "platform/net/conn.h"

namespace qv::net {

// Returns two connected ends. Writes are synchronous and unbuffered: Write returns once the
// peer's Reads have taken all of the data (one Read returns bytes of one Write at most).
// Closing an end makes the peer's Reads return Error::Eof() and its Writes fail with EPIPE;
// the closed end's own operations return Error::Closed(). CloseWrite ends one direction only.
// Both ends' addresses read "pipe".
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe();

}  // namespace qv::net
