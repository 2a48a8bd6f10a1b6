#include "look/fonts.h"

#include <QGuiApplication>

namespace tvx::ui::fonts {

QFont system(double point_size, QFont::Weight weight) {
  QFont f = QGuiApplication::font();
  f.setPointSizeF(point_size);
  f.setWeight(weight);
  return f;
}

QFont title2() { return system(17); }
QFont headline() { return system(13, QFont::DemiBold); }
QFont callout() { return system(12); }
QFont caption() { return system(10); }

}  // namespace tvx::ui::fonts
