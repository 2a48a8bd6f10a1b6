#include "look/symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>
#include <map>

namespace tvx::ui {
namespace {

// Drawn on a 16 x 16 canvas.
using Draw = std::function<void(QPainter&)>;

struct Symbol {
  const char* theme;
  Draw draw;
};

QPainterPath check_path() {
  QPainterPath p;
  p.moveTo(4.5, 8.5);
  p.lineTo(7, 11);
  p.lineTo(11.5, 5.5);
  return p;
}

void power(QPainter& p) {
  p.drawArc(QRectF(3, 3.5, 10, 10), 120 * 16, 300 * 16);
  p.drawLine(QPointF(8, 2), QPointF(8, 8));
}

void plane(QPainter& p, bool filled) {
  QPainterPath path;
  path.moveTo(2, 7.5);
  path.lineTo(14, 2);
  path.lineTo(9.5, 14);
  path.lineTo(7.5, 9);
  path.closeSubpath();
  if (filled) p.fillPath(path, p.pen().color());
  p.drawPath(path);
}

void shield(QPainter& p, bool filled) {
  QPainterPath path;
  path.moveTo(8, 1.5);
  path.lineTo(13.5, 3.5);
  path.cubicTo(13.5, 9, 11.5, 12.5, 8, 14.5);
  path.cubicTo(4.5, 12.5, 2.5, 9, 2.5, 3.5);
  path.closeSubpath();
  if (filled) p.fillPath(path, p.pen().color());
  p.drawPath(path);
}

void on_fill(QPainter& p, const std::function<void(QPainter&)>& mark) {
  // The mark is cut out of a filled shape by drawing it in the background.
  QPen pen = p.pen();
  pen.setColor(Qt::white);
  p.save();
  p.setPen(pen);
  mark(p);
  p.restore();
}

void exclamation(QPainter& p) {
  p.drawLine(QPointF(8, 4.5), QPointF(8, 9));
  p.drawPoint(QPointF(8, 11.5));
}

const std::map<std::string, Symbol>& table() {
  static const std::map<std::string, Symbol> t = {
      {"power", {"system-shutdown", power}},
      {"paperplane", {"mail-send", [](QPainter& p) { plane(p, false); }}},
      {"paperplane.fill", {"mail-send", [](QPainter& p) { plane(p, true); }}},
      {"checkmark.shield.fill", {"security-high", [](QPainter& p) {
         shield(p, true);
         on_fill(p, [](QPainter& q) { q.drawPath(check_path()); });
       }}},
      {"exclamationmark.shield.fill", {"security-low", [](QPainter& p) {
         shield(p, true);
         on_fill(p, exclamation);
       }}},
      {"slider.horizontal.3", {"configure", [](QPainter& p) {
         for (double y : {4.0, 8.0, 12.0}) p.drawLine(QPointF(2, y), QPointF(14, y));
         for (auto [x, y] : {std::pair{5.0, 4.0}, {10.0, 8.0}, {7.0, 12.0}}) p.drawEllipse(QPointF(x, y), 1.5, 1.5);
       }}},
      {"clock", {"chronometer", [](QPainter& p) {
         p.drawEllipse(QRectF(2, 2, 12, 12));
         p.drawLine(QPointF(8, 8), QPointF(8, 4.5));
         p.drawLine(QPointF(8, 8), QPointF(10.5, 9.5));
       }}},
      {"clock.arrow.circlepath", {"view-refresh", [](QPainter& p) {
         p.drawArc(QRectF(2, 2, 12, 12), 90 * 16, 300 * 16);
         p.drawLine(QPointF(8, 8), QPointF(8, 5));
         p.drawLine(QPointF(8, 8), QPointF(10, 9));
       }}},
      {"exclamationmark.circle", {"dialog-information", [](QPainter& p) {
         p.drawEllipse(QRectF(2, 2, 12, 12));
         exclamation(p);
       }}},
      {"exclamationmark.triangle.fill", {"dialog-warning", [](QPainter& p) {
         QPainterPath path;
         path.moveTo(8, 1.5);
         path.lineTo(14.5, 14);
         path.lineTo(1.5, 14);
         path.closeSubpath();
         p.fillPath(path, p.pen().color());
         on_fill(p, exclamation);
       }}},
      {"checkmark.circle.fill", {"emblem-ok", [](QPainter& p) {
         QPainterPath c;
         c.addEllipse(QRectF(1.5, 1.5, 13, 13));
         p.fillPath(c, p.pen().color());
         on_fill(p, [](QPainter& q) { q.drawPath(check_path()); });
       }}},
      {"globe", {"applications-internet", [](QPainter& p) {
         p.drawEllipse(QRectF(2, 2, 12, 12));
         p.drawEllipse(QRectF(5, 2, 6, 12));
         p.drawLine(QPointF(2, 8), QPointF(14, 8));
       }}},
      {"point.3.connected.trianglepath.dotted", {"network-workgroup", [](QPainter& p) {
         const QPointF a(8, 3), b(3, 13), c(13, 13);
         p.drawLine(a, b);
         p.drawLine(b, c);
         p.drawLine(c, a);
         for (QPointF pt : {a, b, c}) p.drawEllipse(pt, 1.8, 1.8);
       }}},
      {"magnifyingglass", {"edit-find", [](QPainter& p) {
         p.drawEllipse(QRectF(2.5, 2.5, 8, 8));
         p.drawLine(QPointF(9.5, 9.5), QPointF(13.5, 13.5));
       }}},
      {"chevron.right", {"go-next", [](QPainter& p) {
         p.drawPolyline(QPolygonF({QPointF(6, 3), QPointF(11, 8), QPointF(6, 13)}));
       }}},
      {"arrow.clockwise", {"view-refresh", [](QPainter& p) {
         p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, -300 * 16);
         p.drawPolyline(QPolygonF({QPointF(10.5, 1.5), QPointF(11.5, 4), QPointF(9, 5)}));
       }}},
      {"xmark.circle.fill", {"edit-clear", [](QPainter& p) {
         QPainterPath c;
         c.addEllipse(QRectF(1.5, 1.5, 13, 13));
         p.fillPath(c, p.pen().color());
         on_fill(p, [](QPainter& q) {
           q.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
           q.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
         });
       }}},
  };
  return t;
}

QPixmap drawn(const Draw& draw, const QColor& color, int px) {
  QPixmap pm(px, px);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(px / 16.0, px / 16.0);
  QPen pen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  draw(p);
  return pm;
}

}  // namespace

QString theme_icon_name(const std::string& symbol) {
  auto it = table().find(symbol);
  return it == table().end() ? QString() : QString::fromLatin1(it->second.theme);
}

QIcon symbol_icon(const std::string& symbol, const QColor& color) {
  auto it = table().find(symbol);
  if (it != table().end()) {
    QIcon themed = QIcon::fromTheme(QString::fromLatin1(it->second.theme));
    if (!themed.isNull()) return themed;
  }
  Draw draw = it != table().end() ? it->second.draw : Draw([](QPainter& p) {
    QPainterPath c;
    c.addEllipse(QRectF(5, 5, 6, 6));
    p.fillPath(c, p.pen().color());
  });
  QIcon icon;
  for (int px : {16, 32, 64}) icon.addPixmap(drawn(draw, color, px));
  return icon;
}

void set_symbol(QLabel* label, const std::string& symbol, int size, const QColor& color) {
  label->setProperty("symbol", QString::fromStdString(symbol));
  label->setPixmap(symbol_icon(symbol, color).pixmap(size, size));
}

std::string symbol_of(const QObject* widget) {
  return widget ? widget->property("symbol").toString().toStdString() : std::string();
}

}  // namespace tvx::ui
