// Keeping the router's UDP port mapping of the WireGuard port alive: when to ask again.
#pragma once

#include "internal/magicsock/portmap.h"
#include "platform/base/clock.h"

namespace qv::daemon {

// The wait before the next refresh: half the stored mapping's granted lifetime, so a short lease
// is renewed before the gateway drops it, never more than kPortMapRefresh and never less than
// kPortMapMinRefresh; kPortMapRefresh when no mapping is stored.
Duration portMappingRefreshDelay(const magicsock::PortMapping& stored);

}  // namespace qv::daemon
