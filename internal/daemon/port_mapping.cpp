#include "internal/daemon/port_mapping.h"

#include <algorithm>

#include "internal/daemon/timing.h"

namespace qv::daemon {

Duration portMappingRefreshDelay(const magicsock::PortMapping& stored) {
  if (!stored.External.IsValid()) return kPortMapRefresh;
  return std::clamp<Duration>(stored.Lifetime / 2, kPortMapMinRefresh, kPortMapRefresh);
}

}  // namespace qv::daemon
