// The WireGuard listen port a device uses when none is configured: stable for as long as the
// node key stays, and spread over a range that avoids the well-known and ephemeral ports.
#pragma once

#include <cstdint>

#include "internal/types/key.h"

namespace qv::daemon {

// kListenPortBase plus the first four bytes, big-endian, of SHA-256(kListenPortLabel, key)
// modulo kListenPortSpan.
uint16_t deviceListenPort(const types::Key& public_key);

}  // namespace qv::daemon
