#include "menubar-app/qt/widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>
#include <QTimerEvent>
#include <QToolTip>
#include <cmath>

#include "menubar-app/core/route_button_style.h"
#include "menubar-app/qt/symbols.h"
#include "menubar-app/qt/theme.h"

namespace qv::app::qt {

void Box::setCard(std::optional<view::Card> card) {
  if (card_ == card) return;
  card_ = card;
  update();
}

void Box::setFixedWidthTop(bool on) {
  if (on == fixedWidthTop_) return;
  fixedWidthTop_ = on;
  updateGeometry();
}

bool Box::hasHeightForWidth() const {
  return fixedWidthTop_ ? false : QWidget::hasHeightForWidth();
}

QSize Box::sizeHint() const {
  if (!fixedWidthTop_ || !layout()) return QWidget::sizeHint();
  const int w = minimumWidth();
  const int h = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(w)
                                              : layout()->totalSizeHint().height();
  return {w, h};
}

QSize Box::minimumSizeHint() const {
  return fixedWidthTop_ ? sizeHint() : QWidget::minimumSizeHint();
}

void Box::paintEvent(QPaintEvent*) {
  if (!card_) return;
  auto color = namedColor(card_->color);
  if (!color) color = palette().color(QPalette::WindowText);
  color->setAlphaF(float(color->alphaF() * card_->opacity));
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(*color);
  p.drawRoundedRect(QRectF(rect()), card_->cornerRadius, card_->cornerRadius);
}

// ---- TextView

TextView::TextView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  QSizePolicy sp = sizePolicy();
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
}

void TextView::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  invalidate();
}

void TextView::setLineLimit(int lines) {
  if (lines == lineLimit_) return;
  lineLimit_ = lines;
  QSizePolicy sp = sizePolicy();
  sp.setHeightForWidth(lineLimit_ != 1);
  setSizePolicy(sp);
  invalidate();
}

void TextView::setHorizontalAlignment(Qt::Alignment a) {
  if (a == align_) return;
  align_ = a;
  update();
}

void TextView::invalidate() {
  cachedWidth_ = -1;
  naturalWidth_ = -1;
  updateGeometry();
  update();
}

void TextView::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange) invalidate();
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(e);
}

QStringList TextView::lines(int width) const {
  const QFontMetrics fm(font());
  width = std::max(width, 1);
  if (lineLimit_ == 1) {
    QString one = text_;
    one.replace(u'\n', u' ');
    return {fm.elidedText(one, Qt::ElideRight, width)};
  }
  QStringList out;
  QTextLayout layout(text_, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (lineLimit_ > 0 && out.size() == lineLimit_ - 1) {
      QString rest = text_.mid(line.textStart());
      rest.replace(u'\n', u' ');
      out << fm.elidedText(rest, Qt::ElideRight, width);
      break;
    }
    out << text_.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  if (out.isEmpty()) out << QString();
  return out;
}

int TextView::heightForWidth(int width) const {
  const int lineHeight = QFontMetrics(font()).height();
  if (lineLimit_ == 1) return lineHeight;
  if (width != cachedWidth_) {
    cachedWidth_ = width;
    cachedHeight_ = int(lines(width).size()) * lineHeight;
  }
  return cachedHeight_;
}

bool TextView::hasHeightForWidth() const { return lineLimit_ != 1; }

QSize TextView::sizeHint() const {
  if (naturalWidth_ < 0) {
    const QFontMetrics fm(font());
    naturalWidth_ = 0;
    for (const QString& part : text_.split(u'\n'))
      naturalWidth_ = std::max(naturalWidth_, fm.horizontalAdvance(part));
    naturalWidth_ += 1;  // rounding of the advances
  }
  return {naturalWidth_, heightForWidth(naturalWidth_)};
}

QSize TextView::minimumSizeHint() const {
  const QFontMetrics fm(font());
  const int least = fm.horizontalAdvance(QStringLiteral("Mm…"));
  return {std::min(sizeHint().width(), least), fm.height()};
}

void TextView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor c = palette().color(QPalette::WindowText);
  if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.5f);
  p.setPen(c);
  p.setFont(font());
  const int lineHeight = QFontMetrics(font()).height();
  int y = 0;
  for (const QString& line : lines(width())) {
    p.drawText(QRect(0, y, width(), lineHeight), int(align_ | Qt::AlignVCenter), line);
    y += lineHeight;
  }
}

// ---- SymbolView

SymbolView::SymbolView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(std::string symbol) {
  if (symbol == symbol_) return;
  symbol_ = std::move(symbol);
  update();
}

int SymbolView::side() const {
  return int(std::lround(QFontMetrics(font()).height() * kSymbolScale));
}

QSize SymbolView::sizeHint() const { return {side(), side()}; }

void SymbolView::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange) updateGeometry();
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(e);
}

void SymbolView::paintEvent(QPaintEvent*) {
  QColor c = palette().color(QPalette::WindowText);
  if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.5f);
  const int s = std::min(width(), height());
  QPixmap pm = symbolPixmap(symbol_, c, s, devicePixelRatioF());
  if (pm.isNull()) return;
  QPainter p(this);
  p.drawPixmap(QPoint((width() - s) / 2, (height() - s) / 2), pm);
}

// ---- LabelView

LabelView::LabelView(QWidget* parent)
    : QWidget(parent), symbol_(new SymbolView(this)), title_(new TextView(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kLabelSpacing);
  row->addWidget(symbol_, 0, Qt::AlignVCenter);
  row->addWidget(title_, 1);
}

// ---- Spinner

namespace {
constexpr int kSpinnerSpokes = 8;
constexpr int kSpinnerStepMs = 100;
}  // namespace

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Spinner::setSmall(bool small) {
  if (small == small_) return;
  small_ = small;
  updateGeometry();
}

QSize Spinner::sizeHint() const { return small_ ? QSize(16, 16) : QSize(28, 28); }

void Spinner::showEvent(QShowEvent*) { timer_.start(kSpinnerStepMs, this); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::timerEvent(QTimerEvent* e) {
  if (e->timerId() != timer_.timerId()) return QWidget::timerEvent(e);
  step_ = (step_ + 1) % kSpinnerSpokes;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width(), height());
  p.translate(width() / 2.0, height() / 2.0);
  QColor c(0, 0, 0);
  QPen pen;
  pen.setWidthF(side / 9);
  pen.setCapStyle(Qt::RoundCap);
  for (int i = 0; i < kSpinnerSpokes; ++i) {
    const int age = (step_ - i + kSpinnerSpokes) % kSpinnerSpokes;
    c.setAlphaF(float(0.85 - 0.09 * age));
    pen.setColor(c);
    p.setPen(pen);
    p.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.44));
    p.rotate(360.0 / kSpinnerSpokes);
  }
}

// ---- Disc

void Disc::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(palette().color(QPalette::WindowText));
  const qreal s = std::min(width(), height());
  p.drawEllipse(QRectF((width() - s) / 2, (height() - s) / 2, s, s));
}

// ---- TextButton

QSize TextButton::sizeHint() const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  const QSize content = opt.fontMetrics.size(Qt::TextShowMnemonic, text());
  // Measured as a button without text, for which styles add their padding but no least width.
  opt.text.clear();
  opt.rect.setSize(content);
  return style()->sizeFromContents(QStyle::CT_PushButton, &opt, content, this);
}

QString TextButton::displayedText() const {
  const QFontMetrics fm = fontMetrics();
  const int full = fm.size(Qt::TextShowMnemonic, text()).width();
  const int room = width() - (sizeHint().width() - full);
  if (room >= full) return text();
  return fm.elidedText(text(), Qt::ElideRight, std::max(room, 0), Qt::TextShowMnemonic);
}

bool TextButton::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip && toolTip().isEmpty() && displayedText() != text()) {
    QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), text(), this);
    return true;
  }
  return QPushButton::event(e);
}

void TextButton::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionButton opt;
  initStyleOption(&opt);
  opt.text = displayedText();
  p.drawControl(QStyle::CE_PushButton, opt);
}

// ---- RouteButton

void RouteButton::setRouteStyle(view::RouteStyle style) {
  if (style == style_) return;
  style_ = style;
  update();
}

QSize RouteButton::sizeHint() const {
  const RouteButtonBody body = RouteButtonStyle::of(style_).makeBody(false);
  const QFontMetrics fm(font());
  return {
      int(std::ceil(fm.horizontalAdvance(text()) + body.padding.leading + body.padding.trailing)) +
          1,
      int(std::ceil(fm.height() + body.padding.top + body.padding.bottom))};
}

void RouteButton::paintEvent(QPaintEvent*) {
  const RouteButtonBody body = RouteButtonStyle::of(style_).makeBody(isDown());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(0.5);
  auto colour = [&](view::Color c, double opacity) {
    QColor q = namedColor(c).value_or(palette().color(QPalette::ButtonText));
    q.setAlphaF(float(q.alphaF() * opacity));
    return q;
  };
  // Inset by half the outline so that, stroked centred on the edge, it is drawn whole; fill,
  // outline and label all lie within the shape.
  const qreal half = body.strokeWidth / 2;
  const QRectF box = QRectF(rect()).adjusted(half, half, -half, -half);
  QPainterPath shape;
  shape.addRoundedRect(box, body.cornerRadius, body.cornerRadius);
  p.fillPath(shape, colour(body.fill, body.fillOpacity));
  if (body.strokeOpacity > 0) {
    QPen pen(colour(body.stroke, body.strokeOpacity), body.strokeWidth, Qt::SolidLine, Qt::FlatCap,
             Qt::MiterJoin);
    pen.setMiterLimit(body.miterLimit);
    p.setPen(pen);
    p.drawPath(shape);
  }
  p.setPen(colour(body.foreground, 1));
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
  if (hasFocus()) {
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
  }
}

// ---- PickerView

PickerView::PickerView(QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), combo_(new QComboBox(this)) {
  title_->setTextFormat(Qt::PlainText);
  // Long entries are elided in the menu and the box keeps to its width.
  combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo_->setMinimumContentsLength(12);
  combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(title_);
  row->addWidget(combo_, 1);
}

}  // namespace qv::app::qt
