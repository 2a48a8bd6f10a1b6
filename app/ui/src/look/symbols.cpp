/*
 * Turns a symbol name into an icon, preferring the desktop theme's and drawing one when the theme
 * has none. table() maps each name to a theme icon name and a drawing routine; symbol_icon() looks
 * the name up, tries the theme, and otherwise has drawn() run the routine at three pixel sizes.
 * The routines share one coordinate space with y pointing down, and take stroke and fill colour
 * from the pen that drawn() sets. set_symbol() puts the result on a label and records the name
 * there for symbol_of() to read back.
 */
#include "look/symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <functional>
#include <map>

namespace tvx::ui {
namespace {

// Drawn on a 16 x 16 canvas.
using Draw = std::function<void(QPainter&)>;

struct Symbol {
  // Passed to QIcon::fromTheme. The table fills it with string literals, so the bare pointer stays
  // valid.
  const char* theme;
  // Runs when the theme has no such icon; expects a painter that is already scaled and has its pen
  // set.
  Draw draw;
};

// Shared by the plain tick and those on the shields, circle and seal, so moving a point changes
// them all.
QPainterPath check_path() {
  QPainterPath p;
  p.moveTo(4.5, 8.5);
  p.lineTo(7, 11);
  p.lineTo(11.5, 5.5);
  return p;
}

void power(QPainter& p) {
  // Qt arcs count sixteenths of a degree, anticlockwise from three o'clock. Starting at 120 and
  // spanning 300 ends at 420, which is 60, so a gap of 60 degrees stays open at the top for the
  // vertical stroke.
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
  // The fill takes the pen's colour because the painter has no brush. The outline is stroked
  // either way, so the open and filled forms have the same outer size.
  if (filled) p.fillPath(path, p.pen().color());
  p.drawPath(path);
}

// The two curves mirror each other about x = 8 and meet in the tip at (8, 14.5); closing the path
// adds the top left edge.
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

// Runs `mark` with a copy of the current pen recoloured white, so width and round caps stay the
// same. The save and restore pair gives the caller its own pen back afterwards.
void on_fill(QPainter& p, const std::function<void(QPainter&)>& mark) {
  // The mark is cut out of a filled shape by drawing it in the background.
  QPen pen = p.pen();
  pen.setColor(Qt::white);
  p.save();
  p.setPen(pen);
  mark(p);
  p.restore();
}

void person(QPainter& p, bool filled) {
  QPainterPath head, body;
  head.addEllipse(QRectF(5.5, 2, 5, 5));
  body.moveTo(2.5, 14.5);
  body.cubicTo(2.5, 9, 13.5, 9, 13.5, 14.5);
  // Closing the curve adds the straight base, so the open form shows it too.
  body.closeSubpath();
  if (filled) {
    p.fillPath(head, p.pen().color());
    p.fillPath(body, p.pen().color());
  }
  p.drawPath(head);
  p.drawPath(body);
}

void crown(QPainter& p, bool filled) {
  QPainterPath c;
  c.moveTo(2, 12.5);
  c.lineTo(1.5, 4.5);
  c.lineTo(5, 8);
  c.lineTo(8, 3);
  c.lineTo(11, 8);
  c.lineTo(14.5, 4.5);
  c.lineTo(14, 12.5);
  c.closeSubpath();
  if (filled) p.fillPath(c, p.pen().color());
  p.drawPath(c);
}

void exclamation(QPainter& p) {
  p.drawLine(QPointF(8, 4.5), QPointF(8, 9));
  // With the round cap of the pen, a single point comes out as a dot as wide as the stroke.
  p.drawPoint(QPointF(8, 11.5));
}

const std::map<std::string, Symbol>& table() {
  // Built once, on first use. Keys must be unique, as a map drops a repeated one silently. Entries
  // may share a theme name: "paperplane" and "paperplane.fill" both ask for "mail-send", so they
  // look alike when the theme has that icon and differ only when drawn.
  static const std::map<std::string, Symbol> t = {
      {"power", {"system-shutdown", power}},
      {"paperplane", {"mail-send", [](QPainter& p) { plane(p, false); }}},
      {"paperplane.fill", {"mail-send", [](QPainter& p) { plane(p, true); }}},
      {"checkmark.shield.fill", {"security-high", [](QPainter& p) {
         // The filled shape has to come first, or it would cover the mark.
         shield(p, true);
         on_fill(p, [](QPainter& q) { q.drawPath(check_path()); });
       }}},
      {"exclamationmark.shield.fill", {"security-low", [](QPainter& p) {
         shield(p, true);
         on_fill(p, exclamation);
       }}},
      {"slider.horizontal.3", {"configure", [](QPainter& p) {
         for (double y : {4.0, 8.0, 12.0}) p.drawLine(QPointF(2, y), QPointF(14, y));
         // Each knob's y matches one of the three lines above, so the two lists must change
         // together.
         for (auto [x, y] : {std::pair{5.0, 4.0}, {10.0, 8.0}, {7.0, 12.0}}) p.drawEllipse(QPointF(x, y), 1.5, 1.5);
       }}},
      {"clock", {"chronometer", [](QPainter& p) {
         p.drawEllipse(QRectF(2, 2, 12, 12));
         p.drawLine(QPointF(8, 8), QPointF(8, 4.5));
         p.drawLine(QPointF(8, 8), QPointF(10.5, 9.5));
       }}},
      {"clock.arrow.circlepath", {"view-refresh", [](QPainter& p) {
         // From 90 degrees over 300 ends at 390, which is 30, so the ring is open at the upper
         // right.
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
         // The negative span runs clockwise, from 60 degrees to -240, which is 120, leaving the
         // top open. The arrowhead's corner at (11.5, 4) sits beside the arc's start, near (10.75,
         // 3.2).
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
      // Account, membership and payment.
      {"person", {"avatar-default", [](QPainter& p) { person(p, false); }}},
      {"person.fill", {"avatar-default", [](QPainter& p) { person(p, true); }}},
      {"person.crop.circle", {"system-users", [](QPainter& p) {
         p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
         p.drawEllipse(QRectF(6, 4, 4, 4));
         // Draws only the upper part of the ellipse, from 20 to 160 degrees, as shoulders below
         // the head.
         p.drawArc(QRectF(4, 9, 8, 6), 20 * 16, 140 * 16);
       }}},
      {"crown", {"starred", [](QPainter& p) { crown(p, false); }}},
      {"crown.fill", {"starred", [](QPainter& p) { crown(p, true); }}},
      {"exclamationmark.circle.fill", {"dialog-error", [](QPainter& p) {
         QPainterPath c;
         c.addEllipse(QRectF(1.5, 1.5, 13, 13));
         p.fillPath(c, p.pen().color());
         on_fill(p, exclamation);
       }}},
      {"phone", {"call-start", [](QPainter& p) {
         p.drawRoundedRect(QRectF(4.5, 1.5, 7, 13), 1.5, 1.5);
         p.drawLine(QPointF(7, 12.5), QPointF(9, 12.5));
       }}},
      {"envelope", {"mail-unread", [](QPainter& p) {
         p.drawRect(QRectF(1.5, 3.5, 13, 9));
         p.drawPolyline(QPolygonF({QPointF(1.5, 3.5), QPointF(8, 9), QPointF(14.5, 3.5)}));
       }}},
      {"hand.raised", {"security-medium", [](QPainter& p) {
         for (double x : {5.0, 7.5, 10.0}) p.drawLine(QPointF(x, 8), QPointF(x, 2.5));
         p.drawLine(QPointF(12.5, 8), QPointF(12.5, 4.5));
         QPainterPath palm;
         palm.moveTo(3.5, 7);
         palm.lineTo(4, 11);
         palm.cubicTo(5, 14.5, 11, 15, 12.5, 11);
         palm.lineTo(12.5, 8);
         p.drawPath(palm);
       }}},
      // The window's sidebar, banner, sheets and consent points.
      {"checkmark", {"object-select", [](QPainter& p) { p.drawPath(check_path()); }}},
      {"xmark", {"window-close", [](QPainter& p) {
         p.drawLine(QPointF(4, 4), QPointF(12, 12));
         p.drawLine(QPointF(12, 4), QPointF(4, 12));
       }}},
      {"shield", {"security-medium", [](QPainter& p) { shield(p, false); }}},
      {"checkmark.shield", {"security-high", [](QPainter& p) {
         shield(p, false);
         p.drawPath(check_path());
       }}},
      {"lock.shield", {"security-high", [](QPainter& p) {
         shield(p, false);
         p.drawRect(QRectF(5.5, 7.5, 5, 4));
         // The upper half of an ellipse, as the shackle. Its ends lie at y = 7, close enough to
         // the box's top edge at 7.5 for the strokes to join.
         p.drawArc(QRectF(6.5, 5, 3, 4), 0, 180 * 16);
       }}},
      {"eye.slash", {"view-hidden", [](QPainter& p) {
         QPainterPath eye;
         eye.moveTo(1.5, 8);
         eye.cubicTo(4, 3.5, 12, 3.5, 14.5, 8);
         eye.cubicTo(12, 12.5, 4, 12.5, 1.5, 8);
         p.drawPath(eye);
         p.drawEllipse(QRectF(6, 6, 4, 4));
         p.drawLine(QPointF(3, 13.5), QPointF(13, 2.5));
       }}},
      {"desktopcomputer", {"computer", [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 2.5, 13, 8.5), 1, 1);
         p.drawLine(QPointF(8, 11), QPointF(8, 13.5));
         p.drawLine(QPointF(5, 13.5), QPointF(11, 13.5));
       }}},
      {"network", {"network-wired", [](QPainter& p) {
         p.drawEllipse(QRectF(2, 2, 12, 12));
         p.drawLine(QPointF(2, 8), QPointF(14, 8));
         p.drawEllipse(QRectF(5.5, 2, 5, 12));
       }}},
      {"creditcard", {"wallet-open", [](QPainter& p) {
         p.drawRoundedRect(QRectF(1.5, 3.5, 13, 9), 1.5, 1.5);
         p.drawLine(QPointF(1.5, 6.5), QPointF(14.5, 6.5));
         p.drawLine(QPointF(4, 10), QPointF(7, 10));
       }}},
      {"checkmark.seal.fill", {"emblem-ok", [](QPainter& p) {
         QPainterPath seal;
         for (int i = 0; i < 16; ++i) {
           // Sixteen points, 22.5 degrees apart, alternate between radius 7 and 5.8 and so form
           // eight teeth. Point 0 is (15, 8) and point 1 about (13.4, 10.2).
           double a = i * 3.14159265358979 / 8, r = i % 2 ? 5.8 : 7;
           QPointF pt(8 + r * std::cos(a), 8 + r * std::sin(a));
           if (i == 0) seal.moveTo(pt);
           else seal.lineTo(pt);
         }
         seal.closeSubpath();
         p.fillPath(seal, p.pen().color());
         on_fill(p, [](QPainter& q) { q.drawPath(check_path()); });
       }}},
  };
  return t;
}

QPixmap drawn(const Draw& draw, const QColor& color, int px) {
  QPixmap pm(px, px);
  // A new pixmap's contents are undefined, so it is cleared before painting.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Scaling the painter scales the pen as well: at 32 pixels the factor is 2 and the 1.5 stroke
  // becomes 3 pixels wide.
  p.scale(px / 16.0, px / 16.0);
  QPen pen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  // Keeps ellipses and rectangles as outlines; routines that want a solid shape fill a path
  // themselves.
  p.setBrush(Qt::NoBrush);
  draw(p);
  return pm;
}

}  // namespace

// Gives an empty string for a name that is not in the table.
QString theme_icon_name(const std::string& symbol) {
  auto it = table().find(symbol);
  return it == table().end() ? QString() : QString::fromLatin1(it->second.theme);
}

QIcon symbol_icon(const std::string& symbol, const QColor& color) {
  auto it = table().find(symbol);
  if (it != table().end()) {
    QIcon themed = QIcon::fromTheme(QString::fromLatin1(it->second.theme));
    // The themed icon is returned as it is, so `color` affects only the drawn fallback.
    if (!themed.isNull()) return themed;
  }
  // A name missing from the table skips the theme and becomes a filled dot, 6 units wide and
  // centred, so the result is still visible.
  Draw draw = it != table().end() ? it->second.draw : Draw([](QPainter& p) {
    QPainterPath c;
    c.addEllipse(QRectF(5, 5, 6, 6));
    p.fillPath(c, p.pen().color());
  });
  QIcon icon;
  // Several sizes let QIcon pick a close match instead of scaling one drawing for every use.
  // Nothing is drawn above 64 pixels.
  for (int px : {16, 32, 64}) icon.addPixmap(drawn(draw, color, px));
  return icon;
}

void set_symbol(QLabel* label, const std::string& symbol, int size, const QColor& color) {
  // The pixmap does not carry the symbol's name, so it is kept as a dynamic property. symbol_of()
  // reads the same key, and the two must stay in step.
  label->setProperty("symbol", QString::fromStdString(symbol));
  label->setPixmap(symbol_icon(symbol, color).pixmap(size, size));
}

std::string symbol_of(const QObject* widget) {
  // A null widget, or one that never had the property set, gives an empty string.
  return widget ? widget->property("symbol").toString().toStdString() : std::string();
}

}  // namespace tvx::ui
