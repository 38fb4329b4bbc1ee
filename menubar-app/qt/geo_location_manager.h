// The location service through Qt Positioning (GeoClue 2 on a Linux desktop). The desktop grants
// or refuses the app as a whole, which is the system's "authorised" status while a source
// exists. Where none exists the app counts as not authorised, so nothing is ever reported;
// GeoClue's own agent is what asks the user, and a source that refuses access turns the status
// to denied.
#pragma once

#include <QGeoPositionInfoSource>
#include <QObject>
#include <QPointer>
#include <functional>

#include "menubar-app/core/location_manager.h"

namespace qv::app::qt {

class GeoLocationManager final : public LocationManager {
 public:
  // Makes the source, or null when none is available.
  using SourceFactory = std::function<QGeoPositionInfoSource*(QObject* parent)>;
  // How long one fix may take before it counts as failed.
  static constexpr int kFixTimeoutMs = 30'000;

  explicit GeoLocationManager(SourceFactory factory = {});
  ~GeoLocationManager() override;

  void setDelegate(LocationManagerDelegate* delegate) override { delegate_ = delegate; }
  void setDesiredAccuracyMeters(double meters) override;
  LocationAuthorization authorizationStatus() const override { return status_; }
  void requestLocation() override;
  // Nothing to ask beforehand: the desktop's agent asks when the first fix is requested.
  void requestWhenInUseAuthorization() override {}

 private:
  QObject context_;
  QPointer<QGeoPositionInfoSource> source_;
  LocationManagerDelegate* delegate_ = nullptr;
  LocationAuthorization status_ = LocationAuthorization::denied;
};

}  // namespace qv::app::qt
