/*
 * Resolves the named colours in three ways. System colours read a role from a given palette, or
 * from the application's when none is passed. Appearance colours pick one of two constants by the
 * lightness of the application's window colour, which the default argument looks up again on each
 * call. The rest are constants that ignore the desktop.
 */
#include "look/palette.h"

#include <QGuiApplication>

namespace tvx::ui {

Appearance appearance_of(const QPalette& p) {
  // Names the Active group, so the answer does not depend on which group the palette has current.
  QColor w = p.color(QPalette::Active, QPalette::Window);
  if (!w.isValid()) return Appearance::unknown;
  // Lightness runs from 0 to 1, and exactly 0.5 counts as light. A window of 0x202020 has about
  // 0.13 and is dark.
  return w.lightnessF() < 0.5 ? Appearance::dark : Appearance::light;
}

Appearance current_appearance() {
  if (!QGuiApplication::instance()) return Appearance::unknown;
  return appearance_of(QGuiApplication::palette());
}

QColor rgb_color(std::uint32_t rgb) {
  // Bits above the low 24 are ignored: 0x135FC7 gives red 19, green 95, blue 199.
  return QColor::fromRgb((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff, 255);
}

QColor appearance_color(std::uint32_t light, std::uint32_t dark, Appearance a) {
  return rgb_color(a == Appearance::dark ? dark : light);
}

namespace palette {
namespace {
// Falls back to a default palette so that the colour functions can also be called before an
// application object exists.
QPalette app_palette() { return QGuiApplication::instance() ? QGuiApplication::palette() : QPalette(); }
}  // namespace

QColor window(const QPalette& p) { return p.color(QPalette::Window); }
QColor surface(const QPalette& p) { return p.color(QPalette::Base); }
QColor separator(const QPalette& p) { return p.color(QPalette::Mid); }
QColor text(const QPalette& p) { return p.color(QPalette::WindowText); }
QColor secondary_text(const QPalette& p) { return p.color(QPalette::PlaceholderText); }
QColor window() { return window(app_palette()); }
QColor surface() { return surface(app_palette()); }
QColor separator() { return separator(app_palette()); }
QColor text() { return text(app_palette()); }
QColor secondary_text() { return secondary_text(app_palette()); }

QColor accent(Appearance a) { return appearance_color(0x135FC7, 0x79B6FF, a); }
QColor success(Appearance a) { return appearance_color(0x006A56, 0x83DFC5, a); }
QColor warning(Appearance a) { return appearance_color(0x825100, 0xF5C786, a); }
QColor danger(Appearance a) { return appearance_color(0xA9362E, 0xFF9E94, a); }

QColor hero_base() { return rgb_color(0x101D34); }
QColor hero_raised() { return rgb_color(0x24476C); }
QColor hero_text() { return rgb_color(0xEDF5FF); }
QColor hero_muted_text() { return rgb_color(0xBCCDE4); }
QColor hero_blue() { return rgb_color(0x91C7FF); }
QColor hero_green() { return rgb_color(0x83DFC5); }
QColor hero_amber() { return rgb_color(0xFFD097); }
QColor hero_red() { return rgb_color(0xFFAB9F); }
QColor action_blue() { return rgb_color(0x1D66CA); }
QColor action_slate() { return rgb_color(0x364D6B); }

}  // namespace palette
}  // namespace tvx::ui
