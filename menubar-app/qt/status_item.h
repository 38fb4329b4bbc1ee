// The menu-bar item on a Linux desktop: a tray icon with the shield whose click drops the panel
// under it as a frameless popup. Where no tray host runs, the panel opens in a normal window
// instead, shown at once.
#pragma once

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>

namespace qv::app::qt {

class Renderer;

class StatusItem {
 public:
  // Room kept between a popup and the screen's edges.
  static constexpr int kScreenMargin = 8;

  // Shows renderer's panel; appear runs each time the panel comes on screen.
  StatusItem(Renderer& renderer, std::function<void()> appear);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Whether the panel lives in the tray's popup (else in a window).
  bool inTray() const { return tray_ != nullptr; }
  QWidget* window() const { return window_; }
  // The tray icon; null without a tray host.
  QSystemTrayIcon* trayIcon() const { return tray_; }
  void showPanel();
  void hidePanel();
  // Sizes the popup or window to the panel's content after a render.
  void fit();

 private:
  QRect placement(QSize size) const;

  Renderer& renderer_;
  std::function<void()> appear_;
  QPointer<QWidget> window_;
  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace qv::app::qt
