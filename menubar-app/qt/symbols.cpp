#include "menubar-app/qt/symbols.h"

#include <QByteArray>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <array>

namespace qv::app::qt {
namespace {

// Drawn in kInk on a 20 by 20 grid; kInk is replaced by the colour asked for.
constexpr std::string_view kInk = "#010203";

struct Symbol {
  std::string_view name;
  std::string_view svg;
};

constexpr std::array<Symbol, 5> kSymbols{{
    {"shield.lefthalf.filled",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20">
<path d="M10 1.6 L16.8 4.2 V9.6 C16.8 13.8 14 16.8 10 18.4 C6 16.8 3.2 13.8 3.2 9.6 V4.2 Z"
 fill="none" stroke="#010203" stroke-width="1.6" stroke-linejoin="round"/>
<path d="M10 1.6 V18.4 C6 16.8 3.2 13.8 3.2 9.6 V4.2 Z" fill="#010203"/></svg>)"},
    {"exclamationmark.triangle",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20">
<path d="M10 2.4 L18.4 17.2 H1.6 Z" fill="none" stroke="#010203" stroke-width="1.6"
 stroke-linejoin="round"/>
<rect x="9.1" y="7" width="1.8" height="5.6" rx="0.9" fill="#010203"/>
<circle cx="10" cy="14.7" r="1.1" fill="#010203"/></svg>)"},
    {"checkmark.seal.fill",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20">
<path d="M10.00 1.20 L11.97 2.66 L14.40 2.38 L15.37 4.63 L17.62 5.60 L17.34 8.03 L18.80 10.00
 L17.34 11.97 L17.62 14.40 L15.37 15.37 L14.40 17.62 L11.97 17.34 L10.00 18.80 L8.03 17.34
 L5.60 17.62 L4.63 15.37 L2.38 14.40 L2.66 11.97 L1.20 10.00 L2.66 8.03 L2.38 5.60 L4.63 4.63
 L5.60 2.38 L8.03 2.66 Z" fill="#010203"/>
<path d="M6.4 10.2 L8.9 12.7 L13.8 7.6" fill="none" stroke="#ffffff" stroke-width="1.8"
 stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
    {"wifi.slash",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20">
<path d="M2.2 7.6 C6.6 3.6 13.4 3.6 17.8 7.6" fill="none" stroke="#010203" stroke-width="1.6"
 stroke-linecap="round"/>
<path d="M4.9 10.4 C7.8 7.9 12.2 7.9 15.1 10.4" fill="none" stroke="#010203"
 stroke-width="1.6" stroke-linecap="round"/>
<path d="M7.6 13.2 C9 12.1 11 12.1 12.4 13.2" fill="none" stroke="#010203" stroke-width="1.6"
 stroke-linecap="round"/>
<circle cx="10" cy="16" r="1.3" fill="#010203"/>
<path d="M3.5 2.5 L16.5 17.5" stroke="#010203" stroke-width="1.7" stroke-linecap="round"/>
</svg>)"},
    {"clock.arrow.circlepath",
     R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20">
<path d="M3.4 11.4 A6.8 6.8 0 1 0 5.2 5.2" fill="none" stroke="#010203" stroke-width="1.6"
 stroke-linecap="round"/>
<path d="M2.6 3.4 L5.6 5.4 L3.4 8.1" fill="none" stroke="#010203" stroke-width="1.6"
 stroke-linecap="round" stroke-linejoin="round"/>
<path d="M10 6.4 V10.3 L12.6 12" fill="none" stroke="#010203" stroke-width="1.6"
 stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
}};

const Symbol* findSymbol(std::string_view name) {
  for (const Symbol& s : kSymbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

bool hasSymbol(std::string_view name) { return findSymbol(name) != nullptr; }

QPixmap symbolPixmap(std::string_view name, const QColor& color, int side, qreal ratio) {
  const Symbol* s = findSymbol(name);
  if (!s || side <= 0) return {};
  // Rows of a long list draw the same few symbols again and again.
  static QHash<QString, QPixmap> cache;
  const QString key = QString::fromUtf8(name.data(), qsizetype(name.size())) + u'|' +
                      QString::number(color.rgba(), 16) + u'|' + QString::number(side) + u'|' +
                      QString::number(ratio);
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;

  QByteArray svg(s->svg.data(), qsizetype(s->svg.size()));
  svg.replace(QByteArray(kInk.data(), qsizetype(kInk.size())),
              color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(svg);
  const int px = int(side * ratio + 0.5);
  QPixmap pm(px, px);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(color.alphaF());
    renderer.render(&p, QRectF(0, 0, px, px));
  }
  pm.setDevicePixelRatio(ratio);
  cache.insert(key, pm);
  return pm;
}

QIcon symbolIcon(std::string_view name, const QColor& color) {
  QIcon icon;
  for (int side : {16, 22, 32, 64}) icon.addPixmap(symbolPixmap(name, color, side));
  return icon;
}

}  // namespace qv::app::qt
