#include "menubar-app/qt/alert_presenter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "menubar-app/qt/qt_testing.h"

namespace qv::app::qt {
namespace {

struct Seen {
  std::vector<std::string> leftToRight;
  std::string defaultButton;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool informativeIsPlain = false;
};

// Runs alert, and once it is on screen reads it and presses the button at index press.
int runAndPress(const Alert& alert, int press, Seen& seen) {
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    QList<QAbstractButton*> buttons = box->buttons();
    std::sort(buttons.begin(), buttons.end(),
              [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
    for (QAbstractButton* b : buttons) seen.leftToRight.push_back(b->text().toStdString());
    if (box->defaultButton()) seen.defaultButton = box->defaultButton()->text().toStdString();
    seen.icon = box->icon();
    for (QLabel* l : box->findChildren<QLabel*>()) {
      if (l->text() == QString::fromStdString(alert.informativeText))
        seen.informativeIsPlain = l->textFormat() == Qt::PlainText;
    }
    if (press >= 0 && press < int(buttons.size())) buttons[press]->click();
  });
  return MessageBoxAlerts().run(alert);
}

TEST(MessageBoxAlertsTest, ButtonsStayInTheGivenOrderAndAnswerWithTheirIndex) {
  testing::ensureApplication();
  struct Case {
    Alert alert;
    int press;
    std::vector<std::string> shown;
    QMessageBox::Icon icon;
  };
  const Case cases[] = {
      {{AlertStyle::warning,
        "Uninstall Quorvalen?",
        "This stops <b>Quorvalen</b>.",
        {"Uninstall", "Cancel"}},
       1,
       {"Uninstall", "Cancel"},
       QMessageBox::Warning},
      {{AlertStyle::informational,
        "Location",
        "An exit changes your address.",
        {"Open privacy center", "Got it", "Later"}},
       2,
       {"Open privacy center", "Got it", "Later"},
       QMessageBox::Information},
      {{AlertStyle::critical, "Uninstall did not finish", "Request dismissed", {}},
       0,
       {"OK"},
       QMessageBox::Critical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alert.message);
    Seen seen;
    EXPECT_EQ(runAndPress(c.alert, c.press, seen), c.press);
    EXPECT_EQ(seen.leftToRight, c.shown);
    EXPECT_EQ(seen.defaultButton, c.shown.front());
    EXPECT_EQ(seen.icon, c.icon);
    EXPECT_TRUE(seen.informativeIsPlain);
  }
}

}  // namespace
}  // namespace qv::app::qt
