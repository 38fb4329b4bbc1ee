#include "menubar-app/core/mesh_status.h"

namespace qv::app {

LocalConnectionPhase localConnectionPhase(const std::optional<MeshStatus>& status, bool reachable,
                                          bool locallyEnrolled) {
  // After a failed poll the store keeps the last status, but the daemon is not answering.
  if (!reachable) return LocalConnectionPhase::disconnected;
  if (status && status->enrollmentRequired) return LocalConnectionPhase::enrollment;
  if (!status) {
    return locallyEnrolled ? LocalConnectionPhase::connecting : LocalConnectionPhase::enrollment;
  }
  return status->state == "Running" ? LocalConnectionPhase::connected
                                    : LocalConnectionPhase::connecting;
}

bool shouldShowEnrollment(const std::optional<MeshStatus>& status, bool locallyEnrolled) {
  if (!status) return !locallyEnrolled;
  return status->enrollmentRequired;
}

}  // namespace qv::app
