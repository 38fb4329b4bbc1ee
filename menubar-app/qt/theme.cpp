#include "menubar-app/qt/theme.h"

namespace qv::app::qt {

std::optional<QColor> namedColor(view::Color c) {
  using view::Color;
  switch (c) {
    case Color::inherited:
      return std::nullopt;
    case Color::primary:
      return QColor(0, 0, 0, 217);
    case Color::secondary:
      return QColor(0, 0, 0, 128);
    case Color::white:
      return QColor(255, 255, 255);
    case Color::clear:
      return QColor(0, 0, 0, 0);
    case Color::blue:
      return QColor(0, 122, 255);
    case Color::green:
      return QColor(40, 205, 65);
    case Color::orange:
      return QColor(255, 149, 0);
    case Color::red:
      return QColor(255, 59, 48);
  }
  return std::nullopt;
}

std::optional<QFont> styleFont(view::Font f, const QFont& base) {
  // The Mac's body text is 13 points, its caption 10 and its headline a bold body.
  switch (f) {
    case view::Font::inherited:
      return std::nullopt;
    case view::Font::caption: {
      QFont font = base;
      if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * 10.0 / 13.0);
      else
        font.setPixelSize(std::max(8, base.pixelSize() * 10 / 13));
      return font;
    }
    case view::Font::headline: {
      QFont font = base;
      font.setBold(true);
      return font;
    }
  }
  return std::nullopt;
}

QColor panelBackground() { return QColor(236, 236, 236); }

}  // namespace qv::app::qt
