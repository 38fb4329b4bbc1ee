// A vertical stack's layout that costs one pass over its items per change: Qt's box layout asks
// every item for its size several times on each layout, which for a list of a thousand rows is
// most of a redraw.
#pragma once

#include <QLayout>
#include <QList>
#include <vector>

namespace qv::app::qt {

class ColumnLayout final : public QLayout {
 public:
  explicit ColumnLayout(QWidget* parent = nullptr) : QLayout(parent) {}
  ~ColumnLayout() override;

  // A widget at its preferred width placed by alignment's horizontal part, or (no horizontal
  // part) across the whole width; stretch > 0 shares the height left over.
  void addWidgetAligned(QWidget* w, int stretch, Qt::Alignment alignment);
  void addStretch(int stretch);
  // Replaces the items by these, in order (a null widget is a stretch), keeping the items of
  // widgets it already holds with what they were last given, and laying out once.
  struct Entry {
    QWidget* widget;
    int stretch;
    Qt::Alignment alignment;
  };
  void setItems(const std::vector<Entry>& entries);

  void addItem(QLayoutItem* item) override;
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  void invalidate() override;

  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  int minimumHeightForWidth(int width) const override { return heightForWidth(width); }
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  QSize maximumSize() const override { return {QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX}; }
  void setGeometry(const QRect& rect) override;

 private:
  struct Item {
    QLayoutItem* item;
    int stretch;
    QRect placed;  // what it was last given
  };
  // The items' widths and heights at the inner width w, and their sum with spacing.
  void measure(int w) const;
  void summarise() const;

  std::vector<Item> items_;

  // Caches, dropped on invalidate().
  mutable bool summarised_ = false;
  mutable bool hfw_ = false;
  mutable Qt::Orientations expanding_;
  mutable QSize hint_;
  mutable QSize minimum_;
  mutable int measuredWidth_ = -1;
  mutable int measuredHeight_ = 0;
  mutable std::vector<QSize> sizes_;
};

}  // namespace qv::app::qt
