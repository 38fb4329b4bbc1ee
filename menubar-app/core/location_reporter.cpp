#include "menubar-app/core/location_reporter.h"

#include <utility>

namespace qv::app {

SystemLocationReporter::SystemLocationReporter(std::unique_ptr<LocationManager> manager,
                                               Report report)
    : manager_(std::move(manager)), report_(std::move(report)) {
  manager_->setDelegate(this);
  manager_->setDesiredAccuracyMeters(kDesiredAccuracyMeters);
}

SystemLocationReporter::~SystemLocationReporter() { manager_->setDelegate(nullptr); }

void SystemLocationReporter::start() {
  switch (manager_->authorizationStatus()) {
    case LocationAuthorization::authorized:
      manager_->requestLocation();
      break;
    case LocationAuthorization::notDetermined:
      manager_->requestWhenInUseAuthorization();
      break;
    case LocationAuthorization::restricted:
    case LocationAuthorization::denied:
    case LocationAuthorization::authorizedWhenInUse:
      break;
  }
}

void SystemLocationReporter::locationManagerDidChangeAuthorization(LocationManager& manager) {
  // Granting access later, in the prompt or in the settings, sends one more fix.
  if (manager.authorizationStatus() == LocationAuthorization::authorized) {
    manager.requestLocation();
  }
}

void SystemLocationReporter::didUpdateLocations(LocationManager&,
                                                const std::vector<Coordinate>& locations) {
  if (locations.empty()) return;
  report_(locations.back());
}

// A failed fix is dropped: the next change to authorised, or the next launch, tries again.
void SystemLocationReporter::didFailWithError(LocationManager&) {}

namespace LocationPrivacyReminder {

void openPrivacyCenter(Workspace& workspace) { (void)workspace.open(kPrivacyCenterURL); }

void openSettings(Workspace& workspace) { (void)workspace.open(kLocationSettingsURL); }

void present(Defaults& defaults, const Copy& copy, AlertPresenter& alerts, Workspace& workspace) {
  if (defaults.get<bool>(kDismissedKey).value_or(false)) return;
  Alert alert;
  alert.style = AlertStyle::informational;
  alert.message = copy.text("Review location privacy", "检查定位隐私");
  alert.informativeText = copy.text(
      "An exit device changes your public IP address, but it does not change this Mac\u2019s "
      "system location. If you do not want websites to receive your physical location, review "
      "Location Services and browser permissions.",
      "出口设备只会改变公网 IP，不会改变这台 Mac 的系统定位。如果不希望网站获取实际位置，请检查"
      "\u201c定位服务\u201d和浏览器的定位权限。");
  alert.buttons = {copy.text("Open Privacy Center", "打开隐私中心"), copy.text("Got it", "知道了"),
                   copy.text("Remind me next time", "下次提醒")};
  switch (alerts.run(alert)) {
    case 0:
      defaults.set(kDismissedKey, true);
      openPrivacyCenter(workspace);
      break;
    case 1:
      defaults.set(kDismissedKey, true);
      break;
    default:
      // "Remind me next time", and any other ending: shown again at the next launch.
      break;
  }
}

}  // namespace LocationPrivacyReminder

}  // namespace qv::app
