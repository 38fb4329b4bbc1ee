// The user's exit choices and the committed exit's tracking: whether its default routes are
// configured, since when a handshake and traffic count as fresh, and the data-plane recoveries.
// What map application, the exit commands, the switch loop and the recoveries share under the
// daemon's mu_.
#pragma once

#include <string>

#include "internal/types/key.h"
#include "platform/base/clock.h"

namespace qv::daemon {

struct exitTracking {
  std::string preferredExit;  // a peer's name or mesh-address text; empty: none
  bool internetFallback = false;
  types::Key exitPeerKey;  // the selected exit at the last commit; zero: none
  bool exitRouted = false;
  Time exitHandshakeAfter{};
  Time exitTrafficAfter{};
  Time lastSilentPathRecovery{};
  int dataPlaneFailures = 0;
  bool networkRecoveryInProgress = false;

  // Counts a statistics read: a success resets the count; true on every
  // kDataPlaneFailuresPerRecovery-th failure in a row.
  bool noteDataPlaneHealth(bool ok);
};

}  // namespace qv::daemon
