// The type styles the screens use, on the desktop's default family. Sizes are
// logical pixels (the other platform's points), not typographic points: a
// 27 "pt" title is 27 px high on a 96 dpi screen, not 36.
#pragma once

#include <QFont>

namespace tvx::ui::fonts {

QFont system(double pixel_size, QFont::Weight weight = QFont::Normal);
QFont body();         // 13
QFont title2();       // 17
QFont title3();       // 15
QFont headline();     // 13 semibold
QFont subheadline();  // 11
QFont callout();      // 12
QFont caption();      // 10
QFont caption2();     // 10

// Makes body() the application's font, so widgets that keep their default
// font draw it in the body size too.
void install_application_font();

}  // namespace tvx::ui::fonts
