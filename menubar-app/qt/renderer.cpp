#include "menubar-app/qt/renderer.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <tuple>
#include <unordered_map>

#include "menubar-app/qt/column_layout.h"
#include "menubar-app/qt/theme.h"
#include "menubar-app/qt/widgets.h"

namespace qv::app::qt {

using view::Kind;
using view::ViewNode;

enum class Renderer::Type : uint8_t {
  vbox,
  hbox,
  grid,
  gridRow,  // no widget: its cells sit in the grid's layout
  text,
  selectableText,
  label,
  image,
  spacer,
  divider,
  progress,
  circle,
  button,
  routeButton,
  checkbox,
  picker,
  secureField,
};

struct Renderer::Mounted {
  Type type;
  // The last node rendered here, without its children (they are the mounted children).
  ViewNode node;
  QWidget* widget = nullptr;
  std::vector<std::shared_ptr<Mounted>> children;
  // Takes the width its stack offers rather than its own.
  bool flexibleWidth = false;
  // What the layout holds, to lay it out again only when that changes.
  std::vector<std::tuple<QWidget*, int, int, int>> placed;
};

namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

Qt::Alignment horizontal(view::Alignment a) {
  switch (a) {
    case view::Alignment::leading:
      return Qt::AlignLeft;
    case view::Alignment::trailing:
      return Qt::AlignRight;
    default:
      return Qt::AlignHCenter;
  }
}

Qt::Alignment vertical(view::Alignment a) {
  switch (a) {
    case view::Alignment::top:
      return Qt::AlignTop;
    case view::Alignment::bottom:
      return Qt::AlignBottom;
    default:
      return Qt::AlignVCenter;
  }
}

bool sameEntries(const std::vector<view::PickerEntry>& a, const std::vector<view::PickerEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].tag != b[i].tag || a[i].text != b[i].text) return false;
  }
  return true;
}

int indexOfTag(const std::vector<view::PickerEntry>& entries, const std::string& tag) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].tag == tag) return int(i);
  }
  return -1;
}

// A field shows the tree's text; when it must change, the cursor stays where it was as far as
// the new text allows.
void showFieldText(QLineEdit* edit, const std::string& value) {
  const QString want = qs(value);
  if (edit->text() == want) return;
  const int cursor = edit->cursorPosition();
  QSignalBlocker block(edit);
  edit->setText(want);
  edit->setCursorPosition(std::min(cursor, int(want.size())));
}

void showPickerValue(QComboBox* combo, const ViewNode& n) {
  const int index = indexOfTag(n.entries, n.value);
  if (combo->currentIndex() == index) return;
  QSignalBlocker block(combo);
  combo->setCurrentIndex(index);
}

}  // namespace

Renderer::Renderer() : scroll_(new QScrollArea) {
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFrameShape(QFrame::NoFrame);
  QPalette p = scroll_->palette();
  p.setColor(QPalette::Window, panelBackground());
  scroll_->setPalette(p);
  scroll_->setBackgroundRole(QPalette::Window);
}

Renderer::~Renderer() {
  // The scroll area belongs to whatever window took it; it is ours while it has no parent.
  if (scroll_ && !scroll_->parent()) delete scroll_.data();
}

QWidget* Renderer::content() const { return root_ ? root_->widget : nullptr; }

QSize Renderer::preferredSize(int maxHeight) const {
  QWidget* c = content();
  if (!c) return {kPanelWidth, 0};
  QSize s = c->sizeHint().expandedTo(c->minimumSize()).boundedTo(c->maximumSize());
  if (c->hasHeightForWidth()) s.setHeight(c->heightForWidth(s.width()));
  if (s.height() > maxHeight) {
    s.setHeight(maxHeight);
    s.setWidth(s.width() + scroll_->verticalScrollBar()->sizeHint().width());
  }
  return s;
}

void Renderer::render(const ViewNode& tree) {
  if (rendering_) {
    pending_ = tree;
    return;
  }
  rendering_ = true;
  std::optional<ViewNode> next;
  const ViewNode* cur = &tree;
  for (;;) {
    if (root_ && root_->node.kind == cur->kind &&
        root_->node.props.routeStyle.has_value() == cur->props.routeStyle.has_value() &&
        root_->node.props.selectable == cur->props.selectable) {
      update(root_, *cur, nullptr);
    } else {
      auto fresh = create(*cur, nullptr, nullptr);
      if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
      }
      if (root_) unmount(*root_);
      root_ = std::move(fresh);
      if (root_->widget) scroll_->setWidget(root_->widget);
    }
    if (!pending_) break;
    next = std::move(pending_);
    pending_.reset();
    cur = &*next;
  }
  rendering_ = false;
}

namespace {

// Everything of a node but its children, assigned into what is kept of it (reusing its storage).
void keepShallow(ViewNode& kept, const ViewNode& n) {
  kept.kind = n.kind;
  kept.id = n.id;
  kept.keyed = n.keyed;
  kept.text = n.text;
  kept.symbol = n.symbol;
  kept.value = n.value;
  kept.isOn = n.isOn;
  kept.props = n.props;
  kept.entries = n.entries;
  kept.onPress = n.onPress;
  kept.onToggle = n.onToggle;
  kept.onChange = n.onChange;
}

}  // namespace

std::shared_ptr<Renderer::Mounted> Renderer::create(const ViewNode& n, const Mounted* parent,
                                                    QWidget* host) {
  auto m = std::make_shared<Mounted>();
  const bool inRow = parent && parent->type == Type::hbox;
  QWidget* w = nullptr;
  switch (n.kind) {
    case Kind::vstack: {
      m->type = Type::vbox;
      w = new Box(host);
      auto* layout = new ColumnLayout(w);
      layout->setContentsMargins(0, 0, 0, 0);
      break;
    }
    case Kind::hstack: {
      m->type = Type::hbox;
      w = new Box(host);
      auto* layout = new QHBoxLayout(w);
      layout->setContentsMargins(0, 0, 0, 0);
      break;
    }
    case Kind::grid: {
      m->type = Type::grid;
      w = new Box(host);
      auto* layout = new QGridLayout(w);
      layout->setContentsMargins(0, 0, 0, 0);
      break;
    }
    case Kind::gridRow:
      m->type = Type::gridRow;
      break;
    case Kind::text:
      if (n.props.selectable) {
        m->type = Type::selectableText;
        auto* label = new QLabel(host);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        w = label;
      } else {
        m->type = Type::text;
        w = new TextView(host);
      }
      break;
    case Kind::label:
      m->type = Type::label;
      w = new LabelView(host);
      break;
    case Kind::image:
      m->type = Type::image;
      w = new SymbolView(host);
      break;
    case Kind::spacer:
      m->type = Type::spacer;
      w = new QWidget(host);
      w->setSizePolicy(inRow ? QSizePolicy::Expanding : QSizePolicy::Minimum,
                       inRow ? QSizePolicy::Minimum : QSizePolicy::Expanding);
      break;
    case Kind::divider: {
      m->type = Type::divider;
      auto* line = new QFrame(host);
      line->setFrameShape(inRow ? QFrame::VLine : QFrame::HLine);
      line->setFrameShadow(QFrame::Plain);
      QPalette p = line->palette();
      p.setColor(QPalette::WindowText, QColor(0, 0, 0, 40));
      line->setPalette(p);
      w = line;
      break;
    }
    case Kind::progress:
      m->type = Type::progress;
      w = new Spinner(host);
      break;
    case Kind::circle:
      m->type = Type::circle;
      w = new Disc(host);
      break;
    case Kind::button:
      if (n.props.routeStyle) {
        m->type = Type::routeButton;
        w = new RouteButton(host);
      } else {
        m->type = Type::button;
        w = new TextButton(host);
      }
      break;
    case Kind::checkbox:
      m->type = Type::checkbox;
      w = new QCheckBox(host);
      break;
    case Kind::picker:
      m->type = Type::picker;
      w = new PickerView(host);
      break;
    case Kind::secureField: {
      m->type = Type::secureField;
      auto* edit = new QLineEdit(host);
      edit->setEchoMode(QLineEdit::Password);
      w = edit;
      break;
    }
  }
  m->widget = w;
  apply(m, nullptr, n, parent);
  // The children are placed by what this node now says.
  keepShallow(m->node, n);
  if (m->type == Type::vbox || m->type == Type::hbox || m->type == Type::grid ||
      m->type == Type::gridRow) {
    reconcileChildren(*m, n.children, w ? w : host);
  }
  if (m->type != Type::gridRow) {
    m->flexibleWidth = m->node.props.frame.fillWidth || m->type == Type::spacer ||
                       m->type == Type::divider || m->type == Type::text ||
                       m->type == Type::selectableText;
    for (const auto& c : m->children) m->flexibleWidth = m->flexibleWidth || c->flexibleWidth;
  }
  connectInput(m);
  return m;
}

void Renderer::update(const std::shared_ptr<Mounted>& m, const ViewNode& n, const Mounted* parent) {
  apply(m, &m->node, n, parent);
  keepShallow(m->node, n);
  if (m->type == Type::vbox || m->type == Type::hbox || m->type == Type::grid ||
      m->type == Type::gridRow) {
    reconcileChildren(*m, n.children, m->widget ? m->widget : parent->widget);
  }
  if (m->type != Type::gridRow) {
    bool flexible = m->node.props.frame.fillWidth || m->type == Type::spacer ||
                    m->type == Type::divider || m->type == Type::text ||
                    m->type == Type::selectableText;
    for (const auto& c : m->children) flexible = flexible || c->flexibleWidth;
    m->flexibleWidth = flexible;
  }
}

void Renderer::apply(const std::shared_ptr<Mounted>& m, const ViewNode* old, const ViewNode& n,
                     const Mounted* parent) {
  QWidget* w = m->widget;
  if (!w) return;
  const view::Props& p = n.props;
  const view::Props* o = old ? &old->props : nullptr;
#define QV_CHANGED(field) (!o || o->field != p.field)

  if (QV_CHANGED(disabled)) w->setEnabled(!p.disabled);
  if (QV_CHANGED(font)) {
    auto f = styleFont(p.font, QApplication::font());
    w->setFont(f ? *f : QFont());
  }
  if (QV_CHANGED(color)) {
    QPalette pal;
    pal.setResolveMask(0);
    if (auto c = namedColor(p.color)) {
      pal.setColor(QPalette::WindowText, *c);
      pal.setColor(QPalette::Text, *c);
      pal.setColor(QPalette::ButtonText, *c);
    }
    if (m->type == Type::divider) pal.setColor(QPalette::WindowText, QColor(0, 0, 0, 40));
    w->setPalette(pal);
  }
  if (QV_CHANGED(frame.width)) {
    if (p.frame.width)
      w->setFixedWidth(int(*p.frame.width));
    else {
      w->setMinimumWidth(0);
      w->setMaximumWidth(QWIDGETSIZE_MAX);
    }
  }
  if (QV_CHANGED(frame.height)) {
    if (p.frame.height)
      w->setFixedHeight(int(*p.frame.height));
    else {
      w->setMinimumHeight(0);
      w->setMaximumHeight(QWIDGETSIZE_MAX);
    }
  }
  if (QV_CHANGED(frame.fillWidth) && m->type != Type::spacer) {
    QSizePolicy sp = w->sizePolicy();
    sp.setHorizontalPolicy(p.frame.fillWidth ? QSizePolicy::Expanding : QSizePolicy::Preferred);
    if (m->type == Type::button || m->type == Type::routeButton || m->type == Type::checkbox)
      sp.setHorizontalPolicy(p.frame.fillWidth ? QSizePolicy::Expanding : QSizePolicy::Minimum);
    w->setSizePolicy(sp);
  }
  if (QV_CHANGED(accessibilityLabel)) w->setAccessibleName(qs(p.accessibilityLabel));
  auto changed = [&](auto member) { return !old || old->*member != n.*member; };

  switch (m->type) {
    case Type::vbox:
    case Type::hbox:
    case Type::grid: {
      auto* box = static_cast<Box*>(w);
      box->setCard(p.background);
      box->setFixedWidthTop(!parent && p.frame.width.has_value());
      // Each of these lays the whole panel out again, even with the same value.
      QLayout* layout = w->layout();
      if (QV_CHANGED(padding)) {
        const view::Insets pad = p.padding.value_or(view::Insets{});
        layout->setContentsMargins(int(pad.leading), int(pad.top), int(pad.trailing),
                                   int(pad.bottom));
      }
      if (QV_CHANGED(spacing) || QV_CHANGED(rowSpacing)) {
        const int spacing = int(p.spacing.value_or(kDefaultSpacing));
        if (m->type == Type::grid) {
          auto* grid = static_cast<QGridLayout*>(layout);
          grid->setHorizontalSpacing(spacing);
          grid->setVerticalSpacing(int(p.rowSpacing.value_or(kDefaultSpacing)));
        } else {
          layout->setSpacing(spacing);
        }
      }
      break;
    }
    case Type::gridRow:
      break;
    case Type::text: {
      auto* t = static_cast<TextView*>(w);
      if (changed(&ViewNode::text)) t->setText(qs(n.text));
      if (QV_CHANGED(lineLimit)) t->setLineLimit(p.lineLimit.value_or(0));
      t->setHorizontalAlignment(parent && parent->type == Type::vbox
                                    ? horizontal(parent->node.props.alignment)
                                    : Qt::AlignLeft);
      break;
    }
    case Type::selectableText: {
      auto* l = static_cast<QLabel*>(w);
      if (changed(&ViewNode::text)) l->setText(qs(n.text));
      break;
    }
    case Type::label: {
      auto* l = static_cast<LabelView*>(w);
      if (changed(&ViewNode::text)) l->title()->setText(qs(n.text));
      l->title()->setLineLimit(p.lineLimit.value_or(0));
      if (QV_CHANGED(labelHidden)) l->title()->setVisible(!p.labelHidden);
      l->symbol()->setSymbol(n.symbol);
      break;
    }
    case Type::image:
      if (changed(&ViewNode::symbol)) static_cast<SymbolView*>(w)->setSymbol(n.symbol);
      break;
    case Type::spacer:
    case Type::divider:
    case Type::circle:
      break;
    case Type::progress:
      static_cast<Spinner*>(w)->setSmall(p.small);
      break;
    case Type::button:
    case Type::routeButton: {
      auto* b = static_cast<QPushButton*>(w);
      if (changed(&ViewNode::text)) b->setText(qs(n.text));
      if (m->type == Type::routeButton && p.routeStyle)
        static_cast<RouteButton*>(b)->setRouteStyle(*p.routeStyle);
      if (!o || o->shortcut != p.shortcut) {
        delete b->findChild<QShortcut*>(QString(), Qt::FindDirectChildrenOnly);
        if (p.shortcut == view::Shortcut::defaultAction) {
          b->setDefault(true);
          auto* s = new QShortcut(QKeySequence(Qt::Key_Return), b);
          s->setContext(Qt::WindowShortcut);
          // The enter key of the number pad means the same.
          auto* enter = new QShortcut(QKeySequence(Qt::Key_Enter), s);
          enter->setContext(Qt::WindowShortcut);
          auto press = [b] {
            if (b->isEnabled() && b->isVisible()) b->click();
          };
          QObject::connect(s, &QShortcut::activated, b, press);
          QObject::connect(enter, &QShortcut::activated, b, press);
        } else {
          b->setDefault(false);
        }
      }
      break;
    }
    case Type::checkbox: {
      auto* c = static_cast<QCheckBox*>(w);
      if (changed(&ViewNode::text) || !o || o->labelHidden != p.labelHidden)
        c->setText(p.labelHidden ? QString() : qs(n.text));
      if (changed(&ViewNode::text)) c->setAccessibleName(qs(n.text));
      if (c->isChecked() != n.isOn) {
        QSignalBlocker block(c);
        c->setChecked(n.isOn);
      }
      break;
    }
    case Type::picker: {
      auto* pv = static_cast<PickerView*>(w);
      if (changed(&ViewNode::text)) {
        pv->title()->setText(qs(n.text));
        pv->combo()->setAccessibleName(qs(n.text));
      }
      if (QV_CHANGED(labelHidden)) pv->title()->setVisible(!p.labelHidden);
      QComboBox* combo = pv->combo();
      if (!old || !sameEntries(old->entries, n.entries)) {
        QSignalBlocker block(combo);
        // Entries whose identities stay are changed in place, so an open menu stays open
        // with its highlight where it was.
        bool sameIds = old && old->entries.size() == n.entries.size();
        for (size_t i = 0; sameIds && i < n.entries.size(); ++i)
          sameIds = old->entries[i].id == n.entries[i].id;
        if (sameIds) {
          for (size_t i = 0; i < n.entries.size(); ++i) {
            combo->setItemText(int(i), qs(n.entries[i].text));
            combo->setItemData(int(i), qs(n.entries[i].tag));
          }
        } else {
          combo->clear();
          for (const auto& e : n.entries) combo->addItem(qs(e.text), qs(e.tag));
        }
      }
      showPickerValue(combo, n);
      break;
    }
    case Type::secureField: {
      auto* e = static_cast<QLineEdit*>(w);
      if (changed(&ViewNode::text)) e->setPlaceholderText(qs(n.text));
      showFieldText(e, n.value);
      break;
    }
  }
#undef QV_CHANGED
}

void Renderer::connectInput(const std::shared_ptr<Mounted>& m) {
  std::weak_ptr<Mounted> weak = m;
  switch (m->type) {
    case Type::button:
    case Type::routeButton: {
      auto* b = static_cast<QPushButton*>(m->widget);
      QObject::connect(b, &QPushButton::clicked, b, [weak] {
        auto self = weak.lock();
        if (!self || !self->node.onPress) return;
        auto action = self->node.onPress;  // the action may render a tree without this node
        action();
      });
      break;
    }
    case Type::checkbox: {
      auto* c = static_cast<QCheckBox*>(m->widget);
      QObject::connect(c, &QCheckBox::clicked, c, [weak, c](bool on) {
        if (auto self = weak.lock(); self && self->node.onToggle) {
          auto action = self->node.onToggle;
          action(on);
        }
        // The box shows the model, not the click: it moves when the model does.
        if (auto self = weak.lock(); self && c->isChecked() != self->node.isOn) {
          QSignalBlocker block(c);
          c->setChecked(self->node.isOn);
        }
      });
      break;
    }
    case Type::picker: {
      QComboBox* combo = static_cast<PickerView*>(m->widget)->combo();
      QObject::connect(combo, &QComboBox::activated, combo, [weak, combo](int index) {
        if (auto self = weak.lock(); self && self->node.onChange && index >= 0 &&
                                     size_t(index) < self->node.entries.size()) {
          auto action = self->node.onChange;
          action(self->node.entries[size_t(index)].tag);
        }
        if (auto self = weak.lock()) showPickerValue(combo, self->node);
      });
      break;
    }
    case Type::secureField: {
      auto* edit = static_cast<QLineEdit*>(m->widget);
      QObject::connect(edit, &QLineEdit::textEdited, edit, [weak, edit](const QString& text) {
        if (auto self = weak.lock(); self && self->node.onChange) {
          auto action = self->node.onChange;
          action(text.toStdString());
        }
        // Checked once the events already queued have run, a rebuild the action asked for
        // among them: until then the field keeps what was typed, and its cursor.
        QMetaObject::invokeMethod(
            edit,
            [weak, edit] {
              if (auto self = weak.lock()) showFieldText(edit, self->node.value);
            },
            Qt::QueuedConnection);
      });
      break;
    }
    default:
      break;
  }
}

void Renderer::reconcileChildren(Mounted& m, const std::vector<ViewNode>& kids, QWidget* host) {
  // Hiding or showing a child lays its parent out at once: off while its children change, the
  // layout runs once for all of them, on the next layout request.
  struct Hold {
    QLayout* layout;
    explicit Hold(QLayout* l) : layout(l) {
      if (layout) layout->setEnabled(false);
    }
    ~Hold() {
      if (layout) layout->setEnabled(true);
    }
  } hold(m.widget ? m.widget->layout() : nullptr);
  std::vector<std::shared_ptr<Mounted>>& old = m.children;
  auto fits = [&](const Mounted& mounted, const ViewNode& kid) {
    if (mounted.node.kind != kid.kind) return false;
    if (kid.kind == Kind::text && mounted.node.props.selectable != kid.props.selectable)
      return false;
    if (kid.kind == Kind::button &&
        mounted.node.props.routeStyle.has_value() != kid.props.routeStyle.has_value())
      return false;
    return true;
  };

  bool sameOrder = old.size() == kids.size();
  for (size_t i = 0; sameOrder && i < kids.size(); ++i) sameOrder = old[i]->node.id == kids[i].id;
  if (sameOrder) {
    // The common case of a poll: every child where it was.
    for (size_t i = 0; i < kids.size(); ++i) {
      if (fits(*old[i], kids[i])) {
        update(old[i], kids[i], &m);
      } else {
        unmount(*old[i]);
        old[i] = create(kids[i], &m, host);
      }
    }
    if (m.type != Type::gridRow) place(m);
    return;
  }

  std::vector<std::shared_ptr<Mounted>> next;
  next.reserve(kids.size());
  std::vector<bool> taken(old.size(), false);

  // Otherwise by id; repeated ids match in order.
  std::unordered_map<std::string_view, std::vector<size_t>> byId;
  for (size_t i = old.size(); i-- > 0;) byId[old[i]->node.id].push_back(i);

  for (size_t i = 0; i < kids.size(); ++i) {
    const ViewNode& kid = kids[i];
    std::shared_ptr<Mounted> match;
    if (auto it = byId.find(kid.id); it != byId.end() && !it->second.empty()) {
      size_t j = it->second.back();
      it->second.pop_back();
      match = old[j];
      taken[j] = true;
    }
    if (match && fits(*match, kid)) {
      update(match, kid, &m);
      next.push_back(std::move(match));
    } else {
      if (match) unmount(*match);
      next.push_back(create(kid, &m, host));
    }
  }
  for (size_t i = 0; i < old.size(); ++i) {
    if (!taken[i]) unmount(*old[i]);
  }
  old = std::move(next);
  if (m.type != Type::gridRow) place(m);
}

void Renderer::place(Mounted& m) {
  // Reused: a poll places every container of the panel again.
  static thread_local std::vector<std::tuple<QWidget*, int, int, int>> want;
  want.clear();
  const view::Props& p = m.node.props;
  if (m.type == Type::grid) {
    const Qt::Alignment a = horizontal(p.alignment) | Qt::AlignVCenter;
    int r = 0;
    for (const auto& row : m.children) {
      int c = 0;
      for (const auto& cell : row->children) {
        if (cell->widget) want.emplace_back(cell->widget, r, c, int(a));
        ++c;
      }
      ++r;
    }
    // Pieces of a grid that are not rows take a row of their own.
    for (auto& row : m.children) {
      if (row->type != Type::gridRow && row->widget) want.emplace_back(row->widget, r++, 0, 0);
    }
  } else {
    const bool column = m.type == Type::vbox;
    // A filled row places its content by its frame's alignment.
    const bool fill = !column && p.frame.fillWidth;
    const view::Alignment fillAt = p.frame.alignment;
    if (fill && (fillAt == view::Alignment::trailing || fillAt == view::Alignment::center))
      want.emplace_back(nullptr, 1, 0, 0);
    for (const auto& c : m.children) {
      if (!c->widget) continue;
      int stretch = c->type == Type::spacer ? 1 : 0;
      Qt::Alignment a;
      if (c->type != Type::spacer && c->type != Type::divider) {
        if (column) {
          if (!c->flexibleWidth) a = horizontal(p.alignment);
        } else {
          a = vertical(p.alignment);
        }
      }
      want.emplace_back(c->widget, stretch, int(a), 0);
    }
    if (fill && (fillAt == view::Alignment::leading || fillAt == view::Alignment::center))
      want.emplace_back(nullptr, 1, 0, 0);
  }
  if (want == m.placed) return;

  QLayout* layout = m.widget->layout();
  if (m.type == Type::vbox) {
    // A long list gains or loses a row: the rows that stay keep their items.
    std::vector<ColumnLayout::Entry> entries;
    entries.reserve(want.size());
    for (auto& [w, stretch, a, unused] : want) entries.push_back({w, stretch, Qt::Alignment(a)});
    static_cast<ColumnLayout*>(layout)->setItems(entries);
  } else {
    while (QLayoutItem* item = layout->takeAt(0)) delete item;
  }
  if (m.type == Type::grid) {
    auto* grid = static_cast<QGridLayout*>(layout);
    int columns = 0;
    for (auto& [w, r, c, a] : want) {
      grid->addWidget(w, r, c, Qt::Alignment(a));
      columns = std::max(columns, c + 1);
    }
    // The last column takes what is left, so long values elide instead of widening the grid.
    for (int c = 0; c < grid->columnCount(); ++c) grid->setColumnStretch(c, c == columns - 1);
  } else if (m.type == Type::hbox) {
    auto* box = static_cast<QBoxLayout*>(layout);
    for (auto& [w, stretch, a, unused] : want) {
      if (w)
        box->addWidget(w, stretch, Qt::Alignment(a));
      else
        box->addStretch(stretch);
    }
  }
  for (auto& [w, a, b, c] : want) {
    if (w && w->isHidden()) w->show();
  }
  layout->invalidate();
  m.placed = want;
}

void Renderer::unmount(Mounted& m) {
  if (m.widget) {
    m.widget->hide();
    m.widget->deleteLater();  // it may be the sender whose action is running now
    m.widget = nullptr;
  } else {
    for (auto& c : m.children) unmount(*c);
  }
  m.children.clear();
}

QWidget* Renderer::widgetAt(std::string_view path) const {
  if (!root_) return nullptr;
  const Mounted* m = root_.get();
  std::string at;
  while (at != path) {
    const Mounted* next = nullptr;
    for (const auto& c : m->children) {
      std::string p = view::childPath(at, c->node);
      if (path.substr(0, p.size()) == p && (path.size() == p.size() || path[p.size()] == '/')) {
        next = c.get();
        at = std::move(p);
        break;
      }
    }
    if (!next) return nullptr;
    m = next;
  }
  return m->widget;
}

}  // namespace qv::app::qt
