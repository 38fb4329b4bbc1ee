// The panel as plain data: a tree of view nodes that a builder function makes afresh on every
// redraw and a toolkit renders. Each node carries its identity among its siblings, so a renderer
// can keep a widget (a focused field, an open picker) across rebuilds by matching identities
// along the path from the root instead of by position.
//
// Identity of a child, as its id:
//   "3"        the child written fourth in its parent's list; a conditional child that is absent
//              still takes its slot, so the siblings after it keep theirs;
//   "3#row"    a row of a keyed list written fourth, identified by its row id whatever its place;
//   "3.1"      the second piece of a group written fourth (its pieces join the parent's children);
//   "@name"    a child given an explicit key, whatever its place.
// Row ids are expected to be unique within their list; a renderer matches repeats in order.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::app::view {

enum class Kind : uint8_t {
  vstack,
  hstack,
  grid,
  gridRow,
  text,
  label,  // a title with a symbol image before it
  image,  // a symbol image
  spacer,
  divider,
  progress,  // an indeterminate progress indicator
  circle,    // a filled disc
  button,
  checkbox,
  picker,
  secureField,
};

// Stacks align across their axis: a vertical stack leading, centre or trailing; a horizontal one
// top, centre or bottom.
enum class Alignment : uint8_t { center, leading, trailing, top, bottom };
// The system's text styles; inherited is the platform's default for the place.
enum class Font : uint8_t { inherited, caption, headline };
// The system's named colours; inherited leaves the foreground to the enclosing view.
enum class Color : uint8_t {
  inherited,
  primary,
  secondary,
  white,
  clear,
  blue,
  green,
  orange,
  red
};
enum class Shortcut : uint8_t { none, defaultAction };

struct Insets {
  double top = 0;
  double leading = 0;
  double bottom = 0;
  double trailing = 0;
  bool operator==(const Insets&) const = default;
};

struct Frame {
  std::optional<double> width;
  std::optional<double> height;
  // Takes all the width offered, its content placed by alignment.
  bool fillWidth = false;
  Alignment alignment = Alignment::center;
  bool operator==(const Frame&) const = default;
};

// A filled rounded rectangle with continuous corners behind the node.
struct Card {
  Color color = Color::inherited;
  double opacity = 1;
  double cornerRadius = 0;
  bool operator==(const Card&) const = default;
};

// The route buttons' look: filled in color when selected, outlined in it otherwise.
struct RouteStyle {
  bool selected = false;
  Color color = Color::inherited;
  bool operator==(const RouteStyle&) const = default;
};

struct PickerEntry {
  std::string id;    // identity of the entry among the picker's entries
  std::string tag;   // the selection value choosing it gives
  std::string text;  // what it shows
};

struct Props {
  Alignment alignment = Alignment::center;  // stacks and grids
  std::optional<double> spacing;            // stacks; grids: between columns
  std::optional<double> rowSpacing;         // grids: between rows
  std::optional<Insets> padding;
  Frame frame;
  std::optional<Card> background;
  Font font = Font::inherited;
  Color color = Color::inherited;  // foreground; a circle's fill
  std::optional<int> lineLimit;
  bool selectable = false;
  // Disables the node and everything in it.
  bool disabled = false;
  bool labelHidden = false;
  bool small = false;  // the small control size
  std::optional<RouteStyle> routeStyle;
  Shortcut shortcut = Shortcut::none;
  std::string accessibilityLabel;  // empty: the text itself is read
};

using PressAction = std::function<void()>;
using ToggleAction = std::function<void(bool)>;
// A picker's new tag or a field's new text.
using ChangeAction = std::function<void(const std::string&)>;

// Modifiers come in pairs so that a chain works on a temporary (moved on into its parent) and on
// a named node alike.
#define QV_VIEW_MODIFIER(name, param, ...) \
  ViewNode& name(param)& {                 \
    __VA_ARGS__;                           \
    return *this;                          \
  }                                        \
  ViewNode&& name(param)&& {               \
    __VA_ARGS__;                           \
    return std::move(*this);               \
  }

struct ViewNode {
  Kind kind = Kind::vstack;
  // This node's identity among its siblings (see the top of this file); the root's is empty.
  std::string id;
  bool keyed = false;
  // A text's text; a label's, button's, checkbox's or picker's title; a field's placeholder.
  std::string text;
  std::string symbol;  // labels and images
  std::string value;   // a picker's selected tag; a field's text
  bool isOn = false;   // checkboxes
  Props props;
  std::vector<PickerEntry> entries;
  std::vector<ViewNode> children;
  PressAction onPress;
  ToggleAction onToggle;
  ChangeAction onChange;

  QV_VIEW_MODIFIER(spacing, double v, props.spacing = v)
  QV_VIEW_MODIFIER(rowSpacing, double v, props.rowSpacing = v)
  QV_VIEW_MODIFIER(alignment, Alignment a, props.alignment = a)
  QV_VIEW_MODIFIER(padding, double all, props.padding = Insets{all, all, all, all})
  QV_VIEW_MODIFIER(padding, Insets e, props.padding = e)
  QV_VIEW_MODIFIER(width, double w, props.frame.width = w)
  QV_VIEW_MODIFIER(height, double h, props.frame.height = h)
  QV_VIEW_MODIFIER(fillWidth, Alignment a, props.frame.fillWidth = true; props.frame.alignment = a)
  QV_VIEW_MODIFIER(background, Card c, props.background = c)
  QV_VIEW_MODIFIER(font, Font f, props.font = f)
  QV_VIEW_MODIFIER(foreground, Color c, props.color = c)
  QV_VIEW_MODIFIER(lineLimit, int n, props.lineLimit = n)
  QV_VIEW_MODIFIER(selectable, bool on = true, props.selectable = on)
  QV_VIEW_MODIFIER(disabled, bool on, props.disabled = on)
  QV_VIEW_MODIFIER(labelHidden, bool on = true, props.labelHidden = on)
  QV_VIEW_MODIFIER(small, bool on = true, props.small = on)
  QV_VIEW_MODIFIER(routeStyle, RouteStyle s, props.routeStyle = s)
  QV_VIEW_MODIFIER(shortcut, Shortcut s, props.shortcut = s)
  QV_VIEW_MODIFIER(accessibilityLabel, std::string t, props.accessibilityLabel = std::move(t))
  // An explicit identity that holds wherever the node is written.
  QV_VIEW_MODIFIER(key, std::string_view k, id = "@"; id += k; keyed = true)
};

#undef QV_VIEW_MODIFIER

// Pieces that join their parent's children in place: a section that is several siblings.
struct Fragment {
  std::vector<ViewNode> nodes;
};

namespace detail {

inline size_t count(const ViewNode&) { return 1; }
inline size_t count(const Fragment& f) { return f.nodes.size(); }
template <typename T>
size_t count(const std::optional<T>& o) {
  return o ? count(*o) : 0;
}

inline void adopt(std::vector<ViewNode>& out, std::string&& slot, ViewNode&& n) {
  if (!n.keyed) n.id = std::move(slot);
  out.push_back(std::move(n));
}
inline void adopt(std::vector<ViewNode>& out, std::string&& slot, Fragment&& f) {
  for (ViewNode& n : f.nodes) {
    if (!n.keyed) n.id.insert(0, slot);
    out.push_back(std::move(n));
  }
}
template <typename T>
void adopt(std::vector<ViewNode>& out, std::string&& slot, std::optional<T>&& o) {
  if (o) adopt(out, std::move(slot), std::move(*o));
}

// The rows of a list, made when they are placed in their parent so that each row is built in
// its place (see ForEach).
template <typename Range, typename IdOf, typename Row>
struct Rows {
  const Range& range;
  IdOf idOf;
  Row row;
};

template <typename Range, typename IdOf, typename Row>
size_t count(const Rows<Range, IdOf, Row>& r) {
  return std::size(r.range);
}

template <typename Range, typename IdOf, typename Row>
void adopt(std::vector<ViewNode>& out, std::string&& slot, Rows<Range, IdOf, Row>&& r) {
  // Converts to the row in place: the vector's element is the row function's result itself.
  struct Make {
    Row& row;
    const decltype(*std::begin(r.range))& element;
    operator ViewNode() const { return row(element); }  // NOLINT: implicit by design
  };
  for (const auto& element : r.range) {
    out.emplace_back(Make{r.row, element});
    ViewNode& n = out.back();
    n.id = slot;
    n.id += '#';
    n.id += r.idOf(element);
    n.keyed = false;
  }
}

// The children written in a list, each given its slot (prefix "." inside a group).
template <typename... Items>
std::vector<ViewNode> children(const char* prefix, Items&&... items) {
  static_assert((!std::is_lvalue_reference_v<Items> && ...),
                "pieces are moved into their parent: pass temporaries or std::move");
  std::vector<ViewNode> out;
  out.reserve((count(items) + ... + size_t{0}));
  uint32_t slot = 0;
  (adopt(out, prefix + std::to_string(slot++), std::move(items)), ...);
  return out;
}

inline ViewNode node(Kind k, std::string text = {}) {
  ViewNode n;
  n.kind = k;
  n.text = std::move(text);
  return n;
}

}  // namespace detail

template <typename... Items>
ViewNode VStack(Items&&... items) {
  ViewNode n = detail::node(Kind::vstack);
  n.children = detail::children("", std::forward<Items>(items)...);
  return n;
}

template <typename... Items>
ViewNode HStack(Items&&... items) {
  ViewNode n = detail::node(Kind::hstack);
  n.children = detail::children("", std::forward<Items>(items)...);
  return n;
}

// Rows of cells; the columns line up across the rows.
template <typename... Rows>
ViewNode Grid(Rows&&... rows) {
  ViewNode n = detail::node(Kind::grid);
  n.children = detail::children("", std::forward<Rows>(rows)...);
  return n;
}

template <typename... Cells>
ViewNode GridRow(Cells&&... cells) {
  ViewNode n = detail::node(Kind::gridRow);
  n.children = detail::children("", std::forward<Cells>(cells)...);
  return n;
}

// Several pieces written as one: they become siblings in the parent, with identities below the
// group's slot.
template <typename... Items>
Fragment Group(Items&&... items) {
  return Fragment{detail::children(".", std::forward<Items>(items)...)};
}

// The rows of a list: one piece per element of range, identified by idOf(element) and made by
// row(element). Written straight into a stack or group: the range must outlive the expression.
template <typename Range, typename IdOf, typename Row>
detail::Rows<Range, IdOf, Row> ForEach(const Range& range, IdOf idOf, Row row) {
  return {range, std::move(idOf), std::move(row)};
}

// A piece present only when cond holds; built only then. Absent, it still takes its slot.
template <typename Make>
auto If(bool cond, Make make) -> std::optional<decltype(make())> {
  if (!cond) return std::nullopt;
  return make();
}

inline ViewNode Text(std::string text) { return detail::node(Kind::text, std::move(text)); }

inline ViewNode Label(std::string title, std::string symbol) {
  ViewNode n = detail::node(Kind::label, std::move(title));
  n.symbol = std::move(symbol);
  return n;
}

inline ViewNode Image(std::string symbol) {
  ViewNode n = detail::node(Kind::image);
  n.symbol = std::move(symbol);
  return n;
}

inline ViewNode Spacer() { return detail::node(Kind::spacer); }
inline ViewNode Divider() { return detail::node(Kind::divider); }
inline ViewNode ProgressView() { return detail::node(Kind::progress); }

inline ViewNode Circle(Color fill) { return detail::node(Kind::circle).foreground(fill); }

inline ViewNode Button(std::string label, PressAction action) {
  ViewNode n = detail::node(Kind::button, std::move(label));
  n.onPress = std::move(action);
  return n;
}

inline ViewNode Checkbox(std::string label, bool isOn, ToggleAction action) {
  ViewNode n = detail::node(Kind::checkbox, std::move(label));
  n.isOn = isOn;
  n.onToggle = std::move(action);
  return n;
}

// selection is the chosen entry's tag; one that matches no entry shows no selection.
inline ViewNode Picker(std::string label, std::string selection, std::vector<PickerEntry> entries,
                       ChangeAction action) {
  ViewNode n = detail::node(Kind::picker, std::move(label));
  n.value = std::move(selection);
  n.entries = std::move(entries);
  n.onChange = std::move(action);
  return n;
}

// A masked text field in the rounded-border style; every edit goes to action.
inline ViewNode SecureField(std::string placeholder, std::string text, ChangeAction action) {
  ViewNode n = detail::node(Kind::secureField, std::move(placeholder));
  n.value = std::move(text);
  n.onChange = std::move(action);
  return n;
}

// The path of a child below its parent's path; the root's path is empty.
inline std::string childPath(std::string_view parentPath, const ViewNode& child) {
  std::string p;
  p.reserve(parentPath.size() + 1 + child.id.size());
  p += parentPath;
  p += '/';
  p += child.id;
  return p;
}

// The row id a child of a keyed list carries; empty for any other node.
inline std::string_view rowId(const ViewNode& n) {
  if (n.keyed) return {};
  size_t hash = n.id.find('#');
  return hash == std::string::npos ? std::string_view() : std::string_view(n.id).substr(hash + 1);
}

}  // namespace qv::app::view
