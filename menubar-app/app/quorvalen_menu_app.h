// The menu-bar app: one daemon client and one updater for the life of the process, the panel
// over them in the tray (or a window), and the privacy reminder after launch.
#pragma once

#include <filesystem>
#include <memory>

#include "menubar-app/app/app_delegate.h"
#include "menubar-app/core/bundle.h"
#include "menubar-app/core/env.h"
#include "menubar-app/core/env_preferred_languages.h"
#include "menubar-app/core/panel_host.h"
#include "menubar-app/core/platform_http_client.h"
#include "menubar-app/core/store.h"
#include "menubar-app/core/update_store.h"
#include "menubar-app/qt/alert_presenter.h"
#include "menubar-app/qt/desktop_services.h"
#include "menubar-app/qt/qt_executor.h"
#include "menubar-app/qt/renderer.h"
#include "menubar-app/qt/settings_defaults.h"
#include "menubar-app/qt/status_item.h"

namespace qv::app {

class QuorvalenMenuApp {
 public:
  // What the process runs: names the application (its settings file follows the names), keeps
  // it running with the panel closed, makes the app for bundle and schedules the end of
  // launching on the loop's first turn. Called inside a QApplication, before its loop runs.
  static std::unique_ptr<QuorvalenMenuApp> launch(const std::filesystem::path& bundle);
  // The bundle around the running program (.../X.app/Contents/MacOS/X gives .../X.app).
  static std::filesystem::path runningBundle();

  // Made inside a QApplication; bundle is the app's bundle folder.
  explicit QuorvalenMenuApp(const std::filesystem::path& bundle);
  ~QuorvalenMenuApp();
  QuorvalenMenuApp(const QuorvalenMenuApp&) = delete;
  QuorvalenMenuApp& operator=(const QuorvalenMenuApp&) = delete;

  // The application finished launching (its loop runs).
  void didFinishLaunching();

  const PanelHost& panel() const { return *panel_; }
  qt::Renderer& renderer() { return renderer_; }
  qt::StatusItem& statusItem() { return *item_; }

 private:
  // Declared in the order they are needed; each outlives what is declared after it.
  qt::QtExecutor executor_;
  qt::SettingsDefaults defaults_;
  EnvPreferredLanguages languages_;
  qt::DesktopWorkspace workspace_;
  qt::MessageBoxAlerts alerts_;
  qt::Syslog log_;
  PlatformHttpClient http_;
  std::unique_ptr<Bundle> bundle_;
  AppEnv env_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<UpdateStore> updater_;
  std::unique_ptr<PanelHost> panel_;
  qt::Renderer renderer_;
  std::unique_ptr<qt::StatusItem> item_;
  AppDelegate delegate_;
};

}  // namespace qv::app
