// Single location fixes from the system, handed to the daemon client; and the reminder that an
// exit changes the public address but not the location the system gives to websites.
#pragma once

#include <functional>
#include <memory>

#include "menubar-app/core/copy.h"
#include "menubar-app/core/defaults.h"
#include "menubar-app/core/location_manager.h"
#include "menubar-app/core/platform_seams.h"

namespace qv::app {

class SystemLocationReporter final : public LocationManagerDelegate {
 public:
  // The framework's three-kilometre accuracy: a region is all the daemon reports.
  static constexpr double kDesiredAccuracyMeters = 3000;
  using Report = std::function<void(Coordinate)>;

  // Takes the manager, becomes its delegate and asks for three-kilometre accuracy.
  SystemLocationReporter(std::unique_ptr<LocationManager> manager, Report report);
  ~SystemLocationReporter() override;

  // By the current authorisation: authorised asks for one fix, not determined asks for
  // when-in-use authorisation, anything else does nothing.
  void start();

  void locationManagerDidChangeAuthorization(LocationManager& manager) override;
  void didUpdateLocations(LocationManager& manager,
                          const std::vector<Coordinate>& locations) override;
  void didFailWithError(LocationManager& manager) override;

 private:
  std::unique_ptr<LocationManager> manager_;
  Report report_;
};

namespace LocationPrivacyReminder {

inline constexpr const char* kDismissedKey = "locationPrivacyReminder.0.1.22";
// The maker's privacy page; a placeholder on a reserved domain until the real page is named.
inline constexpr const char* kPrivacyCenterURL = "https://quorvalen.example/privacy";
// The Location Services pane of the system settings.
inline constexpr const char* kLocationSettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices";

void openPrivacyCenter(Workspace& workspace);
void openSettings(Workspace& workspace);
// The launch reminder: shown until the user opens the privacy center or says "Got it".
void present(Defaults& defaults, const Copy& copy, AlertPresenter& alerts, Workspace& workspace);

}  // namespace LocationPrivacyReminder

}  // namespace qv::app
