/*
 * Paints the application icon in code and caches it. A helper draws one square pixmap of a given
 * side, and ApplicationIcon builds one QIcon from eight such sizes on its first call. Every later
 * call returns that same icon.
 */
#include "control/uControlIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A rounded navy-to-blue tile with a white gateway mark: a ring joined to three seats.
QPixmap IconPixmap(int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const double s = side;
  QLinearGradient gradient(0, 0, s, s);
  gradient.setColorAt(0, QColor(20, 54, 99));
  gradient.setColorAt(1, QColor(22, 112, 178));
  QPainterPath tile;
  // The tile is inset by half a pixel so its antialiased edge stays inside the pixmap. The corner
  // radius is 22% of the side, about 3.5 px at side 16.
  tile.addRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.22, s * 0.22);
  painter.fillPath(tile, gradient);
  // The stroke scales with the side but is never thinner than one pixel: side 16 gives 1.2 px and
  // side 256 gives 19.2 px.
  QPen pen(Qt::white, std::max(1.0, s * 0.075), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QPointF(s * 0.5, s * 0.4), s * 0.17, s * 0.17);
  painter.setPen(QPen(QColor(55, 194, 206), std::max(1.0, s * 0.06), Qt::SolidLine, Qt::RoundCap));
  for (double x : {0.24, 0.5, 0.76}) {
    painter.drawLine(QPointF(s * 0.5, s * 0.57), QPointF(s * x, s * 0.76));
    painter.setBrush(QColor(55, 194, 206));
    painter.drawEllipse(QPointF(s * x, s * 0.78), s * 0.04, s * 0.04);
    painter.setBrush(Qt::NoBrush);
  }
  return pixmap;
}

}  // namespace

QIcon ApplicationIcon() {
  // As a function-local static, the icon is built once on the first call, and C++ makes that
  // initialisation thread-safe.
  static const QIcon icon = [] {
    QIcon built;
    for (int side : {16, 24, 32, 44, 52, 64, 128, 256}) built.addPixmap(IconPixmap(side));
    return built;
  }();
  return icon;
}
