#include "menubar-app/qt/status_item.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "menubar-app/qt/renderer.h"
#include "menubar-app/qt/symbols.h"
#include "menubar-app/qt/theme.h"

namespace qv::app::qt {

StatusItem::StatusItem(Renderer& renderer, std::function<void()> appear)
    : renderer_(renderer), appear_(std::move(appear)) {
  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  window_ = new QWidget(nullptr, tray ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window);
  window_->setWindowTitle(QStringLiteral("Quorvalen"));
  window_->setWindowIcon(symbolIcon("shield.lefthalf.filled", QColor(0, 0, 0)));
  QPalette p = window_->palette();
  p.setColor(QPalette::Window, panelBackground());
  window_->setPalette(p);
  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(renderer_.widget());

  if (tray) {
    tray_ = new QSystemTrayIcon(symbolIcon("shield.lefthalf.filled", QColor(0, 0, 0)));
    tray_->setToolTip(QStringLiteral("Quorvalen"));
    QObject::connect(tray_, &QSystemTrayIcon::activated, window_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason != QSystemTrayIcon::Trigger) return;
                       if (window_->isVisible())
                         hidePanel();
                       else
                         showPanel();
                     });
    tray_->show();
  } else {
    showPanel();
  }
}

StatusItem::~StatusItem() {
  delete tray_;
  if (window_) {
    // The renderer keeps its panel; the window goes.
    renderer_.widget()->setParent(nullptr);
    delete window_.data();
  }
}

QRect StatusItem::placement(QSize size) const {
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect icon = tray_ ? tray_->geometry() : QRect();
  if (screen && icon.isValid()) {
    if (QScreen* s = QGuiApplication::screenAt(icon.center())) screen = s;
  }
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  if (!icon.isValid()) {
    // A window, or a tray that does not say where its icon is: the top right corner.
    return QRect(QPoint(avail.right() - kScreenMargin - size.width(), avail.top() + kScreenMargin),
                 size);
  }
  int x = icon.center().x() - size.width() / 2;
  x = std::clamp(
      x, avail.left() + kScreenMargin,
      std::max(avail.left() + kScreenMargin, avail.right() - kScreenMargin - size.width()));
  // Under the icon, or above it when the tray is at the bottom of the screen.
  int y = icon.bottom() + 1;
  if (icon.center().y() > avail.center().y()) y = icon.top() - size.height();
  return QRect(QPoint(x, y), size);
}

void StatusItem::fit() {
  if (!window_) return;
  QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  const int room = (screen ? screen->availableGeometry().height() : 800) - 2 * kScreenMargin;
  const QSize size = renderer_.preferredSize(room);
  if (tray_ && window_->isVisible())
    window_->setGeometry(placement(size));
  else
    window_->resize(size);
}

void StatusItem::showPanel() {
  if (!window_) return;
  if (appear_) appear_();
  fit();
  if (tray_) window_->setGeometry(placement(window_->size()));
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void StatusItem::hidePanel() {
  if (window_) window_->hide();
}

}  // namespace qv::app::qt
