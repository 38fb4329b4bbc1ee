#include "menubar-app/qt/geo_location_manager.h"

namespace qv::app::qt {

GeoLocationManager::GeoLocationManager(SourceFactory factory) {
  if (!factory)
    factory = [](QObject* parent) { return QGeoPositionInfoSource::createDefaultSource(parent); };
  source_ = factory(&context_);
  if (!source_) return;
  status_ = LocationAuthorization::authorized;
  QObject::connect(source_, &QGeoPositionInfoSource::positionUpdated, &context_,
                   [this](const QGeoPositionInfo& info) {
                     if (!delegate_ || !info.isValid()) return;
                     const QGeoCoordinate c = info.coordinate();
                     delegate_->didUpdateLocations(*this, {{c.latitude(), c.longitude()}});
                   });
  QObject::connect(
      source_, &QGeoPositionInfoSource::errorOccurred, &context_,
      [this](QGeoPositionInfoSource::Error e) {
        if (e == QGeoPositionInfoSource::AccessError && status_ != LocationAuthorization::denied) {
          status_ = LocationAuthorization::denied;
          if (delegate_) delegate_->locationManagerDidChangeAuthorization(*this);
          return;
        }
        if (delegate_) delegate_->didFailWithError(*this);
      });
}

GeoLocationManager::~GeoLocationManager() {
  // The source is a child of context_; its signals must not reach a half-destroyed manager.
  if (source_) QObject::disconnect(source_, nullptr, &context_, nullptr);
}

void GeoLocationManager::setDesiredAccuracyMeters(double meters) {
  if (!source_) return;
  // Coarse is enough: a network-based fix, not satellites.
  source_->setPreferredPositioningMethods(
      meters >= 1000 ? QGeoPositionInfoSource::NonSatellitePositioningMethods
                     : QGeoPositionInfoSource::AllPositioningMethods);
}

void GeoLocationManager::requestLocation() {
  if (!source_ || status_ == LocationAuthorization::denied) return;
  source_->requestUpdate(kFixTimeoutMs);
}

}  // namespace qv::app::qt
