// The whole app against a real quorvalend: the demo's mesh comes up with a serving its loopback
// listener on 127.0.0.1:8088 and b offering itself as an exit; the app is launched as the program
// launches it, on a Qt loop (offscreen) on a thread inside a's namespace, and driven through the
// renderer's widgets. What the daemon did is read back with the command-line client.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "menubar-app/app/quorvalen_menu_app.h"
#include "menubar-app/core/location_reporter.h"
#include "menubar-app/core/view_testing.h"
#include "menubar-app/qt/widgets.h"
#include "platform/base/bytes.h"
#include "test/demo/scenario.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// Runs the loop for real until cond holds or limit passes.
bool spinUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

struct Footer {
  view::Color disc = view::Color::inherited;
  std::string phase;
};

// The footer's first row: the phase disc, the phase's words, a spacer and the version.
Footer footerOf(const view::ViewNode& tree) {
  const view::Found row = view::find(tree, [](const view::ViewNode& n) {
    return n.kind == view::Kind::hstack && n.children.size() == 4 &&
           n.children[0].kind == view::Kind::circle && n.children[3].text.starts_with("v");
  });
  if (!row) return {};
  return {row.node->children[0].props.color, row.node->children[1].text};
}

// What `quorvalen status` in a says about the exit ("mac-b (...)", "none (...)").
std::string exitLine(demo::Mesh& mesh) {
  auto run = mesh.Quorvalen("a", {"status"}, {{"QUORVALEN_LANG", "en"}});
  if (!run.ok()) return "(" + run.error().message() + ")";
  const size_t at = run->output.find("Exit:");
  if (at == std::string::npos) return "(no exit line in: " + run->output + ")";
  std::string line = run->output.substr(at + 5, run->output.find('\n', at) - at - 5);
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

bool waitForExitLine(demo::Mesh& mesh, std::string_view head, std::string& last) {
  return spinUntil(
      [&] {
        last = exitLine(mesh);
        return last.starts_with(head);
      },
      20s);
}

Error AppInA(demo::Mesh& mesh) {
  Error result;
  mesh.InNamespace("a", [&] {
    static int argc = 1;
    static char name[] = "QuorvalenMenuApp";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto app = QuorvalenMenuApp::launch(QV_APP_BUNDLE);
    auto tree = [&]() -> const view::ViewNode& { return app->panel().tree(); };
    auto fail = [&](const std::string& what) {
      const Footer f = footerOf(tree());
      result = Error::New(StrCat(what, " (footer: ", f.phase, ")\n", view::dump(tree())));
    };

    if (!app->statusItem().inTray() && !app->statusItem().window()->isVisible())
      return fail("neither in a tray nor in a window");
    if (!spinUntil([&] { return footerOf(tree()).phase == "connected"; }, 20s))
      return fail("a's daemon never showed as connected");
    if (footerOf(tree()).disc != view::Color::green) return fail("connected is not green");

    // The peers: b, the exit, in the picker.
    view::Found picker;
    if (!spinUntil(
            [&] {
              picker = view::find(tree(), [](const view::ViewNode& n) {
                return n.kind == view::Kind::picker && n.text == "Exit device";
              });
              return picker && !picker.node->entries.empty();
            },
            20s))
      return fail("no exit in the picker");
    auto* pv = dynamic_cast<qt::PickerView*>(app->renderer().widgetAt(picker.path));
    if (pv == nullptr) return fail("the picker has no widget");
    QComboBox* combo = pv->combo();
    const int b = combo->findText(QStringLiteral("mac-b ("), Qt::MatchStartsWith);
    if (b < 0) {
      std::string items;
      for (int i = 0; i < combo->count(); ++i)
        items += " [" + combo->itemText(i).toStdString() + "]";
      return fail("mac-b is not among the picker's items:" + items);
    }
    std::cout << "   picker: " << combo->itemText(b).toStdString() << std::endl;

    // A user's choice in the picker, then EXIT.
    combo->showPopup();
    QTest::qWait(50);
    QAbstractItemView* list = combo->view();
    const QModelIndex item = list->model()->index(b, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
    if (!spinUntil(
            [&] { return app->panel().state().picked == "mac-b" && combo->currentIndex() == b; },
            2s))
      return fail("the click in the picker did not choose mac-b");
    auto routeButton = [&](std::string_view word) -> QPushButton* {
      const view::Found f = view::find(tree(), [&](const view::ViewNode& n) {
        return n.kind == view::Kind::button && n.text.find(word) != std::string::npos &&
               n.props.routeStyle.has_value();
      });
      return f ? qobject_cast<QPushButton*>(app->renderer().widgetAt(f.path)) : nullptr;
    };
    QPushButton* exit = routeButton("EXIT");
    if (exit == nullptr || !exit->isEnabled()) return fail("no enabled EXIT button");
    QTest::mouseClick(exit, Qt::LeftButton);
    std::string line;
    if (!waitForExitLine(mesh, "mac-b", line))
      return fail("quorvalen status does not show mac-b as the exit: " + line);
    std::cout << "   after EXIT: " << line << std::endl;

    QPushButton* direct = routeButton("DIRECT");
    if (direct == nullptr || !spinUntil([&] { return direct->isEnabled(); }, 20s))
      return fail("no enabled DIRECT button");
    QTest::mouseClick(direct, Qt::LeftButton);
    if (!waitForExitLine(mesh, "none", line))
      return fail("quorvalen status still shows an exit after DIRECT: " + line);
    std::cout << "   after DIRECT: " << line << std::endl;

    // The daemon stops: the footer turns red within two polls, and back once it is up again.
    if (Error e = mesh.StopNode("a"); !e.ok()) {
      result = e;
      return;
    }
    if (!spinUntil([&] { return footerOf(tree()).disc == view::Color::red; },
                   std::chrono::duration_cast<std::chrono::milliseconds>(2 * Store::kPollInterval +
                                                                         500ms)))
      return fail("the footer is not red two polls after the daemon stopped");
    if (footerOf(tree()).phase != "disconnected") return fail("red but not disconnected");
    std::cout << "   daemon stopped: " << footerOf(tree()).phase << std::endl;
    if (Error e = mesh.StartNode("a"); !e.ok()) {
      result = e;
      return;
    }
    if (!spinUntil([&] { return footerOf(tree()).disc == view::Color::green; }, 60s))
      return fail("the footer did not turn green once the daemon restarted");
    std::cout << "   after the restart: " << footerOf(tree()).phase << std::endl;
  });
  return result;
}

TEST(AppNetns, DrivesARealDaemonsExitAndFollowsItStoppingAndStarting) {
  const demo::Programs programs = demo::BuiltPrograms();
  if (std::string why = demo::UnavailableReason(programs); !why.empty()) GTEST_SKIP() << why;
  // Settings of its own, with the launch reminder (a modal alert) already dismissed.
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("qv-app-netns-" + std::to_string(getpid()));
  std::filesystem::create_directories(config / "Quorvalen");
  std::ofstream(config / "Quorvalen" / "QuorvalenMenuApp.json")
      << "{\"" << LocationPrivacyReminder::kDismissedKey << "\": true}\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // A display that failed to open would abort the process with the mesh still up.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LANGUAGE", "en", 1);

  demo::Options opt;
  opt.last_step = 3;
  opt.daemon_flags = {{"a", {"-gui", "127.0.0.1:8088"}}};
  opt.while_running = demo::ExtraStep{"the app in a", AppInA};
  const demo::Report report = demo::RunScenario(programs, std::cout, opt);
  std::filesystem::remove_all(config);
  ASSERT_TRUE(report.unavailable.empty()) << report.unavailable;
  std::cout << demo::SummaryTable(report);
  const demo::StepResult* failed = report.firstFailure();
  ASSERT_EQ(failed, nullptr) << "step " << failed->number << " (" << failed->name
                             << ") fails: " << failed->detail;
}

}  // namespace
}  // namespace qv::app
