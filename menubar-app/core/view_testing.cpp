#include "menubar-app/core/view_testing.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/base/utf8.h"

namespace qv::app::view {
namespace {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::vstack:
      return "vstack";
    case Kind::hstack:
      return "hstack";
    case Kind::grid:
      return "grid";
    case Kind::gridRow:
      return "row";
    case Kind::text:
      return "text";
    case Kind::label:
      return "label";
    case Kind::image:
      return "image";
    case Kind::spacer:
      return "spacer";
    case Kind::divider:
      return "divider";
    case Kind::progress:
      return "progress";
    case Kind::circle:
      return "circle";
    case Kind::button:
      return "button";
    case Kind::checkbox:
      return "checkbox";
    case Kind::picker:
      return "picker";
    case Kind::secureField:
      return "secure-field";
  }
  return "?";
}

const char* alignmentName(Alignment a) {
  switch (a) {
    case Alignment::center:
      return "center";
    case Alignment::leading:
      return "leading";
    case Alignment::trailing:
      return "trailing";
    case Alignment::top:
      return "top";
    case Alignment::bottom:
      return "bottom";
  }
  return "?";
}

const char* fontName(Font f) {
  switch (f) {
    case Font::inherited:
      return "inherited";
    case Font::caption:
      return "caption";
    case Font::headline:
      return "headline";
  }
  return "?";
}

const char* colorName(Color c) {
  switch (c) {
    case Color::inherited:
      return "inherited";
    case Color::primary:
      return "primary";
    case Color::secondary:
      return "secondary";
    case Color::white:
      return "white";
    case Color::clear:
      return "clear";
    case Color::blue:
      return "blue";
    case Color::green:
      return "green";
    case Color::orange:
      return "orange";
    case Color::red:
      return "red";
  }
  return "?";
}

void appendNumber(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendHex(std::string& out, const char* form, unsigned v) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, form, v);
  out.append(buf, static_cast<size_t>(n));
}

bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Appends s with quotes, backslashes, C0 and C1 controls and DEL escaped, and each invalid byte
// as \x{..}; everything else, all of Unicode, as it is.
void appendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // The common case, a run of printable ASCII, in one append.
    size_t plain = i;
    while (plain < s.size() && isPlain(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) return;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendHex(out, "\\u{%02x}", c);
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      appendHex(out, "\\x{%02x}", c);
    } else if (d.rune < 0xa0) {
      appendHex(out, "\\u{%02x}", static_cast<unsigned>(d.rune));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

void appendInsets(std::string& out, const Insets& e) {
  if (e.top == e.leading && e.top == e.bottom && e.top == e.trailing) {
    appendNumber(out, e.top);
    return;
  }
  for (double v : {e.top, e.leading, e.bottom, e.trailing}) {
    appendNumber(out, v);
    out += ',';
  }
  out.pop_back();
}

bool isStack(Kind k) { return k == Kind::vstack || k == Kind::hstack || k == Kind::grid; }

void dumpNode(std::string& out, const ViewNode& n, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += kindName(n.kind);
  if (n.keyed) {
    out += ' ';
    appendEscaped(out, n.id);
  } else if (std::string_view row = rowId(n); !row.empty() || n.id.find('#') != n.id.npos) {
    out += " #";
    appendQuoted(out, row);
  }
  if (!n.text.empty()) {
    out += ' ';
    appendQuoted(out, n.text);
  }
  const Props& p = n.props;
  if (!n.symbol.empty()) {
    out += " symbol=";
    appendEscaped(out, n.symbol);
  }
  if (n.kind == Kind::picker) {
    out += " selection=";
    appendQuoted(out, n.value);
  } else if (n.kind == Kind::secureField) {
    out += " value=";
    appendQuoted(out, n.value);
  } else if (n.kind == Kind::checkbox) {
    out += n.isOn ? " on" : " off";
  }
  if (isStack(n.kind)) {
    out += " alignment=";
    out += alignmentName(p.alignment);
  }
  if (p.spacing) {
    out += " spacing=";
    appendNumber(out, *p.spacing);
  }
  if (p.rowSpacing) {
    out += " row-spacing=";
    appendNumber(out, *p.rowSpacing);
  }
  if (p.padding) {
    out += " padding=";
    appendInsets(out, *p.padding);
  }
  if (p.frame.width) {
    out += " width=";
    appendNumber(out, *p.frame.width);
  }
  if (p.frame.height) {
    out += " height=";
    appendNumber(out, *p.frame.height);
  }
  if (p.frame.fillWidth) {
    out += " fill-width=";
    out += alignmentName(p.frame.alignment);
  }
  if (p.font != Font::inherited) {
    out += " font=";
    out += fontName(p.font);
  }
  if (p.color != Color::inherited) {
    out += n.kind == Kind::circle ? " fill=" : " color=";
    out += colorName(p.color);
  }
  if (p.lineLimit) {
    out += " line-limit=";
    appendNumber(out, *p.lineLimit);
  }
  if (p.selectable) out += " selectable";
  if (!p.accessibilityLabel.empty()) {
    out += " accessibility-label=";
    appendQuoted(out, p.accessibilityLabel);
  }
  if (p.routeStyle) {
    out += " style=route(";
    out += p.routeStyle->selected ? "selected," : "unselected,";
    out += colorName(p.routeStyle->color);
    out += ')';
  }
  if (p.shortcut == Shortcut::defaultAction) out += " shortcut=default-action";
  if (p.labelHidden) out += " label-hidden";
  if (p.small) out += " small";
  if (p.background) {
    out += " background=card(";
    out += colorName(p.background->color);
    out += ',';
    appendNumber(out, p.background->opacity);
    out += ',';
    appendNumber(out, p.background->cornerRadius);
    out += ')';
  }
  if (p.disabled) out += " disabled";
  out += '\n';
  for (const PickerEntry& e : n.entries) {
    out.append(static_cast<size_t>(depth + 1) * 2, ' ');
    out += "entry #";
    appendQuoted(out, e.id);
    out += ' ';
    appendQuoted(out, e.text);
    out += " tag=";
    appendQuoted(out, e.tag);
    if (e.tag == n.value) out += " selected";
    out += '\n';
  }
  for (const ViewNode& c : n.children) dumpNode(out, c, depth + 1);
}

size_t countNodes(const ViewNode& n) {
  size_t total = 1 + n.entries.size();
  for (const ViewNode& c : n.children) total += countNodes(c);
  return total;
}

void walk(const ViewNode& n, const std::string& path, bool disabled,
          const std::function<bool(const ViewNode&)>& pred, std::vector<Found>& out,
          bool firstOnly) {
  disabled = disabled || n.props.disabled;
  if (pred(n)) {
    out.push_back(Found{&n, path, disabled});
    if (firstOnly) return;
  }
  for (const ViewNode& c : n.children) {
    walk(c, childPath(path, c), disabled, pred, out, firstOnly);
    if (firstOnly && !out.empty()) return;
  }
}

::testing::AssertionResult usable(const Found& f, std::string_view what, std::string_view name,
                                  bool hasAction) {
  if (!f) return ::testing::AssertionFailure() << "no " << what << " \"" << name << "\"";
  if (f.disabled) {
    return ::testing::AssertionFailure()
           << what << " \"" << name << "\" at " << f.path << " is disabled";
  }
  if (!hasAction) {
    return ::testing::AssertionFailure()
           << what << " \"" << name << "\" at " << f.path << " has no action";
  }
  return ::testing::AssertionSuccess();
}

Found findKind(const ViewNode& root, Kind kind, std::string_view text) {
  return find(root, [&](const ViewNode& n) { return n.kind == kind && n.text == text; });
}

}  // namespace

std::string dump(const ViewNode& root) {
  std::string out;
  out.reserve(countNodes(root) * 64);
  dumpNode(out, root, 0);
  return out;
}

std::vector<Found> findAll(const ViewNode& root, const std::function<bool(const ViewNode&)>& pred) {
  std::vector<Found> out;
  walk(root, "", false, pred, out, false);
  return out;
}

Found find(const ViewNode& root, const std::function<bool(const ViewNode&)>& pred) {
  std::vector<Found> out;
  walk(root, "", false, pred, out, true);
  return out.empty() ? Found{} : std::move(out.front());
}

Found findText(const ViewNode& root, std::string_view text) {
  return find(root, [&](const ViewNode& n) {
    return (n.kind == Kind::text || n.kind == Kind::label) && n.text == text;
  });
}

Found findButton(const ViewNode& root, std::string_view label) {
  return findKind(root, Kind::button, label);
}

Found findRow(const ViewNode& root, std::string_view id) {
  return find(root, [&](const ViewNode& n) {
    return n.id.find('#') != n.id.npos && !n.keyed && rowId(n) == id;
  });
}

Found findPath(const ViewNode& root, std::string_view path) {
  // Descends by prefix rather than by splitting at "/", which a row id may hold.
  const ViewNode* n = &root;
  std::string at;
  bool disabled = root.props.disabled;
  while (at != path) {
    const ViewNode* next = nullptr;
    for (const ViewNode& c : n->children) {
      std::string p = childPath(at, c);
      std::string_view rest = path.substr(0, std::min(path.size(), p.size()));
      if (rest == p && (path.size() == p.size() || path[p.size()] == '/')) {
        next = &c;
        at = std::move(p);
        break;
      }
    }
    if (next == nullptr) return Found{};
    n = next;
    disabled = disabled || n->props.disabled;
  }
  return Found{n, at, disabled};
}

::testing::AssertionResult click(const ViewNode& scope, std::string_view buttonLabel) {
  Found f = findButton(scope, buttonLabel);
  auto ok = usable(f, "button", buttonLabel, f && f.node->onPress != nullptr);
  if (ok) f.node->onPress();
  return ok;
}

::testing::AssertionResult toggle(const ViewNode& scope, std::string_view checkboxLabel) {
  Found f = findKind(scope, Kind::checkbox, checkboxLabel);
  auto ok = usable(f, "checkbox", checkboxLabel, f && f.node->onToggle != nullptr);
  if (ok) f.node->onToggle(!f.node->isOn);
  return ok;
}

::testing::AssertionResult choose(const ViewNode& scope, std::string_view pickerLabel,
                                  std::string_view tag) {
  Found f = findKind(scope, Kind::picker, pickerLabel);
  auto ok = usable(f, "picker", pickerLabel, f && f.node->onChange != nullptr);
  if (!ok) return ok;
  for (const PickerEntry& e : f.node->entries) {
    if (e.tag == tag) {
      f.node->onChange(e.tag);
      return ok;
    }
  }
  return ::testing::AssertionFailure()
         << "picker \"" << pickerLabel << "\" has no entry tagged \"" << tag << "\"";
}

::testing::AssertionResult type(const ViewNode& scope, std::string_view placeholder,
                                std::string_view text) {
  Found f = findKind(scope, Kind::secureField, placeholder);
  auto ok = usable(f, "secure field", placeholder, f && f.node->onChange != nullptr);
  if (ok) f.node->onChange(std::string(text));
  return ok;
}

}  // namespace qv::app::view
