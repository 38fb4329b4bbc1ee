#include "menubar-app/app/quorvalen_menu_app.h"

#include <QApplication>

#include "menubar-app/app/product_info.h"
#include "menubar-app/core/admin_script.h"
#include "menubar-app/core/copy.h"
#include "menubar-app/core/location_reporter.h"
#include "menubar-app/core/pkexec_executor.h"
#include "menubar-app/qt/geo_location_manager.h"

namespace qv::app {
namespace {

// A bundle whose information list could not be read: no values.
class EmptyBundle final : public Bundle {
 public:
  explicit EmptyBundle(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path bundlePath() const override { return path_; }
  std::optional<std::string> infoString(const std::string&) const override { return std::nullopt; }

 private:
  std::filesystem::path path_;
};

std::unique_ptr<Bundle> openBundle(const std::filesystem::path& path, SystemLog& log) {
  auto b = FolderBundle::open(path);
  if (b.ok()) return std::make_unique<FolderBundle>(std::move(*b));
  log.log("the app's information list is unreadable: " + b.error().message());
  return std::make_unique<EmptyBundle>(path);
}

}  // namespace

std::unique_ptr<QuorvalenMenuApp> QuorvalenMenuApp::launch(const std::filesystem::path& bundle) {
  QApplication::setOrganizationName(QStringLiteral("Quorvalen"));
  QApplication::setApplicationName(QStringLiteral("QuorvalenMenuApp"));
  // The panel closing is not the app quitting; only Quit (or a finished uninstall) ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  auto app = std::make_unique<QuorvalenMenuApp>(bundle);
  // The executor drops it should the app go first.
  app->executor_.post([a = app.get()] { a->didFinishLaunching(); });
  return app;
}

std::filesystem::path QuorvalenMenuApp::runningBundle() {
  return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
      .parent_path()
      .parent_path();
}

QuorvalenMenuApp::QuorvalenMenuApp(const std::filesystem::path& bundle)
    : http_(executor_),
      bundle_(openBundle(bundle, log_)),
      env_{executor_,
           defaults_,
           languages_,
           workspace_,
           alerts_,
           http_,
           [] { return std::make_unique<qt::GeoLocationManager>(); }},
      store_(Store::create(env_)),
      updater_(std::make_shared<UpdateStore>(
          UpdateStoreEnv{executor_, defaults_, *bundle_, workspace_, alerts_, languages_, log_})) {
  PanelServices services;
  services.version = ProductInfo::version(*bundle_);
  services.openHelp = [this] { ProductInfo::openHelp(workspace_); };
  services.terminate = [] { QCoreApplication::quit(); };
  services.enrollment.executor = std::make_shared<PkexecExecutor>();
  services.adminScripts = std::make_shared<PkexecScriptRunner>();
  panel_ = std::make_unique<PanelHost>(env_, store_, updater_, std::move(services));
  // The host draws for the first time on the loop's next turn, and again on every change.
  panel_->setRebuildHandler([this](const view::ViewNode& tree) {
    renderer_.render(tree);
    if (item_) item_->fit();
  });
  item_ = std::make_unique<qt::StatusItem>(renderer_, [this] { panel_->appear(); });
}

QuorvalenMenuApp::~QuorvalenMenuApp() {
  // The panel's widgets call into the host: they go first.
  item_.reset();
  panel_->setRebuildHandler({});
}

void QuorvalenMenuApp::didFinishLaunching() {
  delegate_.applicationDidFinishLaunching(executor_, [this] {
    LocationPrivacyReminder::present(defaults_, Copy(defaults_, languages_), alerts_, workspace_);
  });
}

}  // namespace qv::app
