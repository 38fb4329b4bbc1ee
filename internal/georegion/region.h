// Coarse region names from a latitude and longitude, sent to the coordination server so it can
// see roughly where a node is without its position.
#pragma once

#include <string>

namespace qv::georegion {

// One of "oceania", "south-america", "north-america-west", "north-america-east", "europe-west",
// "europe-east", "africa", "middle-east", "asia-south", "asia-southeast", "asia-east"; "" for a
// value that is not a number, infinite, or outside -90..90 / -180..180 (the bounds are valid).
// The table is coarse by design: Moscow falls in "middle-east" and Berlin in "europe-west".
std::string FromCoordinates(double lat, double lon);

}  // namespace qv::georegion
