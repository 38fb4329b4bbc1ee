// The system's location service as the app sees it: an authorisation status, single fixes and
// a delegate that hears about both.
#pragma once

#include <vector>

namespace qv::app {

struct Coordinate {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const Coordinate&) const = default;
};

// The system's status values.
enum class LocationAuthorization {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,  // always, the same value as the older "authorised"
  authorizedWhenInUse = 4,
};

class LocationManager;

class LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;
  virtual void locationManagerDidChangeAuthorization(LocationManager& manager) = 0;
  virtual void didUpdateLocations(LocationManager& manager,
                                  const std::vector<Coordinate>& locations) = 0;
  virtual void didFailWithError(LocationManager& manager) = 0;
};

class LocationManager {
 public:
  virtual ~LocationManager() = default;
  // The delegate is not owned; callbacks come on the main executor.
  virtual void setDelegate(LocationManagerDelegate* delegate) = 0;
  virtual void setDesiredAccuracyMeters(double meters) = 0;
  virtual LocationAuthorization authorizationStatus() const = 0;
  // One fix, delivered through the delegate.
  virtual void requestLocation() = 0;
  virtual void requestWhenInUseAuthorization() = 0;
};

}  // namespace qv::app
