// The symbol images the panel names, drawn for this app as small SVG files in one colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string_view>

namespace qv::app::qt {

// True when name is one of the symbols drawn here.
bool hasSymbol(std::string_view name);
// The symbol as a square pixmap of side pixels (device independent) in color at the given
// device pixel ratio; a null pixmap for a name that is not drawn here.
QPixmap symbolPixmap(std::string_view name, const QColor& color, int side, qreal ratio = 1);
// The symbol as an icon (the tray's), in color.
QIcon symbolIcon(std::string_view name, const QColor& color);

}  // namespace qv::app::qt
