#include "look/fonts.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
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

bool bullet_narrow(const QFont& f) {
  const QFontMetricsF fm(f);
  // Narrow: about as wide as a digit, as a Latin face draws it.
  return fm.horizontalAdvance(QChar(0x2022)) <= 1.2 * fm.horizontalAdvance(QLatin1Char('0'));
}

QFont with_narrow_bullets(QFont f) {
  if (bullet_narrow(f)) return f;
  for (const char* family : {"DejaVu Sans", "Noto Sans", "Liberation Sans", "FreeSans"}) {
    QFont candidate = f;
    candidate.setFamilies({QString::fromLatin1(family)});
    if (QFontInfo(candidate).family() != QLatin1String(family) || !bullet_narrow(candidate)) continue;
    // One family: a list does not survive the style sheets' font merging;
    // what it lacks (CJK) still falls back to the desktop's faces.
    f.setFamily(QString::fromLatin1(family));
    return f;
  }
  return f;
}

void install_application_font() { QApplication::setFont(body()); }

}  // namespace tvx::ui::fonts
