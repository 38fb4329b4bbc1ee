// Refreshing the direct-path probes after every applied map.
#include "internal/daemon/daemon.h"

namespace qv::daemon {

// Probing is not part of this daemon yet: nothing is probed and every peer keeps the path type
// recorded for it.
void Daemon::refreshPaths(const std::vector<types::Node>& /*peers*/) {}

}  // namespace qv::daemon
