/*
 * Supplies the custom-drawn Qt controls and the shared helpers they paint with. A per-widget DPI,
 * stored as a dynamic property and inherited from the nearest ancestor that sets it, feeds Scaled
 * and ControlFont, so every length and font size is written for 96 DPI and scaled at paint time.
 * Each control clears its area with the colour of the panel it sits on (ParentBackground), then
 * draws rounded shapes, line icons and elided text. Header buttons repaint the header's gradient
 * column by column, so they blend with the header behind them. ConfirmDialog builds a modal dialog
 * from these controls and reports whether it was accepted.
 */
#include "control/uControlNative.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

// Counts paints of the header, card, facts, toggle, edit frame, combo box and button; the status
// bar, sidebar and dialog do not add to it.
std::atomic<int> ControlPaintCount{0};

namespace {

// Name of the dynamic property that holds a widget's DPI; ControlDpi reads it and SetControlDpi
// writes it.
const char* kDpiProperty = "controlDpi";

// A negative width is raised to 0, so the text collapses to its ellipsis form instead of being
// passed a negative width.
QString Elided(const QFont& font, const QString& text, int width) {
  return QFontMetrics(font).elidedText(text, Qt::ElideRight, std::max(0, width));
}

// True for our own panels, whose colour the controls on them take as background.
QColor PanelColour(const QWidget* parent) {
  // Only the immediate parent is checked: a card gives white, a sidebar its sidebar colour, a
  // status bar its current colour, then any widget with a valid "panelColour" property; anything
  // else falls back to the page colour.
  if (parent == nullptr) return ControlColour::Page;
  if (auto* bar = qobject_cast<const QWidget*>(parent); bar != nullptr) {
    if (dynamic_cast<const TControlCard*>(bar)) return ControlColour::White;
    if (dynamic_cast<const TControlSidebar*>(bar)) return ControlColour::Sidebar;
    if (auto* status = dynamic_cast<const TControlStatusBar*>(bar)) return status->Colour();
    const QVariant colour = bar->property("panelColour");
    if (colour.isValid()) return colour.value<QColor>();
  }
  return ControlColour::Page;
}

}  // namespace

// Computes number * numerator / denominator in 64 bits, rounding half away from zero, and returns
// -1 for a zero denominator. Example: MulDiv(5, 144, 96) has product 720 and half 48, giving (720
// + 48) / 96 = 8; MulDiv(-5, 144, 96) gives -8.
int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const long long product = static_cast<long long>(number) * numerator;
  const long long half = std::llabs(static_cast<long long>(denominator)) / 2;
  const bool negative = (product < 0) != (denominator < 0);
  const long long magnitude = (std::llabs(product) + half) / std::llabs(static_cast<long long>(denominator));
  return static_cast<int>(negative ? -magnitude : magnitude);
}

// Walks from the widget up through its parents and returns the first positive DPI property it
// finds, or 96 if none is set or the widget is null.
int ControlDpi(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant dpi = w->property(kDpiProperty);
    if (dpi.isValid() && dpi.toInt() > 0) return dpi.toInt();
  }
  return 96;
}

// Children that set no value of their own inherit this one through ControlDpi.
void SetControlDpi(QWidget* widget, int dpi) { widget->setProperty(kDpiProperty, dpi); }

// Converts a length given at 96 DPI to the widget's DPI, e.g. 18 at 144 DPI gives 27.
int Scaled(const QWidget* widget, int length) { return MulDiv(length, ControlDpi(widget), 96); }

QString ControlFontFamily() {
  // The family is chosen once, on the first call: the first installed name from a fixed preference
  // list, or else the application's default family.
  static const QString family = [] {
    const QStringList installed = QFontDatabase::families();
    for (const char* name : {"Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans SC",
                             "WenQuanYi Micro Hei", "Source Han Sans SC", "Droid Sans Fallback"})
      if (installed.contains(QString::fromUtf8(name))) return QString::fromUtf8(name);
    return QApplication::font().family();
  }();
  return family;
}

QFont ControlFont(int dpi, double points, bool bold) {
  QFont font(ControlFontFamily());
  // Converts points to pixels at the given DPI, with a minimum of 1: 10 pt is 13 px at 96 DPI
  // (13.33 rounded) and 20 px at 144 DPI.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(points * dpi / 72.0))));
  font.setBold(bold);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

QFont ControlFont(const QWidget* widget, double points, bool bold) {
  return ControlFont(ControlDpi(widget), points, bold);
}

// Moves each RGB channel percent of the way from c1 to c2 using integer arithmetic; the percent is
// clamped to 0..100 and alpha is dropped. Example: 9% from white toward (36, 104, 213) gives red
// 255 + 9 * (-219) / 100 = 236.
QColor Blend(const QColor& c1, const QColor& c2, int percent) {
  const int p = std::clamp(percent, 0, 100);
  auto mix = [p](int a, int b) { return a + p * (b - a) / 100; };
  return QColor(mix(c1.red(), c2.red()), mix(c1.green(), c2.green()), mix(c1.blue(), c2.blue()));
}

// Insets the shape by half a pixel and shrinks it by one pixel, so a 1-px stroke lands on pixel
// centres and stays inside the rect. The diameter is capped at the width and height, which turns
// an oversize diameter into a pill or circle. An invalid fill or stroke colour skips that part.
void DrawRoundRect(QPainter& painter, const QRect& rect, int diameter, const QColor& fill, const QColor& stroke) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  const double w = std::max(1, rect.width() - 1);
  const double h = std::max(1, rect.height() - 1);
  const double d = std::min<double>({static_cast<double>(diameter), w, h});
  QPainterPath path;
  path.addRoundedRect(QRectF(rect.left() + 0.5, rect.top() + 0.5, w, h), d / 2, d / 2);
  if (fill.isValid()) painter.fillPath(path, fill);
  if (stroke.isValid()) {
    painter.setPen(QPen(stroke, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
  painter.restore();
}

// Builds the same rounded shape as DrawRoundRect and clips to it, so a strip of the given width
// along the left edge follows the rounded corners; the card uses this for its accent stripe.
void FillClippedLeft(QPainter& painter, const QRect& rect, int diameter, int width, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  const double w = std::max(1, rect.width() - 1);
  const double h = std::max(1, rect.height() - 1);
  const double d = std::min<double>({static_cast<double>(diameter), w, h});
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect.left() + 0.5, rect.top() + 0.5, w, h), d / 2, d / 2);
  painter.setClipPath(shape);
  painter.fillRect(QRect(rect.left(), rect.top(), width, rect.height()), colour);
  painter.restore();
}

// Any index not listed here, including 6, 9, 10 and 14, takes the accent colour.
QColor IconColour(int index) {
  switch (index) {
    case 1:
      return {36, 104, 213};
    case 2:
      return {17, 149, 158};
    case 3:
      return {125, 93, 203};
    case 4:
      return {208, 158, 14};
    case 5:
      return {115, 114, 187};
    case 7:
      return {22, 140, 124};
    case 8:
    case 12:
      return {209, 73, 108};
    case 11:
      return {208, 88, 130};
    case 13:
      return {10, 154, 183};
    default:
      return ControlColour::Accent;
  }
}

void DrawIcon(QPainter& painter, int index, int x, int y, int size, const QColor& colour) {
  // Index 0 or below, or a non-positive size, draws nothing; an index with no case of its own
  // draws the ring-and-dot glyph.
  if (index <= 0 || size <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.translate(x, y);
  painter.scale(size / 24.0, size / 24.0);  // glyphs are drawn on a 24-unit grid
  // The pen width is in grid units and scales with the icon, so an 18-px icon gets a 1.5-px
  // stroke.
  QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  switch (index) {
    case 1:  // overview: four tiles
      painter.drawRoundedRect(QRectF(3, 3, 7.5, 7.5), 1.5, 1.5);
      painter.drawRoundedRect(QRectF(13.5, 3, 7.5, 7.5), 1.5, 1.5);
      painter.drawRoundedRect(QRectF(3, 13.5, 7.5, 7.5), 1.5, 1.5);
      painter.drawRoundedRect(QRectF(13.5, 13.5, 7.5, 7.5), 1.5, 1.5);
      break;
    case 2:  // machines: a screen on a stand
      painter.drawRoundedRect(QRectF(3, 4, 18, 12), 2, 2);
      painter.drawLine(QPointF(12, 16), QPointF(12, 20));
      painter.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
      break;
    case 3: {  // connection settings: three sliders
      for (int row = 0; row < 3; ++row) {
        const double ly = 6 + row * 6;
        painter.drawLine(QPointF(3, ly), QPointF(21, ly));
        const double knob = row == 1 ? 15 : (row == 0 ? 8 : 11);
        painter.setBrush(ControlColour::White);
        painter.drawEllipse(QPointF(knob, ly), 2.2, 2.2);
        painter.setBrush(Qt::NoBrush);
      }
      break;
    }
    case 4: {  // updates: a circular arrow with a down stroke
      // Qt arc angles are in sixteenths of a degree: this draws 280 degrees starting at 60,
      // leaving a gap at the top right.
      painter.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 280 * 16);
      painter.drawLine(QPointF(12, 8), QPointF(12, 15));
      painter.drawLine(QPointF(9, 12.5), QPointF(12, 15.5));
      painter.drawLine(QPointF(15, 12.5), QPointF(12, 15.5));
      break;
    }
    case 5:  // logs: a sheet with lines
      painter.drawRoundedRect(QRectF(5, 3, 14, 18), 2, 2);
      painter.drawLine(QPointF(8.5, 8), QPointF(15.5, 8));
      painter.drawLine(QPointF(8.5, 12), QPointF(15.5, 12));
      painter.drawLine(QPointF(8.5, 16), QPointF(13, 16));
      break;
    case 7: {  // start: a play triangle
      QPainterPath play;
      play.moveTo(8, 5);
      play.lineTo(19, 12);
      play.lineTo(8, 19);
      play.closeSubpath();
      painter.drawPath(play);
      break;
    }
    case 8:
    case 12:  // stop: a rounded square
      painter.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
      break;
    case 9:  // restart: two arrows around a circle
      painter.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 150 * 16);
      painter.drawArc(QRectF(4, 4, 16, 16), 210 * 16, 150 * 16);
      painter.drawLine(QPointF(18.9, 8), QPointF(19.5, 4));
      painter.drawLine(QPointF(18.9, 8), QPointF(15, 7.5));
      painter.drawLine(QPointF(5.1, 16), QPointF(4.5, 20));
      painter.drawLine(QPointF(5.1, 16), QPointF(9, 16.5));
      break;
    case 10: {  // folder
      QPainterPath folder;
      folder.moveTo(3, 7);
      folder.lineTo(9, 7);
      folder.lineTo(11, 9);
      folder.lineTo(21, 9);
      folder.lineTo(21, 19);
      folder.lineTo(3, 19);
      folder.closeSubpath();
      painter.drawPath(folder);
      break;
    }
    case 11: {  // maintenance: a shield with a check
      QPainterPath shield;
      shield.moveTo(12, 3);
      shield.lineTo(20, 6);
      shield.lineTo(20, 12);
      shield.cubicTo(20, 17, 16, 20, 12, 21.5);
      shield.cubicTo(8, 20, 4, 17, 4, 12);
      shield.lineTo(4, 6);
      shield.closeSubpath();
      painter.drawPath(shield);
      painter.drawLine(QPointF(8.5, 12), QPointF(11, 14.5));
      painter.drawLine(QPointF(11, 14.5), QPointF(15.5, 9.5));
      break;
    }
    case 13:  // cache: a stack of discs
      painter.drawEllipse(QRectF(4, 3, 16, 6));
      painter.drawArc(QRectF(4, 8.5, 16, 6), 180 * 16, 180 * 16);
      painter.drawArc(QRectF(4, 14, 16, 6), 180 * 16, 180 * 16);
      painter.drawLine(QPointF(4, 6), QPointF(4, 17));
      painter.drawLine(QPointF(20, 6), QPointF(20, 17));
      break;
    case 14:  // search: a magnifier
      painter.drawEllipse(QRectF(4, 4, 11, 11));
      painter.drawLine(QPointF(13.5, 13.5), QPointF(20, 20));
      break;
    default:  // any other index: a dot in a ring
      painter.drawEllipse(QRectF(5, 5, 14, 14));
      painter.setBrush(colour);
      painter.drawEllipse(QPointF(12, 12), 2.5, 2.5);
      break;
  }
  painter.restore();
}

// The colour comes from the control's parent panel, not from the control itself; a null control
// gives the page colour.
QColor ParentBackground(const QWidget* control) { return PanelColour(control ? control->parentWidget() : nullptr); }

// Repeats the header's linear gradient at column x, so header buttons can repaint the strip behind
// them. With width 101 (w = 100), x = 0 gives (20, 54, 99) and x = 100 gives (22, 112, 178), the
// same end colours paintEvent uses.
QColor HeaderGradientAt(int x, int width) {
  const int w = std::max(1, width - 1);
  const int cx = std::clamp(x, 0, w);
  return QColor(20 + 2 * cx / w, 54 + 58 * cx / w, 99 + 79 * cx / w);
}

// ---------------------------------------------------------------- header, bars, sidebar

TControlHeader::TControlHeader(QWidget* parent) : QWidget(parent) {}

void TControlHeader::paintEvent(QPaintEvent*) {
  ++ControlPaintCount;
  QPainter painter(this);
  // The gradient ends at width - 1, matching the span HeaderGradientAt uses, so button backgrounds
  // line up with the header.
  QLinearGradient gradient(0, 0, std::max(1, width() - 1), 0);
  gradient.setColorAt(0, QColor(20, 54, 99));
  gradient.setColorAt(1, QColor(22, 112, 178));
  painter.fillRect(rect(), gradient);
  const int line = Scaled(this, 2);
  // A scaled accent line, 2 px at 96 DPI, runs along the bottom edge.
  painter.fillRect(QRect(0, height() - line, width(), line), QColor(55, 194, 206));
}

// The header is the window's caption: a press starts moving the window.
void TControlHeader::mousePressEvent(QMouseEvent* event) {
  // Sends the global press position; the base handler still runs afterwards.
  if (event->button() == Qt::LeftButton) emit DragStarted(event->globalPosition().toPoint());
  QWidget::mousePressEvent(event);
}

void TControlHeader::mouseDoubleClickEvent(QMouseEvent* event) {
  // Only a left-button double click emits the signal; other buttons are not passed to the base
  // class.
  if (event->button() == Qt::LeftButton) emit DoubleClicked();
}

TControlStatusBar::TControlStatusBar(QWidget* parent) : QWidget(parent) {}

void TControlStatusBar::SetColour(const QColor& colour) {
  // An unchanged colour does not trigger a repaint. Controls on this bar read the colour through
  // PanelColour.
  if (FColour == colour) return;
  FColour = colour;
  update();
}

void TControlStatusBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), FColour);
  // A separator line, at least 1 px, along the top edge.
  painter.fillRect(QRect(0, 0, width(), std::max(1, Scaled(this, 1))), ControlColour::Line);
}

TControlSidebar::TControlSidebar(QWidget* parent) : QWidget(parent) {}

void TControlSidebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ControlColour::Sidebar);
  const int edge = std::max(1, Scaled(this, 1));
  // A separator line along the right edge, toward the content area.
  painter.fillRect(QRect(width() - edge, 0, edge, height()), ControlColour::Line);
}

// ---------------------------------------------------------------- scroll box

TControlScrollBox::TControlScrollBox(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  // The content widget follows the viewport width; only vertical scrolling is possible because the
  // horizontal bar is always off.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  verticalScrollBar()->setTracking(true);
  auto* content = new QWidget;
  content->setAutoFillBackground(true);
  QPalette palette = content->palette();
  palette.setColor(QPalette::Window, ControlColour::Page);
  content->setPalette(palette);
  setWidget(content);
  // The viewport gets the same page-coloured palette, so the area below short content matches the
  // content.
  viewport()->setAutoFillBackground(true);
  viewport()->setPalette(palette);
}

// Scrolls by whole wheel notches of 120 units and keeps the leftover in FWheelRemainder, so small
// high-resolution deltas add up. Example: two deltas of 60 scroll nothing, then one notch; at 96
// DPI with 3 lines a notch moves 18 * 3 = 54 px. A negative delta scrolls down. A negative line
// setting counts as 3; a zero setting or zero delta clears the remainder and returns false.
bool TControlScrollBox::ScrollWheel(int delta) {
  int lines = QApplication::wheelScrollLines();
  if (lines < 0) lines = 3;
  if (lines == 0 || delta == 0) {
    FWheelRemainder = 0;
    return false;
  }
  delta += FWheelRemainder;
  FWheelRemainder = delta % 120;
  const int notches = delta / 120;
  if (notches == 0) return true;
  const int step = Scaled(this, 18) * lines;
  QScrollBar* bar = verticalScrollBar();
  const int top = std::max(0, bar->maximum());  // the range minus the client height
  // The new value is clamped to the scroll range so that overshoot stops at the ends.
  bar->setValue(std::clamp(bar->value() - notches * step, 0, top));
  return true;
}

void TControlScrollBox::wheelEvent(QWheelEvent* event) {
  // Wheel turns with Shift or Ctrl, and purely horizontal turns, go to QScrollArea's default
  // handling.
  const bool modified = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
  if (!modified && event->angleDelta().y() != 0) {
    ScrollWheel(event->angleDelta().y());
    event->accept();
    return;
  }
  QScrollArea::wheelEvent(event);
}

// ---------------------------------------------------------------- card

TControlCard::TControlCard(QWidget* parent) : QWidget(parent) {}

// A square badge, 34 px at 96 DPI, placed 18 px in from the top and right edges.
QRect TControlCard::BadgeRect() const {
  const int side = Scaled(this, 34);
  const int right = width() - Scaled(this, 18);
  return QRect(right - side, Scaled(this, 18), side, side);
}

void TControlCard::paintEvent(QPaintEvent*) {
  ++ControlPaintCount;
  QPainter painter(this);
  // The page colour fills the corners outside the rounded card before the white body is drawn.
  painter.fillRect(rect(), ControlColour::Page);
  const QRect inner = rect().adjusted(1, 1, -1, -1);
  const int corner = Scaled(this, 24);
  DrawRoundRect(painter, inner, corner, ControlColour::White, ControlColour::Line);
  // The accent stripe is 4 px at 96 DPI and is only drawn for a valid Accent colour.
  if (Accent.isValid()) FillClippedLeft(painter, inner, corner, Scaled(this, 4), Accent);
  if (Mark > 0) {
    const QRect badge = BadgeRect();
    // The badge background is white tinted 9% toward the icon's colour.
    DrawRoundRect(painter, badge, Scaled(this, 10), Blend(ControlColour::White, IconColour(Mark), 9),
                  ControlColour::None);
    const int offset = Scaled(this, 8);
    DrawIcon(painter, Mark, badge.left() + offset, badge.top() + offset, Scaled(this, 18), IconColour(Mark));
  }
}

// ---------------------------------------------------------------- facts

TControlFacts::TControlFacts(QWidget* parent) : QWidget(parent) { resize(Scaled(this, 320), Scaled(this, 82)); }

// FKeys, FValues and FTones are parallel lists; Clear and Add keep them the same length, which
// paintEvent relies on when it indexes all three.
void TControlFacts::Clear() {
  FKeys.clear();
  FValues.clear();
  FTones.clear();
  update();
}

void TControlFacts::Add(const QString& key, const QString& value, const QColor& tone) {
  FKeys << key;
  FValues << value;
  FTones.push_back(tone);
  update();
}

// A single entry with an empty key puts the widget in message mode, which paintEvent and
// VisibleLines test for.
void TControlFacts::SetMessage(const QString& text) {
  Clear();
  Add(QString(), text);
}

// Rows without a key give only their value; the lines are joined with CRLF.
QString TControlFacts::Text() const {
  QStringList lines;
  for (int i = 0; i < FKeys.size(); ++i)
    lines << (FKeys[i].isEmpty() ? FValues[i] : FKeys[i] + QLatin1Char(' ') + FValues[i]);
  return lines.join(QStringLiteral("\r\n"));
}

// Counts the rows that fit in the height, allowing 4 px of overflow at 96 DPI. Example: height 82
// with 26-px rows fits 3, because the fourth would end at 104 > 86. Message mode always counts 1
// and an empty list counts 0.
int TControlFacts::VisibleLines() const {
  if (FKeys.size() == 1 && FKeys[0].isEmpty()) return 1;
  const int lineHeight = Scaled(this, 26);
  const int slack = Scaled(this, 4);
  int shown = 0;
  for (int i = 0; i < FKeys.size(); ++i) {
    if ((i + 1) * lineHeight > height() + slack) break;
    ++shown;
  }
  return shown;
}

void TControlFacts::paintEvent(QPaintEvent*) {
  ++ControlPaintCount;
  QPainter painter(this);
  painter.fillRect(rect(), ParentBackground(this));
  // In message mode the text wraps across the whole widget in grey, without a key column.
  if (FKeys.size() == 1 && FKeys[0].isEmpty()) {
    painter.setFont(ControlFont(this, 10));
    painter.setPen(ControlColour::GreyText);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, FValues[0]);
    return;
  }
  const int lineHeight = Scaled(this, 26);
  // Keys sit in a fixed column, 76 px at 96 DPI, and values take the rest of the width; each is
  // elided to its column.
  const int keyWidth = Scaled(this, 76);
  const QFont keyFont = ControlFont(this, 9);
  const QFont valueFont = ControlFont(this, 10);
  const int shown = VisibleLines();
  for (int i = 0; i < shown; ++i) {
    const int top = i * lineHeight;
    painter.setFont(keyFont);
    painter.setPen(ControlColour::GreyText);
    painter.drawText(QRect(0, top, keyWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     Elided(keyFont, FKeys[i], keyWidth));
    painter.setFont(valueFont);
    // An invalid tone means the default dark text colour.
    painter.setPen(FTones[i].isValid() ? FTones[i] : ControlColour::DarkText);
    const int valueWidth = width() - keyWidth;
    painter.drawText(QRect(keyWidth, top, valueWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     Elided(valueFont, FValues[i], valueWidth));
  }
}

// ---------------------------------------------------------------- toggle

TControlToggle::TControlToggle(const QString& caption, QWidget* parent) : QCheckBox(caption, parent) {
  // Hover attributes let enterEvent and leaveEvent update FHover, which picks the track colour.
  setAttribute(Qt::WA_Hover, true);
  setMouseTracking(true);
  resize(width(), Scaled(this, 43));
}

void TControlToggle::enterEvent(QEnterEvent* event) {
  FHover = true;
  update();
  QCheckBox::enterEvent(event);
}

void TControlToggle::leaveEvent(QEvent* event) {
  FHover = false;
  update();
  QCheckBox::leaveEvent(event);
}

// A double click is two toggles to the user, as the first click already toggled once.
void TControlToggle::mouseDoubleClickEvent(QMouseEvent* event) {
  // A disabled toggle, or a non-left button, goes to QCheckBox's own double-click handling.
  if (event->button() == Qt::LeftButton && isEnabled()) {
    toggle();
    return;
  }
  QCheckBox::mouseDoubleClickEvent(event);
}

void TControlToggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  RenderOn(painter, 0, 0);
}

// Paints at an offset, so the toggle can also be drawn into another widget's painter; save and
// restore keep that painter's state unchanged.
void TControlToggle::RenderOn(QPainter& painter, int x, int y) {
  ++ControlPaintCount;
  painter.save();
  painter.translate(x, y);
  painter.fillRect(QRect(0, 0, width(), height()), ParentBackground(this));
  const int trackW = Scaled(this, 40), trackH = Scaled(this, 22);
  const QRect track(Scaled(this, 2), (height() - trackH) / 2, trackW, trackH);
  QColor trackColour = isChecked() ? (FHover ? QColor(23, 70, 183) : ControlColour::Accent)
                                   : (FHover ? QColor(190, 203, 214) : QColor(208, 218, 227));
  // A disabled track is shown washed 55% toward white.
  if (!isEnabled()) trackColour = Blend(trackColour, ControlColour::White, 55);
  DrawRoundRect(painter, track, trackH, trackColour, ControlColour::None);
  const int inset = Scaled(this, 3);
  const int knob = trackH - 2 * inset;
  // At 96 DPI the track spans x 2..41 and the knob is 22 - 6 = 16 px, so a checked knob sits at 41
  // + 1 - 3 - 16 = 23 and an unchecked one at 5.
  const int knobX = isChecked() ? track.right() + 1 - inset - knob : track.left() + inset;
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(ControlColour::White);
  painter.setPen(QPen(isChecked() ? ControlColour::White : QColor(179, 193, 205), 1));
  painter.drawEllipse(QRectF(knobX + 0.5, track.top() + inset + 0.5, knob - 1, knob - 1));
  const QFont font = ControlFont(this, 10);
  painter.setFont(font);
  painter.setPen(isEnabled() ? ControlColour::DarkText : ControlColour::GreyText);
  // The caption starts 12 px (at 96 DPI) to the right of the track and is elided to the rest of
  // the width.
  const int textX = track.right() + 1 + Scaled(this, 12);
  painter.drawText(QRect(textX, 0, width() - textX, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   Elided(font, text(), width() - textX));
  if (hasFocus()) {
    const int out = Scaled(this, 2);
    // The focus ring sits 2 px outside the track.
    DrawRoundRect(painter, track.adjusted(-out, -out, out, out), Scaled(this, 26), ControlColour::None,
                  ControlColour::Focus);
  }
  painter.restore();
}

// ---------------------------------------------------------------- edit frame

TControlEditFrame::TControlEditFrame(QWidget* parent) : QWidget(parent), FEdit(new QLineEdit(this)) {
  // The line edit has no frame of its own; this widget paints the rounded border around it.
  FEdit->setFrame(false);
  FEdit->setFont(ControlFont(this, 10));
  QPalette palette = FEdit->palette();
  palette.setColor(QPalette::Base, ControlColour::White);
  palette.setColor(QPalette::Text, ControlColour::DarkText);
  FEdit->setPalette(palette);
  // The filter watches the edit's focus so the border can switch to the accent colour.
  FEdit->installEventFilter(this);
  resize(Scaled(this, 320), Scaled(this, 43));
  LayoutEdit();
}

void TControlEditFrame::SetIcon(int icon) {
  FIcon = icon;
  LayoutEdit();
  update();
}

void TControlEditFrame::LayoutEdit() {
  FEdit->setFont(ControlFont(this, 10));
  // With an icon the text starts 40 px in (at 96 DPI) so it clears the glyph, otherwise 12 px; the
  // right margin is 12 px. At width 320 with an icon the edit is 320 - 40 - 12 = 268 px wide.
  const int left = Scaled(this, FIcon > 0 ? 40 : 12);
  const int width = std::max(1, this->width() - left - Scaled(this, 12));
  const int height = FEdit->sizeHint().height();
  // The edit keeps its natural height and is centred vertically in the frame.
  FEdit->setGeometry(left, (this->height() - height) / 2, width, height);
}

void TControlEditFrame::resizeEvent(QResizeEvent*) { LayoutEdit(); }

void TControlEditFrame::changeEvent(QEvent* event) {
  // After reparenting the inherited DPI may differ, so the font and geometry are worked out again.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::ParentChange) LayoutEdit();
  QWidget::changeEvent(event);
}

bool TControlEditFrame::eventFilter(QObject* watched, QEvent* event) {
  // The event is not consumed; it only triggers a repaint of the border.
  if (watched == FEdit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
  return QWidget::eventFilter(watched, event);
}

void TControlEditFrame::paintEvent(QPaintEvent*) {
  ++ControlPaintCount;
  QPainter painter(this);
  painter.fillRect(rect(), ParentBackground(this));
  DrawRoundRect(painter, rect().adjusted(1, 1, -1, -1), Scaled(this, 12), ControlColour::White,
                FEdit->hasFocus() ? ControlColour::Accent : QColor(190, 205, 217));
  if (FIcon > 0) {
    const int size = Scaled(this, 16);
    DrawIcon(painter, FIcon, Scaled(this, 15), (height() - size) / 2, size, ControlColour::GreyText);
  }
}

// ---------------------------------------------------------------- combo box

namespace {

class TComboItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The combo box is the delegate's parent, so its DPI sets a row height of 35 px at 96 DPI; the
  // width is left to the base class.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto* owner = qobject_cast<const QWidget*>(parent());
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), Scaled(owner, 35));
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto* owner = qobject_cast<const QWidget*>(parent());
    // Hovered and selected rows share one highlight.
    const bool selected = option.state & (QStyle::State_Selected | QStyle::State_MouseOver);
    painter->fillRect(option.rect, selected ? QColor(227, 239, 252) : ControlColour::White);
    const QFont font = ControlFont(owner, 10);
    painter->setFont(font);
    painter->setPen(selected ? ControlColour::Accent : ControlColour::DarkText);
    const QRect text = option.rect.adjusted(Scaled(owner, 10), 0, -Scaled(owner, 4), 0);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, Elided(font, index.data().toString(), text.width()));
  }
};

}  // namespace

TControlComboBox::TControlComboBox(QWidget* parent) : QComboBox(parent) {
  setItemDelegate(new TComboItemDelegate(this));
  setFont(ControlFont(this, 10));
  resize(Scaled(this, 200), Scaled(this, 37));
}

void TControlComboBox::changeEvent(QEvent* event) {
  // On a font change the height is fixed again at 37 px (at 96 DPI).
  if (event->type() == QEvent::FontChange) setFixedHeight(Scaled(this, 37));
  QComboBox::changeEvent(event);
}

void TControlComboBox::paintEvent(QPaintEvent*) {
  ++ControlPaintCount;
  QPainter painter(this);
  painter.fillRect(rect(), ParentBackground(this));
  DrawRoundRect(painter, rect().adjusted(1, 1, -1, -1), Scaled(this, 12), ControlColour::White,
                hasFocus() ? ControlColour::Accent : QColor(190, 205, 217));
  const QFont font = ControlFont(this, 10);
  painter.setFont(font);
  painter.setPen(ControlColour::DarkText);
  // The text is elided so it stays clear of the right-hand zone (30 px at 96 DPI) where the
  // chevron is drawn.
  const int arrowZone = Scaled(this, 30);
  const QRect text(Scaled(this, 10), 0, width() - Scaled(this, 10) - arrowZone, height());
  painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, Elided(font, currentText(), text.width()));
  // A small chevron for the drop-down.
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The stroke is 1.5 px at 96 DPI and 2.25 px at 144 DPI, never under 1.
  painter.setPen(QPen(ControlColour::GreyText, std::max(1.0, ControlDpi(this) / 96.0 * 1.5)));
  const double cx = width() - arrowZone / 2.0, cy = height() / 2.0, a = Scaled(this, 4);
  painter.drawLine(QPointF(cx - a, cy - a / 2), QPointF(cx, cy + a / 2));
  painter.drawLine(QPointF(cx, cy + a / 2), QPointF(cx + a, cy - a / 2));
}

// ---------------------------------------------------------------- button

TControlButton::TControlButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
  setAttribute(Qt::WA_Hover, true);
  // Opaque painting is declared because every face fills its whole rect before drawing.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  resize(Scaled(this, 138), Scaled(this, 43));
  setFont(ControlFont(this, 10));
  setCursor(Qt::PointingHandCursor);
}

void TControlButton::SetAccent(bool on) {
  FAccent = on;
  update();
}
void TControlButton::SetDanger(bool on) {
  FDanger = on;
  update();
}
void TControlButton::SetSelected(bool on) {
  // Only SetSelected skips the repaint when the value is unchanged.
  if (FSelected == on) return;
  FSelected = on;
  update();
}
void TControlButton::SetNavigation(bool on) {
  FNavigation = on;
  update();
}
void TControlButton::SetHeader(bool on) {
  FHeader = on;
  update();
}
void TControlButton::SetIcon(int icon) {
  FIcon = icon;
  update();
}
void TControlButton::SetChrome(int chrome) {
  FChrome = chrome;
  update();
}

void TControlButton::enterEvent(QEnterEvent* event) {
  FHover = true;
  // FHoverLevel is a blend percent in Colours; it only takes 0 or 100 here, so hover colours apply
  // in full.
  FHoverLevel = 100;
  update();
  QPushButton::enterEvent(event);
}

void TControlButton::leaveEvent(QEvent* event) {
  FHover = false;
  FHoverLevel = 0;
  update();
  QPushButton::leaveEvent(event);
}

// Starts from white fill, line border and dark text, then applies layers in order, each overriding
// the last: navigation, hover, selected, accent, danger, disabled, header, pressed. Example: a
// disabled danger button ends grey, because the disabled layer replaces the red text and pink
// fill.
TControlButton::TColours TControlButton::Colours() const {
  TColours c{ControlColour::White, ControlColour::Line, ControlColour::DarkText};
  const bool enabled = isEnabled();
  if (FNavigation) {
    c.Fill = c.Border = ControlColour::Sidebar;
    c.Text = ControlColour::GreyText;
  }
  if (enabled) {
    c.Fill = Blend(c.Fill, QColor(223, 239, 251), FHoverLevel);
    c.Border = Blend(c.Border, QColor(158, 198, 237), FHoverLevel);
  }
  if (FSelected) {
    c.Fill = c.Border = QColor(218, 235, 252);
    c.Text = ControlColour::Accent;
  }
  if (FAccent) {
    c.Fill = c.Border = ControlColour::Accent;
    c.Text = ControlColour::White;
    if (enabled) c.Fill = c.Border = Blend(ControlColour::Accent, QColor(23, 70, 183), FHoverLevel);
  }
  if (FDanger) {
    c.Text = ControlColour::Red;
    c.Border = QColor(247, 212, 216);
    c.Fill = QColor(255, 244, 247);
  }
  if (!enabled) {
    c.Fill = c.Border = QColor(239, 242, 245);
    c.Text = QColor(114, 127, 141);
  }
  // Header buttons replace every earlier layer, including the disabled one, with header colours of
  // their own.
  if (FHeader) {
    c.Fill = QColor(39, 111, 164);
    c.Text = ControlColour::White;
    c.Border = QColor(140, 179, 209);
    if (FHover && enabled) c.Fill = QColor(58, 139, 193);
    if (!enabled) {
      c.Fill = c.Border = QColor(236, 250, 245);
      c.Text = QColor(49, 97, 91);
    }
  }
  // A pressed button always changes its fill last, whatever the other flags are.
  if (isDown()) c.Fill = FAccent ? QColor(16, 76, 175) : QColor(194, 213, 231);
  return c;
}

void TControlButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  RenderOn(painter, 0, 0);
}

// A positive FChrome draws a window-caption button; otherwise the ordinary face is drawn.
void TControlButton::RenderOn(QPainter& painter, int x, int y) {
  ++ControlPaintCount;
  painter.save();
  painter.translate(x, y);
  if (FChrome > 0)
    PaintChrome(painter);
  else
    PaintFace(painter);
  painter.restore();
}

void TControlButton::PaintChrome(QPainter& painter) {
  const QWidget* header = parentWidget();
  const int headerWidth = header ? header->width() : width();
  const int left = this->x();
  // Each 1-px column takes the header gradient at this button's x offset within its parent, so the
  // button blends into the header behind it.
  for (int i = 0; i < width(); ++i) painter.fillRect(QRect(i, 0, 1, height()), HeaderGradientAt(left + i, headerWidth));
  const bool active = (FHover || isDown()) && isEnabled();
  if (active) {
    QColor fill;
    // Chrome 3 turns red on hover or press; the others lighten the gradient colour at the button's
    // centre by 16%, or 24% while pressed.
    if (FChrome == 3)
      fill = isDown() ? QColor(196, 14, 26) : QColor(232, 17, 35);
    else
      fill = Blend(HeaderGradientAt(left + width() / 2, headerWidth), ControlColour::White, isDown() ? 24 : 16);
    painter.fillRect(rect(), fill);
  }
  const double penWidth = std::max(1, ControlDpi(this) / 96);
  // Antialiasing is off for the straight glyphs so they stay crisp; only the cross turns it back
  // on.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(QPen(ControlColour::White, penWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  painter.setBrush(Qt::NoBrush);
  const int h = Scaled(this, 5);
  const int cx = width() / 2, cy = height() / 2;
  // Chrome 1 draws a bar, 2 a square, 3 a cross and 4 two offset squares; any other value leaves
  // only the background. At 96 DPI the half-size h is 5.
  switch (FChrome) {
    case 1:
      painter.drawLine(cx - h, cy, cx + h, cy);
      break;
    case 2:
      painter.drawRect(cx - h, cy - h, 2 * h, 2 * h);
      break;
    case 3:
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.drawLine(QPointF(cx - h, cy - h), QPointF(cx + h, cy + h));
      painter.drawLine(QPointF(cx + h, cy - h), QPointF(cx - h, cy + h));
      break;
    case 4: {
      // The front square is 8 px at 96 DPI, shifted down by 2 px, and the back edges sit 2 px up
      // and to the right.
      const int side = 2 * h - Scaled(this, 2);
      const int shift = Scaled(this, 2);
      const QRect front(cx - h, cy - h + shift, side, side);
      painter.drawRect(front);
      // The back square shows only its top and right edges.
      painter.drawLine(front.left() + shift, front.top() - shift, front.right() + shift, front.top() - shift);
      painter.drawLine(front.right() + shift, front.top() - shift, front.right() + shift, front.bottom() - shift);
      break;
    }
    default:
      break;
  }
}

void TControlButton::PaintFace(QPainter& painter) {
  const TColours colours = Colours();
  QColor background = ParentBackground(this);
  // Header buttons repaint the header gradient; all others fill with their panel colour, or the
  // sidebar colour in navigation mode.
  if (FHeader) {
    const QWidget* header = parentWidget();
    const int headerWidth = header ? header->width() : width();
    for (int i = 0; i < width(); ++i)
      painter.fillRect(QRect(i, 0, 1, height()), HeaderGradientAt(this->x() + i, headerWidth));
  } else {
    if (FNavigation) background = ControlColour::Sidebar;
    painter.fillRect(rect(), background);
  }
  // The 38-px corner on header buttons is capped by DrawRoundRect, giving a pill shape.
  DrawRoundRect(painter, rect().adjusted(1, 1, -1, -1), Scaled(this, FHeader ? 38 : 16), colours.Fill, colours.Border);
  // A selected navigation button gets an accent bar at its left edge, inset 13 px (at 96 DPI) from
  // top and bottom.
  if (FNavigation && FSelected)
    painter.fillRect(QRect(Scaled(this, 3), Scaled(this, 13), Scaled(this, 3), height() - 2 * Scaled(this, 13)),
                     ControlColour::Accent);

  int textLeft = -1;  // where the text area starts after an icon
  const QFont font = ControlFont(this, 10, FNavigation && FSelected);
  const QString caption = text();
  if (FIcon > 0) {
    QColor iconColour = IconColour(FIcon);
    // Accent and enabled header buttons draw the icon light; disabled buttons use a
    // header-specific colour or the text colour.
    if (FAccent || (FHeader && isEnabled())) iconColour = QColor(230, 238, 244);
    if (!isEnabled()) iconColour = FHeader ? QColor(21, 123, 133) : colours.Text;
    const int size = Scaled(this, 18);
    const int iconX = Scaled(this, 16);
    const int iconY = (height() - size) / 2;
    if (FNavigation) {
      const int margin = Scaled(this, 5);
      // Navigation buttons draw the icon on a tile tinted 10% toward the icon colour, 5 px larger
      // on each side.
      DrawRoundRect(painter, QRect(iconX - margin, iconY - margin, size + 2 * margin, size + 2 * margin),
                    Scaled(this, 8), Blend(ControlColour::White, IconColour(FIcon), 10), ControlColour::None);
    }
    DrawIcon(painter, FIcon, iconX, iconY, size, iconColour);
    // At 96 DPI the text starts at 16 + 18 + 12 = 46 px when there is an icon.
    textLeft = iconX + size + Scaled(this, 12);
  }
  painter.setFont(font);
  painter.setPen(colours.Text);
  const int left = textLeft >= 0 ? textLeft : Scaled(this, FNavigation ? 12 : 8);
  const int w = std::max(0, width() - left - Scaled(this, 8));
  // Navigation captions are left-aligned; the others are centred in the space after the icon.
  painter.drawText(QRect(left, 0, w, height()), (FNavigation ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter,
                   Elided(font, caption, w));
  // The focus ring is skipped when FocusRectSuppressed is set or the button takes no focus; on
  // selected or accent buttons it is drawn in a light colour.
  if (hasFocus() && !FocusRectSuppressed && focusPolicy() != Qt::NoFocus) {
    const int inset = Scaled(this, 4);
    DrawRoundRect(painter, rect().adjusted(inset, inset, -inset, -inset), Scaled(this, 9), ControlColour::None,
                  (FSelected || FAccent) ? QColor(211, 229, 244) : ControlColour::Focus);
  }
}

// ---------------------------------------------------------------- confirmation dialog

TConfirmDialog::TConfirmDialog(QWidget* owner, const QString& title, const QString& text, const QString& confirmCaption)
    : QDialog(owner) {
  // The owner's DPI, or 96 without an owner, is pinned on the dialog, so all the geometry below is
  // scaled consistently.
  SetControlDpi(this, owner ? ControlDpi(owner) : 96);
  setWindowTitle(title);
  setModal(true);
  setFixedSize(Scaled(this, 460), Scaled(this, 210));
  setFont(ControlFont(this, 10));
  auto* label = new QLabel(text, this);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFont(ControlFont(this, 10));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, ControlColour::DarkText);
  label->setPalette(palette);
  label->setGeometry(Scaled(this, 24), Scaled(this, 24), Scaled(this, 412), Scaled(this, 96));
  // Fixed scaled positions put the two buttons side by side, bottom right; the first button
  // rejects the dialog.
  FCancel = new TControlButton(QString::fromUtf8("取消"), this);
  FCancel->setGeometry(Scaled(this, 142), Scaled(this, 144), Scaled(this, 136), Scaled(this, 43));
  FConfirm = new TControlButton(confirmCaption, this);
  FConfirm->SetAccent(true);
  FConfirm->setGeometry(Scaled(this, 292), Scaled(this, 144), Scaled(this, 144), Scaled(this, 43));
  // Being the default button, confirm is also triggered by Enter.
  FConfirm->setDefault(true);
  connect(FCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(FConfirm, &QPushButton::clicked, this, &QDialog::accept);
  // Escape answers "cancel" (QDialog's own handling).
  if (QScreen* screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen())
    move(screen->geometry().center() - rect().center());
}

// Paints only the page colour; the label and buttons draw themselves.
void TConfirmDialog::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ControlColour::Page);
}

// Runs the dialog modally on the stack and returns true only when it closes through accept.
bool ConfirmDialog(QWidget* owner, const QString& title, const QString& text, const QString& confirmCaption) {
  TConfirmDialog dialog(owner, title, text, confirmCaption);
  return dialog.exec() == QDialog::Accepted;
}
