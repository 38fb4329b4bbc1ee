// The built program on a real X server with no tray host: it opens its window, which is
// photographed from the display, and SIGTERM ends it at once with status 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "menubar-app/core/location_reporter.h"
#include "menubar-app/qt/x_testing.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The output of a shell command line.
std::string capture(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(AppXvfb, OpensItsWindowAndEndsOnSigterm) {
  qt::testing::XServer x;
  ASSERT_EQ(x.error(), "");
  // Settings of its own, with the launch reminder (a modal alert) already dismissed.
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("qv-app-xvfb-" + std::to_string(getpid()));
  std::filesystem::create_directories(config / "Quorvalen");
  std::ofstream(config / "Quorvalen" / "QuorvalenMenuApp.json")
      << "{\"" << LocationPrivacyReminder::kDismissedKey << "\": true}\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  pid_t app = qt::testing::spawnQuiet({QV_APP_BUNDLE "/Contents/MacOS/QuorvalenMenuApp"});
  ASSERT_GT(app, 0);
  std::string window;
  for (auto end = Clock::now() + 15s; window.empty() && Clock::now() < end;) {
    // The titled window: on a busy machine the first visible one may still be untitled.
    window = capture("xdotool search --all --onlyvisible --pid " + std::to_string(app) +
                     " --name '^Quorvalen$' 2>/dev/null");
    if (window.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(window, "") << "no window of the app's on " << x.display();

  if (!window.empty()) {
    const unsigned long id = std::stoul(window);  // the first line's
    EXPECT_EQ(capture("xdotool getwindowname " + std::to_string(id)), "Quorvalen\n");
    static int argc = 1;
    static char name[] = "app_xvfb_test";
    static char* argv[] = {name, nullptr};
    QGuiApplication gui(argc, argv);
    // Drawn once the first status poll failed (nothing listens here): wait for ink.
    QImage shot;
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      shot = gui.primaryScreen()->grabWindow(id).toImage();
      if (!shot.isNull() && shot.width() > 100 && shot.height() > 100) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(shot.isNull());
    EXPECT_GT(shot.width(), 100);
    EXPECT_GT(shot.height(), 100);
    const char* dir = std::getenv("QV_ARTIFACT_DIR");
    const std::filesystem::path out =
        std::filesystem::path(dir ? dir : "test-artifacts/app") / "app_on_xvfb.png";
    std::filesystem::create_directories(out.parent_path());
    EXPECT_TRUE(shot.save(QString::fromStdString(out.string())));
  }

  ASSERT_EQ(kill(app, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  const auto sent = Clock::now();
  while ((done = waitpid(app, &status, WNOHANG)) == 0 && Clock::now() - sent < 2s)
    std::this_thread::sleep_for(20ms);
  if (done == 0) {
    kill(app, SIGKILL);
    waitpid(app, &status, 0);
    ADD_FAILURE() << "still running 2 s after SIGTERM";
  } else {
    ASSERT_EQ(done, app);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace qv::app
