// The type styles the screens use, on the desktop's default family.
#pragma once

#include <QFont>

namespace tvx::ui::fonts {

QFont system(double point_size, QFont::Weight weight = QFont::Normal);
QFont title2();    // 17 pt
QFont headline();  // 13 pt semibold
QFont callout();   // 12 pt
QFont caption();   // 10 pt

}  // namespace tvx::ui::fonts
