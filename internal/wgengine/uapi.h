// The two texts exchanged with the in-process WireGuard device: the configuration written to
// its set operation and the statistics read back from its get operation. Both may hold secrets
// (private and preshared keys), so neither is ever logged or put into an error.
#pragma once

#include <string>
#include <string_view>

#include "internal/wgengine/engine.h"

namespace qv::wgengine {

// The replace form: every peer of cfg replaces whatever the device held.
std::string UAPIConfig(const Config& cfg);

// The incremental form for next against prev, the configuration applied before it: peers of prev
// missing from next are removed, every peer of next is written in full.
std::string UAPIConfigUpdate(const Config& prev, const Config& next);

// Per-peer statistics of the get operation's answer. Never fails: malformed values keep the
// field's previous value, blocks without a 32-byte key are dropped, and everything before the
// first public_key line is ignored.
PeerStatMap parseUAPIPeerStats(std::string_view text);

}  // namespace qv::wgengine
