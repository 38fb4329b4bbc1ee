#include "menubar-app/qt/alert_presenter.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <vector>

namespace qv::app::qt {

int MessageBoxAlerts::run(const Alert& alert) {
  QMessageBox box;
  switch (alert.style) {
    case AlertStyle::informational:
      box.setIcon(QMessageBox::Information);
      break;
    case AlertStyle::warning:
      box.setIcon(QMessageBox::Warning);
      break;
    case AlertStyle::critical:
      box.setIcon(QMessageBox::Critical);
      break;
  }
  box.setWindowTitle(QStringLiteral("Quorvalen"));
  // Informative texts carry other programs' output: never markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(alert.message));
  const QString informative = QString::fromStdString(alert.informativeText);
  box.setInformativeText(informative);
  // The informative text's label guesses its format; it is set plain where it can be found
  // and the text escaped where it cannot.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    label->setTextFormat(Qt::PlainText);
  else
    box.setInformativeText(Qt::convertFromPlainText(informative));
  std::vector<QPushButton*> buttons;
  // One role for all keeps them in the given order whatever the desktop's button layout.
  for (const std::string& label : alert.buttons)
    buttons.push_back(box.addButton(QString::fromStdString(label), QMessageBox::ActionRole));
  if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
  box.setDefaultButton(buttons.front());
  box.exec();
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return int(i);
  }
  return -1;
}

}  // namespace qv::app::qt
