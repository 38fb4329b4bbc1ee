#include "menubar-app/qt/column_layout.h"

#include <QWidget>
#include <algorithm>
#include <unordered_map>

namespace qv::app::qt {

ColumnLayout::~ColumnLayout() {
  for (Item& i : items_) delete i.item;
}

void ColumnLayout::addWidgetAligned(QWidget* w, int stretch, Qt::Alignment alignment) {
  addChildWidget(w);
  auto* item = new QWidgetItemV2(w);
  item->setAlignment(alignment);
  items_.push_back({item, stretch, {}});
  invalidate();
}

void ColumnLayout::addStretch(int stretch) {
  items_.push_back(
      {new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), stretch, {}});
  invalidate();
}

void ColumnLayout::setItems(const std::vector<Entry>& entries) {
  std::unordered_map<QWidget*, Item> have;
  for (Item& i : items_) {
    if (QWidget* w = i.item->widget())
      have.emplace(w, i);
    else
      delete i.item;
  }
  std::vector<Item> next;
  next.reserve(entries.size());
  for (const Entry& e : entries) {
    if (!e.widget) {
      next.push_back(
          {new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), e.stretch, {}});
      continue;
    }
    Item item{nullptr, e.stretch, {}};
    if (auto it = have.find(e.widget); it != have.end()) {
      item.item = it->second.item;
      item.placed = it->second.placed;
      have.erase(it);
    } else {
      addChildWidget(e.widget);
      item.item = new QWidgetItemV2(e.widget);
    }
    item.item->setAlignment(e.alignment);
    next.push_back(item);
  }
  for (auto& [w, i] : have) delete i.item;  // widgets that left the column
  items_ = std::move(next);
  invalidate();
}

void ColumnLayout::addItem(QLayoutItem* item) {
  items_.push_back({item, 0, {}});
  invalidate();
}

QLayoutItem* ColumnLayout::itemAt(int index) const {
  return index >= 0 && size_t(index) < items_.size() ? items_[size_t(index)].item : nullptr;
}

QLayoutItem* ColumnLayout::takeAt(int index) {
  if (index < 0 || size_t(index) >= items_.size()) return nullptr;
  QLayoutItem* item = items_[size_t(index)].item;
  items_.erase(items_.begin() + index);
  invalidate();
  return item;
}

void ColumnLayout::invalidate() {
  summarised_ = false;
  measuredWidth_ = -1;
  QLayout::invalidate();
}

void ColumnLayout::summarise() const {
  if (summarised_) return;
  summarised_ = true;
  hfw_ = false;
  expanding_ = {};
  int width = 0, height = 0, minWidth = 0, minHeight = 0, shown = 0;
  for (const Item& i : items_) {
    if (i.item->isEmpty()) continue;
    hfw_ = hfw_ || i.item->hasHeightForWidth();
    expanding_ |= i.item->expandingDirections();
    if (i.stretch > 0) expanding_ |= Qt::Vertical;
    const QSize h = i.item->sizeHint();
    const QSize m = i.item->minimumSize();
    width = std::max(width, h.width());
    minWidth = std::max(minWidth, m.width());
    height += h.height();
    minHeight += m.height();
    ++shown;
  }
  const int gaps = std::max(0, shown - 1) * std::max(0, spacing());
  const QMargins mg = contentsMargins();
  hint_ = QSize(width, height + gaps).grownBy(mg);
  minimum_ = QSize(minWidth, minHeight + gaps).grownBy(mg);
}

void ColumnLayout::measure(int w) const {
  if (w == measuredWidth_) return;
  measuredWidth_ = w;
  sizes_.assign(items_.size(), QSize());
  int total = 0, shown = 0;
  for (size_t k = 0; k < items_.size(); ++k) {
    QLayoutItem* item = items_[k].item;
    if (item->isEmpty()) continue;
    const QSize max = item->maximumSize();
    int iw = std::min(w, max.width());
    if (item->alignment() & Qt::AlignHorizontal_Mask)
      iw = std::min(iw, std::max(item->sizeHint().width(), item->minimumSize().width()));
    int ih = item->hasHeightForWidth() ? item->heightForWidth(iw) : item->sizeHint().height();
    ih = std::clamp(ih, item->minimumSize().height(),
                    std::max(item->minimumSize().height(), max.height()));
    sizes_[k] = QSize(iw, ih);
    total += ih;
    ++shown;
  }
  measuredHeight_ = total + std::max(0, shown - 1) * std::max(0, spacing());
}

Qt::Orientations ColumnLayout::expandingDirections() const {
  summarise();
  return expanding_;
}

bool ColumnLayout::hasHeightForWidth() const {
  summarise();
  return hfw_;
}

int ColumnLayout::heightForWidth(int width) const {
  const QMargins mg = contentsMargins();
  measure(width - mg.left() - mg.right());
  return measuredHeight_ + mg.top() + mg.bottom();
}

QSize ColumnLayout::sizeHint() const {
  // The items' own heights, as a box layout gives: measuring here at the hinted width would
  // throw away the measure at the width the column really has, and every row's with it.
  summarise();
  return hint_;
}

QSize ColumnLayout::minimumSize() const {
  summarise();
  return minimum_;
}

void ColumnLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect r = contentsRect();
  measure(r.width());
  int stretchSum = 0;
  for (const Item& i : items_) stretchSum += i.item->isEmpty() ? 0 : i.stretch;
  const int extra = std::max(0, r.height() - measuredHeight_);
  int y = r.top();
  int given = 0;
  bool first = true;
  for (size_t k = 0; k < items_.size(); ++k) {
    QLayoutItem* item = items_[k].item;
    if (item->isEmpty()) continue;
    if (!first) y += std::max(0, spacing());
    first = false;
    int h = sizes_[k].height();
    if (stretchSum > 0 && items_[k].stretch > 0) {
      const int share = extra * items_[k].stretch / stretchSum;
      h += share;
      given += share;
    }
    const int w = sizes_[k].width();
    int x = r.left();
    const Qt::Alignment a = item->alignment();
    if (a & Qt::AlignHCenter)
      x += (r.width() - w) / 2;
    else if (a & Qt::AlignRight)
      x += r.width() - w;
    const QRect g(x, y, w, h);
    // Rows that did not move are left alone: a long list changes a few rows at a time.
    if (items_[k].placed != g) {
      item->setGeometry(g);
      items_[k].placed = g;
    }
    y += h;
  }
}

}  // namespace qv::app::qt
