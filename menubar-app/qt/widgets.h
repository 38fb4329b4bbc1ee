// The widgets the renderer builds nodes from where a stock one does not draw the node as the
// panel means it: wrapping or elided text, symbol images, the spinner, the disc, cards, plain
// buttons and the route buttons.
#pragma once

#include <QBasicTimer>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

#include "menubar-app/core/view_tree.h"

namespace qv::app::qt {

// A stack or grid: draws its card, if any, behind its children.
class Box : public QWidget {
 public:
  using QWidget::QWidget;
  void setCard(std::optional<view::Card> card);
  // A box of fixed width at the top of a window reports the height its content needs at that
  // width as a plain size, so that what holds it (a scroll area) does not ask every row of a
  // long list for its height at several widths on each layout.
  void setFixedWidthTop(bool on);

  bool hasHeightForWidth() const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<view::Card> card_;
  bool fixedWidthTop_ = false;
};

// Plain text (never markup: names come from the network) that wraps at word boundaries or,
// for a word longer than the line, anywhere; with a line limit the last line is elided. It may
// shrink to a few characters, so no text widens the panel.
class TextView : public QWidget {
 public:
  explicit TextView(QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const { return text_; }
  // 0: no limit.
  void setLineLimit(int lines);
  void setHorizontalAlignment(Qt::Alignment a);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  // The lines of text at width, at most the limit; the last one elided when text remains.
  QStringList lines(int width) const;
  void invalidate();

  QString text_;
  int lineLimit_ = 0;
  Qt::Alignment align_ = Qt::AlignLeft;
  mutable int cachedWidth_ = -1;
  mutable int cachedHeight_ = 0;
  mutable int naturalWidth_ = -1;
};

// A symbol image in the foreground colour, sized to the font.
class SymbolView : public QWidget {
 public:
  explicit SymbolView(QWidget* parent = nullptr);
  void setSymbol(std::string symbol);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  int side() const;
  std::string symbol_;
};

// A title after its symbol image.
class LabelView : public QWidget {
 public:
  explicit LabelView(QWidget* parent = nullptr);
  SymbolView* symbol() const { return symbol_; }
  TextView* title() const { return title_; }

 private:
  SymbolView* symbol_;
  TextView* title_;
};

// An indeterminate progress indicator; it turns only while shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent = nullptr);
  void setSmall(bool small);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent* e) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  bool small_ = false;
  int step_ = 0;
  QBasicTimer timer_;
};

// A filled disc of the foreground colour.
class Disc : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override { return {9, 9}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A plain button as wide as its text and the style's padding around it, without the least width
// some styles give buttons with text. Given less, it draws its text elided at the end; text()
// stays whole for accessibility and the tooltip shows it.
class TextButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // The text as drawn at the button's width.
  QString displayedText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
};

// The route buttons, drawn as the route button style's body says for the pressed state.
class RouteButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  void setRouteStyle(view::RouteStyle style);
  const view::RouteStyle& routeStyle() const { return style_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  view::RouteStyle style_;
};

// A picker: a menu of entries, with its title before it unless the title is hidden.
class PickerView : public QWidget {
 public:
  explicit PickerView(QWidget* parent = nullptr);
  QLabel* title() const { return title_; }
  QComboBox* combo() const { return combo_; }

 private:
  QLabel* title_;
  QComboBox* combo_;
};

}  // namespace qv::app::qt
