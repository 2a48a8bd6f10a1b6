// What a person sees of a widget: its rendered pixels, their colours and the
// contrast between them (WCAG's relative luminance).
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tvx::ui::testing {

inline QImage rendered(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

inline double luminance(const QColor& c) {
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

inline double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The darkest and the lightest pixel of `area` in `image`.
inline std::pair<QColor, QColor> extremes(const QImage& image, QRect area) {
  area = area.intersected(image.rect());
  QColor dark(Qt::white), light(Qt::black);
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (luminance(c) < luminance(dark)) dark = c;
      if (luminance(c) > luminance(light)) light = c;
    }
  return {dark, light};
}

// Colour `over` at `alpha` on `under`, as the painter blends it.
inline QColor blend(const QColor& over, double alpha, const QColor& under) {
  auto mix = [alpha](int a, int b) { return static_cast<int>(std::lround(a * alpha + b * (1 - alpha))); };
  return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue()));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Where a framed button's style draws its text, and how much room it has:
// the room must hold the text, and the text keep `side` to the frame.
struct TextRoom {
  int text_width, text_height, room_width, room_height, side;
};
inline TextRoom text_room(const QPushButton* b) {
  QStyleOptionButton opt;
  opt.initFrom(b);
  opt.text = b->text();
  const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
  const QFontMetrics fm(b->font());
  const int w = fm.horizontalAdvance(b->text());
  return {w, fm.height(), room.width(), room.height(), (b->width() - w) / 2};
}

}  // namespace tvx::ui::testing
