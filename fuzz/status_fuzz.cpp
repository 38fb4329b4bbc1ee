// The daemon's status as the command-line client reads it from the local API.
#include "fuzz/json_round_trip.h"
#include "internal/daemon/status/status.h"
#include "internal/daemon/status/status_json.h"

QV_FUZZ_TARGET(status) {
  qv::fuzz::CheckJsonRoundTrip<qv::daemon::Status>(qv::fuzz::Text(input), "a status");
}
