#include "menubar-app/qt/status_item.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>

#include "menubar-app/qt/qt_testing.h"
#include "menubar-app/qt/renderer.h"
#include "menubar-app/qt/theme.h"

namespace qv::app::qt {
namespace {

using namespace view;

TEST(StatusItemTest, WithoutATrayHostThePanelOpensInAWindowAtOnce) {
  testing::ensureApplication();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "offscreen has no tray host";
  Renderer renderer;
  renderer.render(VStack(Text("Quorvalen"), Text("second")).padding(14).width(kPanelWidth));
  int appeared = 0;
  {
    StatusItem item(renderer, [&] { ++appeared; });
    EXPECT_FALSE(item.inTray());
    ASSERT_NE(item.window(), nullptr);
    EXPECT_TRUE(item.window()->isVisible());
    EXPECT_TRUE(item.window()->isWindow());
    EXPECT_FALSE(item.window()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(appeared, 1);
    EXPECT_EQ(item.window()->width(), kPanelWidth);
    EXPECT_TRUE(item.window()->isAncestorOf(renderer.widget()));
  }
  // The renderer outlives the window and keeps its panel.
  EXPECT_EQ(renderer.widget()->parent(), nullptr);
  EXPECT_NE(renderer.content(), nullptr);
}

}  // namespace
}  // namespace qv::app::qt
