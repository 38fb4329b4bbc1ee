// The panel's look on this toolkit: the system's named colours and text styles as the Mac draws
// them in its light appearance, and the platform defaults the view tree leaves open.
#pragma once

#include <QColor>
#include <QFont>

#include "menubar-app/core/view_tree.h"

namespace qv::app::qt {

// The panel is one column of this width; its height follows its content up to the screen.
inline constexpr int kPanelWidth = 430;
// Spacing between the children of a stack when the tree gives none.
inline constexpr int kDefaultSpacing = 8;
// A label's gap between its symbol and its title.
inline constexpr int kLabelSpacing = 5;
// Symbol images are drawn at this multiple of the font's height.
inline constexpr double kSymbolScale = 1.05;

// The colour of a named colour; none for inherited.
std::optional<QColor> namedColor(view::Color c);
// The font of a text style derived from base (the application's font); none for inherited.
std::optional<QFont> styleFont(view::Font f, const QFont& base);
// The panel's background.
QColor panelBackground();

}  // namespace qv::app::qt
