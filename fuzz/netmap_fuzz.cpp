// The network map and the poll and registration answers that carry it, as the control client
// reads them from the coordination server.
#include "fuzz/json_round_trip.h"
#include "internal/types/records.h"
#include "internal/types/records_json.h"

QV_FUZZ_TARGET(netmap) {
  namespace types = qv::types;
  const std::string_view text = qv::fuzz::Text(input);
  qv::fuzz::CheckJsonRoundTrip<types::PollResponse>(text, "a poll response");
  qv::fuzz::CheckJsonRoundTrip<types::Netmap>(text, "a network map");
  qv::fuzz::CheckJsonRoundTrip<types::RegisterResponse>(text, "a registration response");
  qv::fuzz::CheckJsonRoundTrip<types::CoordKeyResponse>(text, "a coordinator key response");
  qv::fuzz::CheckJsonRoundTrip<types::ErrorResponse>(text, "an error response");
}
