#include "menubar-app/qt/geo_location_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "menubar-app/core/location_reporter.h"
#include "menubar-app/qt/qt_testing.h"

namespace qv::app::qt {
namespace {

// A position source that answers each request with what the test put in it.
class ScriptedSource final : public QGeoPositionInfoSource {
 public:
  explicit ScriptedSource(QObject* parent) : QGeoPositionInfoSource(parent) {}
  std::optional<QGeoCoordinate> fix;
  Error refusal = NoError;
  int requests = 0;

  QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
  PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
  int minimumUpdateInterval() const override { return 0; }
  Error error() const override { return refusal; }
  void startUpdates() override {}
  void stopUpdates() override {}
  void requestUpdate(int) override {
    ++requests;
    if (refusal != NoError)
      emit errorOccurred(refusal);
    else if (fix)
      emit positionUpdated(QGeoPositionInfo(*fix, QDateTime::currentDateTimeUtc()));
  }
};

struct Case {
  const char* name;
  bool hasSource;
  QGeoPositionInfoSource::Error refusal;
  std::vector<Coordinate> reported;
  LocationAuthorization after;
};

TEST(GeoLocationManagerTest, ReportsOnlyWhatAnAvailableAndWillingSourceGives) {
  testing::ensureApplication();
  const Case cases[] = {
      {"no source", false, QGeoPositionInfoSource::NoError, {}, LocationAuthorization::denied},
      {"a fix",
       true,
       QGeoPositionInfoSource::NoError,
       {{35.68, 139.69}},
       LocationAuthorization::authorized},
      {"access refused",
       true,
       QGeoPositionInfoSource::AccessError,
       {},
       LocationAuthorization::denied},
      {"no fix", true, QGeoPositionInfoSource::ClosedError, {}, LocationAuthorization::authorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource* source = nullptr;
    auto manager =
        std::make_unique<GeoLocationManager>([&](QObject* parent) -> QGeoPositionInfoSource* {
          if (!c.hasSource) return nullptr;
          source = new ScriptedSource(parent);
          source->fix = QGeoCoordinate(35.68, 139.69);
          source->refusal = c.refusal;
          return source;
        });
    GeoLocationManager* raw = manager.get();
    std::vector<Coordinate> reported;
    SystemLocationReporter reporter(std::move(manager),
                                    [&](Coordinate x) { reported.push_back(x); });
    reporter.start();
    QCoreApplication::processEvents();
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(raw->authorizationStatus(), c.after);
    if (source) {
      EXPECT_EQ(source->requests, 1);
    }
  }
}

}  // namespace
}  // namespace qv::app::qt
