// The menu-bar app's process: runs the application's loop until Quit and returns 0.
#include <QApplication>
#include <QTimer>
#include <filesystem>

#include "menubar-app/app/quorvalen_menu_app.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Quorvalen"));
  QApplication::setApplicationName(QStringLiteral("QuorvalenMenuApp"));
  // The panel closing is not the app quitting; only Quit (or a finished uninstall) ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  // .../QuorvalenMenuApp.app/Contents/MacOS/QuorvalenMenuApp
  const std::filesystem::path bundle =
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
          .parent_path()
          .parent_path();
  qv::app::QuorvalenMenuApp app(bundle);
  QTimer::singleShot(0, [&app] { app.didFinishLaunching(); });
  application.exec();
  return 0;
}
