// When a handshake with a peer still proves that its tunnel works.
#pragma once

#include "internal/wgengine/engine.h"
#include "platform/base/clock.h"

namespace qv::daemon {

// A completed handshake at most kHandshakeFresh old and, with a threshold set, later than the
// threshold less kHandshakeSlack.
bool handshakeIsFresh(const wgengine::PeerStat& stat, Time now, Time after);
// The same for a peer whose latest handshake was at latest (the zero time: never).
bool handshakeIsFresh(Time latest, Time now, Time after);

}  // namespace qv::daemon
