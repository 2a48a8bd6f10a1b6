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

// `f` with bullets (U+2022) set at the width of a Latin letter: the CJK faces
// draw them a full square wide, so "••••" of a masked value reads as
// "• • • •". A face of the desktop's with a narrow bullet takes the text;
// what it has no glyph for falls back as usual.
QFont with_narrow_bullets(QFont f);
// Whether `f` draws a bullet about as narrow as a digit.
bool bullet_narrow(const QFont& f);

// Makes body() the application's font, so widgets that keep their default
// font draw it in the body size too.
void install_application_font();

}  // namespace tvx::ui::fonts
