#include "internal/georegion/region.h"

#include <cmath>

namespace qv::georegion {

std::string FromCoordinates(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return "";
  if (lat < -90 || lat > 90 || lon < -180 || lon > 180) return "";
  // The first matching row decides.
  if (lat < -10 && lon >= 110) return "oceania";
  if (lon < -30 && lat < 15) return "south-america";
  if (lon <= -100) return "north-america-west";
  if (lon < -30) return "north-america-east";
  if (lon < 15 && lat >= 35) return "europe-west";
  if (lon < 30 && lat >= 35) return "europe-east";
  if (lon < 55 && lat < 35) return "africa";
  if (lon < 75 && lat >= 10) return "middle-east";
  if (lon < 100) return "asia-south";
  if (lon < 125 && lat < 25) return "asia-southeast";
  return "asia-east";
}

}  // namespace qv::georegion
