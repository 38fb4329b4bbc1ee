#include "internal/georegion/region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qv::georegion {
namespace {

struct Case {
  double lat, lon;
  const char* want;
};

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(FromCoordinates(c.lat, c.lon), c.want) << "(" << c.lat << ", " << c.lon << ")";
  }
}

TEST(GeoregionTest, Cities) {
  Check({
      {-33.9, 151.2, "oceania"},             // Sydney
      {-23.5, -46.6, "south-america"},       // São Paulo
      {37.8, -122.4, "north-america-west"},  // San Francisco
      {40.7, -74.0, "north-america-east"},   // New York
      {51.5, -0.1, "europe-west"},           // London
      {52.5, 13.4, "europe-west"},           // Berlin
      {55.8, 37.6, "middle-east"},           // Moscow
      {30.0, 31.2, "africa"},                // Cairo
      {25.2, 55.3, "middle-east"},           // Dubai
      {28.6, 77.2, "asia-south"},            // Delhi
      {1.3, 103.8, "asia-southeast"},        // Singapore
      {35.7, 139.7, "asia-east"},            // Tokyo
  });
}

TEST(GeoregionTest, RowBoundaries) {
  Check({
      // Row 1: lat < -10 and lon >= 110; just outside it row 10 or 11 takes the point.
      {-10.0001, 110, "oceania"},
      {-10, 110, "asia-southeast"},
      {-30, 109.9999, "asia-southeast"},
      {-10.0001, 125, "oceania"},
      {-10, 125, "asia-east"},
      // Row 2: lon < -30 and lat < 15; at lat 15 row 3 or 4 takes over.
      {14.9999, -30.0001, "south-america"},
      {15, -100, "north-america-west"},
      {15, -99.9999, "north-america-east"},
      {14.9999, -30, "africa"},
      // Rows 3 and 4 meet at lon -100 (inclusive on the west side) and end at -30.
      {50, -100, "north-america-west"},
      {50, -30.0001, "north-america-east"},
      {50, -30, "europe-west"},
      // Rows 5 and 6: lat 35 and up, split at lon 15 and 30.
      {35, 14.9999, "europe-west"},
      {35, 15, "europe-east"},
      {35, 29.9999, "europe-east"},
      {34.9999, 14.9999, "africa"},
      // Row 7 ends at lon 55; row 8 needs lat >= 10 and lon < 75.
      {34.9999, 54.9999, "africa"},
      {34.9999, 55, "middle-east"},
      {9.9999, 55, "asia-south"},
      {10, 74.9999, "middle-east"},
      {10, 75, "asia-south"},
      // Row 9 ends at lon 100; row 10 needs lat < 25 and lon < 125.
      {40, 99.9999, "asia-south"},
      {24.9999, 100, "asia-southeast"},
      {25, 100, "asia-east"},
      {24.9999, 125, "asia-east"},
  });
}

TEST(GeoregionTest, BoundsAreInclusiveAndOutsideIsEmpty) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {90, 180, "asia-east"},
      {-90, -180, "south-america"},
      {-90, 180, "oceania"},
      {90, -180, "north-america-west"},
      {90.5, 0, ""},
      {-90.0001, 0, ""},
      {0, 180.0001, ""},
      {0, -180.5, ""},
      {nan, 0, ""},
      {0, nan, ""},
      {inf, 0, ""},
      {0, -inf, ""},
  });
}

}  // namespace
}  // namespace qv::georegion
