#include "menubar-app/qt/renderer.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <vector>

#include "menubar-app/core/route_button_style.h"
#include "menubar-app/core/view_testing.h"
#include "menubar-app/qt/qt_testing.h"
#include "menubar-app/qt/theme.h"
#include "menubar-app/qt/widgets.h"

namespace qv::app::qt {
namespace {

using namespace view;

struct Peer {
  std::string id;
  std::string name;
};

// A panel-like model: a status line, a list of peers, a picker, a field and a toggle, each input
// recorded as the panel's actions would receive it.
struct Model {
  std::string status = "Running";
  std::vector<Peer> peers;
  std::string picked;
  std::string code;
  bool fallback = false;
  std::vector<bool> toggled;
  std::vector<std::string> chosen;
  int pressed = 0;
  bool busy = false;
  // As the panel's host does: a change of view state schedules one rebuild.
  std::function<void()> changed;

  ViewNode build() {
    std::vector<PickerEntry> entries;
    for (const Peer& p : peers) entries.push_back({p.id, p.name, p.name + " (mesh)"});
    return VStack(
               HStack(Label("Quorvalen", "shield.lefthalf.filled").font(Font::headline), Spacer()),
               Text(status),
               SecureField("quorvalen-xxxx-xxxx-xxxx", code,
                           [this](const std::string& t) {
                             code = t;
                             changed();
                           })
                   .disabled(busy),
               Button("Complete setup", [this] { ++pressed; })
                   .shortcut(Shortcut::defaultAction)
                   .disabled(busy),
               Picker("Exit device", picked, entries,
                      [this](const std::string& tag) { chosen.push_back(tag); }),
               Checkbox("Keep internet available", fallback,
                        [this](bool on) { toggled.push_back(on); }),
               ForEach(
                   peers, [](const Peer& p) { return p.id; },
                   [](const Peer& p) {
                     return HStack(Text(p.name).lineLimit(1), Spacer(), Button("SSH", [] {}));
                   }))
        .alignment(Alignment::leading)
        .spacing(10)
        .padding(14)
        .width(kPanelWidth);
  }
};

class RendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensureApplication(); }

  void SetUp() override {
    for (int i = 0; i < 5; ++i)
      model.peers.push_back({"k" + std::to_string(i), "peer-" + std::to_string(i)});
    window.setLayout(new QVBoxLayout);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    window.layout()->addWidget(renderer.widget());
    model.changed = [this] {
      QMetaObject::invokeMethod(
          &window, [this] { rerender(); }, Qt::QueuedConnection);
    };
    rerender();
    window.resize(renderer.preferredSize(600));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  void rerender() { renderer.render(model.build()); }

  template <typename W>
  W* at(const std::string& path) {
    QWidget* w = renderer.widgetAt(path);
    return qobject_cast<W*>(w);
  }
  QLineEdit* field() { return at<QLineEdit>("/2"); }
  QPushButton* complete() { return at<QPushButton>("/3"); }
  QComboBox* picker() {
    auto* pv = dynamic_cast<PickerView*>(renderer.widgetAt("/4"));
    return pv ? pv->combo() : nullptr;
  }
  QCheckBox* toggle() { return at<QCheckBox>("/5"); }

  Model model;
  QWidget window;
  Renderer renderer;
};

TEST_F(RendererTest, RowsKeepTheirWidgetsByIdentityWhereverTheyMove) {
  QWidget* row2 = renderer.widgetAt("/6#k2");
  QPointer<QWidget> row0 = renderer.widgetAt("/6#k0");
  QWidget* status = renderer.widgetAt("/1");
  ASSERT_TRUE(row2 && row0 && status);

  // k0 goes, k9 arrives first, k2 is renamed and moves; the status text changes.
  model.peers = {{"k9", "new"}, {"k3", "peer-3"}, {"k2", "renamed"}, {"k1", "peer-1"}};
  model.status = "Stopped";
  rerender();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  EXPECT_EQ(renderer.widgetAt("/6#k2"), row2);
  EXPECT_EQ(renderer.widgetAt("/1"), status);
  EXPECT_EQ(static_cast<TextView*>(renderer.widgetAt("/1"))->text(), "Stopped");
  EXPECT_TRUE(row0.isNull()) << "a row that left is destroyed";
  auto* name = dynamic_cast<TextView*>(renderer.widgetAt("/6#k2/0"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "renamed");
  // The rows are laid out in the new order.
  const int y9 = renderer.widgetAt("/6#k9")->y();
  const int y2 = row2->y();
  QApplication::processEvents();
  EXPECT_LT(renderer.widgetAt("/6#k9")->geometry().top(), row2->geometry().top())
      << y9 << " " << y2;

  // A node whose kind changes at the same identity gets a new widget.
  QWidget* fieldBefore = field();
  renderer.render(VStack(Text("a"), Text("b"), Text("was a field")));
  EXPECT_NE(renderer.widgetAt("/2"), fieldBefore);
  EXPECT_NE(dynamic_cast<TextView*>(renderer.widgetAt("/2")), nullptr);
}

TEST_F(RendererTest, AFocusedFieldKeepsTextCursorAndFocusAcrossPolls) {
  QLineEdit* edit = field();
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  QTest::keyClicks(edit, "quorvalen-ab");
  QTest::keyClick(edit, Qt::Key_Left);
  QTest::keyClick(edit, Qt::Key_Left);
  QApplication::processEvents();
  EXPECT_EQ(model.code, "quorvalen-ab");
  ASSERT_EQ(edit->cursorPosition(), 10);

  for (int poll = 0; poll < 3; ++poll) {
    model.status = "Running " + std::to_string(poll);
    model.peers.push_back({"p" + std::to_string(poll), "late"});
    rerender();
    QApplication::processEvents();
  }
  EXPECT_EQ(field(), edit);
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_EQ(edit->text(), "quorvalen-ab");
  EXPECT_EQ(edit->cursorPosition(), 10);
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);

  // An edit the model refuses does not stay in the field.
  QTest::keyClick(edit, Qt::Key_X);
  model.code = "quorvalen-ab";  // the model keeps its own text
  QApplication::processEvents();
  EXPECT_EQ(edit->text(), "quorvalen-ab");

  // The model clearing the code (a finished enrollment) clears the field.
  model.code.clear();
  rerender();
  EXPECT_EQ(edit->text(), "");
}

TEST_F(RendererTest, AnOpenPickerStaysOpenAcrossRebuilds) {
  QComboBox* combo = picker();
  ASSERT_NE(combo, nullptr);
  combo->showPopup();
  QApplication::processEvents();
  ASSERT_TRUE(combo->view()->isVisible());

  model.status = "Starting";
  model.peers[1].name = "peer-1-renamed";  // same identities, one text changed
  rerender();
  QApplication::processEvents();
  EXPECT_EQ(picker(), combo);
  EXPECT_TRUE(combo->view()->isVisible());
  EXPECT_EQ(combo->itemText(1), "peer-1-renamed (mesh)");
  combo->hidePopup();
}

TEST_F(RendererTest, InputsAreControlledByTheModel) {
  // The toggle's action hears the click, but the box keeps showing the model's value.
  QCheckBox* box = toggle();
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_EQ(model.toggled, std::vector<bool>{true});
  EXPECT_FALSE(box->isChecked());
  // Once the model reports the new value, the box follows it.
  model.fallback = true;
  rerender();
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(toggle(), box);

  // A choice in the picker goes to its action; the picker shows the model's selection.
  model.picked = "peer-1";
  rerender();
  QComboBox* combo = picker();
  ASSERT_EQ(combo->currentIndex(), 1);
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);
  EXPECT_EQ(model.chosen, std::vector<std::string>{"peer-2"});
  EXPECT_EQ(combo->currentIndex(), 1);
  // A selection that matches no entry shows none.
  model.picked = "gone";
  rerender();
  EXPECT_EQ(combo->currentIndex(), -1);

  // Return presses the default button, and does nothing while it is disabled.
  field()->setFocus();
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(model.pressed, 1);
  model.busy = true;
  rerender();
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(model.pressed, 1);
  EXPECT_FALSE(field()->isEnabled());
}

TEST_F(RendererTest, AThousandLongNamedPeersStayWithinThePanelAndScroll) {
  model.peers.clear();
  const std::string longName(400, 'w');
  for (int i = 0; i < 1000; ++i)
    model.peers.push_back({"k" + std::to_string(i), longName + std::to_string(i)});
  rerender();
  window.resize(renderer.preferredSize(700));
  QApplication::processEvents();

  EXPECT_EQ(renderer.content()->width(), kPanelWidth);
  EXPECT_LE(renderer.preferredSize(700).height(), 700);
  QScrollBar* bar = renderer.widget()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  auto* name = dynamic_cast<TextView*>(renderer.widgetAt("/6#k500/0"));
  ASSERT_NE(name, nullptr);
  EXPECT_LT(name->width(), kPanelWidth);

  // The list keeps its place across a rebuild.
  bar->setValue(bar->maximum() / 2);
  const int place = bar->value();
  model.status = "Stopped";
  model.peers[10].name = "short";
  rerender();
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), place);
}

// The route buttons' fill and outline for each of selected and pressed.
TEST_F(RendererTest, RouteButtonStyleFillsAndOutlinesAsSelectedAndPressed) {
  const QColor green = *namedColor(Color::green);
  const QColor back(255, 255, 255);
  auto over = [&](double alpha) {
    return QColor(int(green.red() * alpha + back.red() * (1 - alpha)),
                  int(green.green() * alpha + back.green() * (1 - alpha)),
                  int(green.blue() * alpha + back.blue() * (1 - alpha)));
  };
  struct Case {
    bool selected;
    bool pressed;
    double fill;     // expected opacity of the colour inside, left of the text
    double outline;  // at the middle of the left edge, half of which the fill covers
  };
  const Case cases[] = {
      {true, false, 1.0, 0.5},
      {true, true, 0.75, 0.375},
      {false, false, 0.0, 0.65},
      {false, true, 0.0, 0.65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "selected " << c.selected << " pressed " << c.pressed);
    QWidget host;
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, back);
    host.setPalette(pal);
    host.setAutoFillBackground(true);
    auto* b = new RouteButton("Use EXIT", &host);
    b->setRouteStyle({c.selected, Color::green});
    b->resize(b->sizeHint());
    host.resize(b->size());
    b->setDown(c.pressed);
    const QImage img = host.grab().toImage();
    const int mid = img.height() / 2;
    auto near = [](QColor a, QColor b) {
      return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 &&
             std::abs(a.blue() - b.blue()) <= 12;
    };
    EXPECT_TRUE(near(img.pixelColor(4, mid), over(c.fill)))
        << img.pixelColor(4, mid).name().toStdString();
    // The 1-point outline is drawn half inside the edge pixel.
    const QColor edge = img.pixelColor(0, mid);
    EXPECT_TRUE(near(edge, over(c.outline))) << edge.name().toStdString();
    if (!c.selected) {
      EXPECT_TRUE(near(img.pixelColor(4, 2 + mid / 2), back)) << "inside is clear";
    }
    EXPECT_EQ(b->sizeHint().height(),
              QFontMetrics(b->font()).height() + 2 * int(RouteButtonStyle::kVerticalPadding));
  }
}

// Plain buttons take their text's width and the same padding whatever the text; a row that cannot
// give them that elides their texts at the end, never clipping one, and each keeps its whole text.
TEST_F(RendererTest, ButtonsShortOfRoomElideTheirTextAtTheEnd) {
  struct Case {
    int width;
    std::vector<std::string> texts;  // as the footer's row: four buttons, a spacer, one more
    bool fits;
  };
  const Case cases[] = {
      {kPanelWidth, {"隐私中心…", "定位设置…", "帮助", "卸载…", "退出"}, true},
      {kPanelWidth / 2,
       {"Privacy center…", "Location settings…", "Help", "Uninstall…", "Quit"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts[0] + " at " + std::to_string(c.width));
    auto button = [&](size_t i) { return Button(c.texts[i], [] {}); };
    Renderer r;
    r.render(VStack(HStack(button(0), button(1), button(2), button(3), Spacer(), button(4)))
                 .width(c.width));
    r.widget()->resize(r.preferredSize(800));
    r.widget()->show();
    QApplication::processEvents();

    int elided = 0;
    std::optional<int> padding;
    const char* paths[] = {"/0/0", "/0/1", "/0/2", "/0/3", "/0/5"};
    for (size_t i = 0; i < c.texts.size(); ++i) {
      const QString full = QString::fromStdString(c.texts[i]);
      SCOPED_TRACE(c.texts[i]);
      auto* b = dynamic_cast<TextButton*>(r.widgetAt(paths[i]));
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->text(), full);
      EXPECT_EQ(QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name), full);
      const QFontMetrics fm = b->fontMetrics();
      const int pad = b->sizeHint().width() - fm.size(Qt::TextShowMnemonic, full).width();
      EXPECT_EQ(pad, padding.value_or(pad)) << "no least width beyond the padding";
      padding = pad;
      EXPECT_LE(b->geometry().right(), c.width - 1);

      const QString shown = b->displayedText();
      EXPECT_LE(fm.size(Qt::TextShowMnemonic, shown).width(), b->width() - pad)
          << shown.toStdString();
      QHelpEvent tip(QEvent::ToolTip, QPoint(1, 1), b->mapToGlobal(QPoint(1, 1)));
      QApplication::sendEvent(b, &tip);
      if (shown == full) {
        EXPECT_FALSE(tip.isAccepted()) << "no tooltip for a whole text";
        continue;
      }
      ++elided;
      EXPECT_TRUE(shown.endsWith(u'…') && full.startsWith(shown.chopped(1))) << shown.toStdString();
      EXPECT_TRUE(tip.isAccepted());
      EXPECT_EQ(QToolTip::text(), full);
    }
    EXPECT_EQ(elided == 0, c.fits) << elided << " elided";
    QToolTip::hideText();
  }
}

// The main looks, for people to see; each must show something, and the Chinese one real glyphs.
TEST_F(RendererTest, ScreenshotsOfTheMainStatesShowTheirText) {
  struct Shot {
    std::string name;
    bool chinese;
    ViewNode tree;
    std::vector<std::string> texts;
  };
  auto card = [](Color c, bool busy, std::string text) {
    return HStack(If(busy, [] { return ProgressView().small(); }),
                  If(!busy, [c] { return Image("checkmark.seal.fill").foreground(c); }),
                  Text(std::move(text)).font(Font::headline))
        .spacing(7)
        .padding(9)
        .fillWidth(Alignment::leading)
        .background({c, 0.1, 9});
  };
  auto panel = [&](bool zh, Color c, bool busy, std::string route, std::string state,
                   std::string fallbackLabel, std::string phase) {
    return VStack(
               HStack(Label("Quorvalen", "shield.lefthalf.filled").font(Font::headline), Spacer()),
               card(c, busy, route),
               Grid(GridRow(Text(zh ? "状态" : "State").foreground(Color::secondary), Text(state)),
                    GridRow(Text(zh ? "本机" : "This device").foreground(Color::secondary),
                            Text("100.64.0.1  office-mac").lineLimit(1)))
                   .alignment(Alignment::leading)
                   .spacing(12)
                   .rowSpacing(5),
               Divider(),
               HStack(Button(zh ? "✓ EXIT 已验证" : "✓ EXIT verified", [] {})
                          .routeStyle({!busy, Color::green}),
                      Button(zh ? "使用 DIRECT" : "Use DIRECT", [] {})
                          .routeStyle({false, Color::blue})),
               Checkbox(std::move(fallbackLabel), false, [](bool) {}),
               Label(zh ? "后台服务未运行" : "Daemon not running", "exclamationmark.triangle")
                   .foreground(Color::orange),
               HStack(Image("wifi.slash").foreground(Color::secondary),
                      Image("clock.arrow.circlepath").foreground(Color::orange)),
               Divider(),
               HStack(Circle(Color::green).width(9).height(9),
                      Text(std::move(phase)).foreground(Color::secondary), Spacer(),
                      Text("v0.1.22").font(Font::caption).foreground(Color::secondary)))
        .alignment(Alignment::leading)
        .spacing(10)
        .padding(14)
        .width(kPanelWidth);
  };
  std::vector<Shot> shots;
  shots.push_back({"status-verified-en",
                   false,
                   panel(false, Color::green, false, "EXIT verified · nyc", "Running",
                         "Keep internet available if Quorvalen fails", "connected"),
                   {}});
  shots.push_back({"status-switching-zh",
                   true,
                   panel(true, Color::orange, true, "正在选择 EXIT · nyc…", "运行中",
                         "Quorvalen 故障时仍保持联网", "已连接"),
                   {"正在选择 EXIT · nyc…", "运行中", "状态", "本机", "后台服务未运行", "已连接",
                    "Quorvalen 故障时仍保持联网"}});

  for (Shot& s : shots) {
    SCOPED_TRACE(s.name);
    Renderer r;
    r.render(std::move(s.tree));
    QWidget* w = r.widget();
    w->resize(r.preferredSize(800));
    w->show();
    QApplication::processEvents();
    const QImage img = testing::screenshot(*w, s.name);
    ASSERT_FALSE(img.isNull());
    // Text, symbols, the card and the buttons: far more than a few stray pixels.
    EXPECT_GT(testing::inkedPixels(img), img.width() * img.height() / 50);
    for (const std::string& t : s.texts) {
      EXPECT_TRUE(testing::drawsAllGlyphs(QString::fromStdString(t), QApplication::font())) << t;
    }
    w->hide();
  }
}

}  // namespace
}  // namespace qv::app::qt
