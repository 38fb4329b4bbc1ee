// The tray item on a real X server (Xvfb) with a real tray host (trayer): a click on the shield
// drops the panel under it as a frameless popup of the panel's width.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "menubar-app/qt/renderer.h"
#include "menubar-app/qt/status_item.h"
#include "menubar-app/qt/theme.h"
#include "menubar-app/qt/x_testing.h"

namespace qv::app::qt {
namespace {

bool spinUntil(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xserver = std::make_unique<testing::XServer>();
    ASSERT_EQ(xserver->error(), "");
    setenv("DISPLAY", xserver->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    tray = testing::spawnQuiet({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                "request", "--height", "24", "--transparent", "false"});
    ASSERT_GT(tray, 0);
    static int argc = 1;
    static char name[] = "qv_app_qt_tray_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  static void TearDownTestSuite() {
    // The application leaves the display before the display goes.
    app.reset();
    testing::stopProcess(tray);
    xserver.reset();
  }

  static inline std::unique_ptr<testing::XServer> xserver;
  static inline pid_t tray = -1;
  static inline std::unique_ptr<QApplication> app;
};

TEST_F(TrayTest, AClickOnTheShieldDropsThePanelUnderIt) {
  ASSERT_TRUE(app);
  ASSERT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000))
      << "trayer did not take the tray";
  Renderer renderer;
  renderer.render(view::VStack(view::Text("Quorvalen"), view::Text("second line"))
                      .padding(14)
                      .width(kPanelWidth));
  int appeared = 0;
  StatusItem item(renderer, [&] { ++appeared; });
  ASSERT_TRUE(item.inTray());
  EXPECT_FALSE(item.window()->isVisible()) << "the panel waits for a click";
  QRect icon;
  ASSERT_TRUE(spinUntil(
      [&] {
        // Docked: trayer sits at the top right of the screen.
        icon = item.trayIcon()->geometry();
        return icon.isValid() && icon.width() > 0 && icon.x() > 640;
      },
      5000));
  const std::string x = std::to_string(icon.center().x());
  const std::string y = std::to_string(icon.center().y());
  pid_t click = testing::spawnQuiet({"xdotool", "mousemove", x, y, "click", "1"});
  ASSERT_GT(click, 0);
  waitpid(click, nullptr, 0);
  ASSERT_TRUE(spinUntil([&] { return item.window()->isVisible(); }, 5000))
      << icon.x() << "," << icon.y() << " " << icon.width() << "x" << icon.height();
  EXPECT_EQ(appeared, 1);
  EXPECT_TRUE(item.window()->windowFlags() & Qt::Popup);
  EXPECT_TRUE(item.window()->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(item.window()->width(), kPanelWidth);
  const QRect g = item.window()->geometry();
  EXPECT_GE(g.top(), icon.bottom()) << "under the icon";
  EXPECT_LE(g.top(), icon.bottom() + 40);
}

}  // namespace
}  // namespace qv::app::qt
