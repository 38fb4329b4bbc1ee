// The real panel, drawn from the real daemon client and updater over the panel's test rig, in
// its main states: screenshots for people, each checked to show something, and the Chinese
// ones to draw every text with real glyphs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>

#include "menubar-app/core/panel_test_util.h"
#include "menubar-app/qt/qt_testing.h"
#include "menubar-app/qt/renderer.h"
#include "menubar-app/qt/theme.h"

namespace qv::app {
namespace {

using testing::PanelRig;
using testing::peer;

MeshStatus status(int extraPeers) {
  MeshStatus s;
  s.state = "Running";
  s.selfNode = {"office-mac", "100.64.0.1", "exit"};
  s.peers = {peer("nyc", "100.64.0.10", "exit", "linux", true),
             peer("lon", "fd7a:115c::11", "exit", "macos", false),
             peer("studio", "100.64.0.20", "plain", "windows", true)};
  for (int i = 0; i < extraPeers; ++i) {
    s.peers.push_back(peer("peer-" + std::to_string(i) + "-" + std::string(120, 'x'),
                           "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250),
                           i % 10 == 0 ? "exit" : "plain", "linux", true));
  }
  s.activeExit = s.selectedExit = "nyc";
  s.exitTrafficVerified = true;
  s.killSwitch = true;
  s.exitClients = {{"ipad", "100.64.0.30", "active", true, "2026-03-01T10:00:00Z"},
                   {"tv", "100.64.0.32", "connecting", true, "2026-03-01T10:00:00Z"}};
  return s;
}

bool hasNonAscii(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
}

void shoot(PanelRig& rig, const std::string& name, bool chinese) {
  qt::Renderer renderer;
  renderer.render(rig.panel->tree());
  QScrollArea* w = renderer.widget();
  w->resize(renderer.preferredSize(900));
  w->show();
  QApplication::processEvents();
  const QImage img = qt::testing::screenshot(*w, name);
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(renderer.content()->width(), qt::kPanelWidth);
  EXPECT_GT(qt::testing::inkedPixels(img), img.width() * img.height() / 50);
  if (chinese) {
    int checked = 0;
    for (const auto& f : view::findAll(rig.panel->tree(), [](const view::ViewNode& n) {
           return !n.text.empty() && hasNonAscii(n.text) &&
                  (n.kind == view::Kind::text || n.kind == view::Kind::label ||
                   n.kind == view::Kind::button || n.kind == view::Kind::checkbox);
         })) {
      EXPECT_TRUE(
          qt::testing::drawsAllGlyphs(QString::fromStdString(f.node->text), QApplication::font()))
          << f.node->text;
      ++checked;
    }
    EXPECT_GT(checked, 5);
  }
}

class PanelScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qt::testing::ensureApplication(); }
};

TEST_F(PanelScreenshots, StatusInBothLanguages) {
  for (const char* language : {"english", "chinese"}) {
    SCOPED_TRACE(language);
    PanelRig rig;
    rig.defaults.set(Copy::kLanguageKey, std::string(language));
    rig.serve(status(0));
    rig.open();
    rig.panel->appear();
    rig.ex.runUntilIdle();
    shoot(rig, std::string("panel-status-") + (language[0] == 'e' ? "en" : "zh"),
          language[0] == 'c');
  }
}

TEST_F(PanelScreenshots, EnrollmentFormInBothLanguages) {
  for (const char* language : {"english", "chinese"}) {
    SCOPED_TRACE(language);
    PanelRig rig;
    rig.defaults.set(Copy::kLanguageKey, std::string(language));
    rig.failPolls();
    rig.open();
    shoot(rig, std::string("panel-enrollment-") + (language[0] == 'e' ? "en" : "zh"),
          language[0] == 'c');
  }
}

TEST_F(PanelScreenshots, AThousandLongNamedPeersStayWithinThePanel) {
  PanelRig rig;
  rig.serve(status(1000));
  rig.open();
  rig.panel->appear();
  rig.ex.runUntilIdle();
  shoot(rig, "panel-thousand-peers-en", false);
}

}  // namespace
}  // namespace qv::app
