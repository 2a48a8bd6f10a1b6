/*
 * Derives each type style from the application's current font, changing just the pixel size and
 * weight, so the family carries over.
 */
#include "look/fonts.h"

#include <QApplication>
#include <QGuiApplication>

#include <cmath>

namespace tvx::ui::fonts {

QFont system(double pixel_size, QFont::Weight weight) {
  QFont f = QGuiApplication::font();
  // Rounds to whole pixels and keeps at least 1, as Qt rejects pixel sizes of 0 or less: 12.5
  // gives 13, 0.3 gives 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(pixel_size))));
  f.setWeight(weight);
  return f;
}

QFont body() { return system(13); }
QFont title2() { return system(17); }
QFont title3() { return system(15); }
QFont headline() { return system(13, QFont::DemiBold); }
QFont subheadline() { return system(11); }
QFont callout() { return system(12); }
QFont caption() { return system(10); }
QFont caption2() { return system(10); }

void install_application_font() { QApplication::setFont(body()); }

}  // namespace tvx::ui::fonts
