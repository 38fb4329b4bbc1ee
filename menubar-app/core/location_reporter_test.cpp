#include "menubar-app/core/location_reporter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::app {
namespace {

using Auth = LocationAuthorization;

// A location manager whose status the test sets and whose requests it counts; the test plays
// the system by calling the delegate.
struct ScriptedLocationManager final : LocationManager {
  Auth status = Auth::notDetermined;
  LocationManagerDelegate* delegate = nullptr;
  std::optional<double> accuracy;
  int locationRequests = 0;
  int authorizationRequests = 0;

  void setDelegate(LocationManagerDelegate* d) override { delegate = d; }
  void setDesiredAccuracyMeters(double m) override { accuracy = m; }
  Auth authorizationStatus() const override { return status; }
  void requestLocation() override { ++locationRequests; }
  void requestWhenInUseAuthorization() override { ++authorizationRequests; }

  void changeAuthorization(Auth s) {
    status = s;
    delegate->locationManagerDidChangeAuthorization(*this);
  }
};

struct Reporter {
  ScriptedLocationManager* manager;
  std::vector<Coordinate> reported;
  SystemLocationReporter reporter;

  explicit Reporter(Auth status)
      : manager(new ScriptedLocationManager),
        reporter(std::unique_ptr<LocationManager>(manager),
                 [this](Coordinate c) { reported.push_back(c); }) {
    manager->status = status;
  }
};

TEST(SystemLocationReporter, StartsByTheAuthorisationStatus) {
  struct Case {
    Auth status;
    int locationRequests;
    int authorizationRequests;
  };
  const Case cases[] = {
      {Auth::authorized, 1, 0}, {Auth::notDetermined, 0, 1},       {Auth::restricted, 0, 0},
      {Auth::denied, 0, 0},     {Auth::authorizedWhenInUse, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    Reporter r(c.status);
    EXPECT_EQ(r.manager->delegate, &r.reporter);
    EXPECT_EQ(r.manager->accuracy, 3000.0);
    r.reporter.start();
    EXPECT_EQ(r.manager->locationRequests, c.locationRequests);
    EXPECT_EQ(r.manager->authorizationRequests, c.authorizationRequests);
    EXPECT_TRUE(r.reported.empty());
  }
}

TEST(SystemLocationReporter, ReportsTheLastFixOfEachDelivery) {
  Reporter r(Auth::authorized);
  r.reporter.start();
  ASSERT_EQ(r.manager->locationRequests, 1);
  auto& d = *r.manager->delegate;
  d.didUpdateLocations(*r.manager, {{52.520008, 13.404954}});
  EXPECT_EQ(r.reported, (std::vector<Coordinate>{{52.520008, 13.404954}}));

  // Several at once: only the last; none: nothing; a failure: nothing and no retry.
  d.didUpdateLocations(*r.manager, {{1, 2}, {3, 4}, {-33.868820, 151.209296}});
  d.didUpdateLocations(*r.manager, {});
  d.didFailWithError(*r.manager);
  EXPECT_EQ(r.reported,
            (std::vector<Coordinate>{{52.520008, 13.404954}, {-33.868820, 151.209296}}));
  EXPECT_EQ(r.manager->locationRequests, 1);
}

TEST(SystemLocationReporter, AsksOnceForEachChangeToAuthorised) {
  Reporter r(Auth::notDetermined);
  r.reporter.start();
  EXPECT_EQ(r.manager->authorizationRequests, 1);
  EXPECT_EQ(r.manager->locationRequests, 0);

  for (Auth other :
       {Auth::notDetermined, Auth::denied, Auth::restricted, Auth::authorizedWhenInUse}) {
    r.manager->changeAuthorization(other);
  }
  EXPECT_EQ(r.manager->locationRequests, 0);
  r.manager->changeAuthorization(Auth::authorized);
  EXPECT_EQ(r.manager->locationRequests, 1);
  r.manager->delegate->didUpdateLocations(*r.manager, {{40.7128, -74.006}});
  EXPECT_EQ(r.reported, (std::vector<Coordinate>{{40.7128, -74.006}}));
  EXPECT_EQ(r.manager->authorizationRequests, 1);
}

struct ScriptedAlerts final : AlertPresenter {
  int response = -1;
  std::vector<Alert> shown;
  int run(const Alert& alert) override {
    shown.push_back(alert);
    return response;
  }
};

struct RecordingWorkspace final : Workspace {
  std::vector<std::string> opened;
  bool open(const std::string& url) override {
    opened.push_back(url);
    return false;  // the result is never consulted
  }
};

struct SystemLanguages final : PreferredLanguages {
  std::vector<std::string> tags;
  std::vector<std::string> preferredLanguages() const override { return tags; }
};

const Alert kEnglish{.style = AlertStyle::informational,
                     .message = "Review location privacy",
                     .informativeText =
                         "An exit device changes your public IP address, but it does not change "
                         "this Mac’s system location. If you do not want websites to receive your "
                         "physical location, review Location Services and browser permissions.",
                     .buttons = {"Open Privacy Center", "Got it", "Remind me next time"}};
const Alert kChinese{.style = AlertStyle::informational,
                     .message = "检查定位隐私",
                     .informativeText =
                         "出口设备只会改变公网 IP，不会改变这台 Mac 的系统定位。如果不希望网站获取"
                         "实际位置，请检查“定位服务”和浏览器的定位权限。",
                     .buttons = {"打开隐私中心", "知道了", "下次提醒"}};

TEST(LocationPrivacyReminder, ActsOnTheButtonPressed) {
  struct Case {
    const char* name;
    const char* language;  // stored choice
    std::vector<std::string> system;
    int response;
    const Alert* want;
    bool dismissed;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"open privacy center",
       "english",
       {"zh-CN"},
       0,
       &kEnglish,
       true,
       {LocationPrivacyReminder::kPrivacyCenterURL}},
      {"got it", "system", {"en-US"}, 1, &kEnglish, true, {}},
      {"remind me next time", "english", {}, 2, &kEnglish, false, {}},
      {"closed some other way", "english", {}, -1, &kEnglish, false, {}},
      {"an unknown button", "english", {}, 7, &kEnglish, false, {}},
      {"in Chinese, open privacy center",
       "chinese",
       {"en-US"},
       0,
       &kChinese,
       true,
       {LocationPrivacyReminder::kPrivacyCenterURL}},
      {"in Chinese, got it", "system", {"zh-Hans-CN"}, 1, &kChinese, true, {}},
      {"in Chinese, remind me next time", "chinese", {}, 2, &kChinese, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDefaults defaults;
    defaults.set(Copy::kLanguageKey, std::string(c.language));
    SystemLanguages languages;
    languages.tags = c.system;
    const Copy copy(defaults, languages);
    ScriptedAlerts alerts;
    alerts.response = c.response;
    RecordingWorkspace workspace;

    LocationPrivacyReminder::present(defaults, copy, alerts, workspace);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0], *c.want);
    EXPECT_EQ(alerts.shown[0].informativeText, c.want->informativeText);  // readable when not
    EXPECT_EQ(defaults.get<bool>(LocationPrivacyReminder::kDismissedKey),
              c.dismissed ? std::optional(true) : std::nullopt);
    EXPECT_EQ(workspace.opened, c.opened);

    // The next launch shows it again exactly when it was not dealt with.
    LocationPrivacyReminder::present(defaults, copy, alerts, workspace);
    EXPECT_EQ(alerts.shown.size(), c.dismissed ? 1u : 2u);
  }
}

TEST(LocationPrivacyReminder, ShowsNothingOnceDealtWith) {
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored);
    MemoryDefaults defaults;
    defaults.set(LocationPrivacyReminder::kDismissedKey, stored);
    SystemLanguages languages;
    const Copy copy(defaults, languages);
    ScriptedAlerts alerts;
    alerts.response = 0;
    RecordingWorkspace workspace;
    LocationPrivacyReminder::present(defaults, copy, alerts, workspace);
    EXPECT_EQ(alerts.shown.size(), stored ? 0u : 1u);
    EXPECT_EQ(workspace.opened.size(), stored ? 0u : 1u);
    EXPECT_EQ(defaults.get<bool>(LocationPrivacyReminder::kDismissedKey), true);
  }
}

TEST(LocationPrivacyReminder, OpensTheTwoAddresses) {
  RecordingWorkspace workspace;
  LocationPrivacyReminder::openPrivacyCenter(workspace);
  LocationPrivacyReminder::openSettings(workspace);
  EXPECT_EQ(
      workspace.opened,
      (std::vector<std::string>{
          "https://quorvalen.example/privacy",
          "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices"}));
}

}  // namespace
}  // namespace qv::app
