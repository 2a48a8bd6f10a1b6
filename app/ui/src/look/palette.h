// The app's named colours. System colours follow the desktop's palette;
// appearance colours have a light and a dark value; fixed colours never change.
#pragma once

#include <QColor>
#include <QPalette>

#include <cstdint>

namespace tvx::ui {

enum class Appearance { light, dark, unknown };

// The appearance a palette draws in: dark when its window colour is dark.
Appearance appearance_of(const QPalette& p);
// The application's current appearance.
Appearance current_appearance();

// 0xRRGGBB as an opaque sRGB colour.
QColor rgb_color(std::uint32_t rgb);
// The dark value only for a dark appearance; light for light and unknown.
QColor appearance_color(std::uint32_t light, std::uint32_t dark, Appearance a);

namespace palette {

// System colours, from `p` (default: the application's palette).
QColor window(const QPalette& p);
QColor surface(const QPalette& p);
QColor separator(const QPalette& p);
QColor text(const QPalette& p);
QColor secondary_text(const QPalette& p);
QColor window();
QColor surface();
QColor separator();
QColor text();
QColor secondary_text();

// Appearance colours, for `a` (default: the current appearance).
QColor accent(Appearance a = current_appearance());
QColor success(Appearance a = current_appearance());
QColor warning(Appearance a = current_appearance());
QColor danger(Appearance a = current_appearance());

// Fixed colours of the dark hero surfaces and the primary action.
QColor hero_base();
QColor hero_raised();
QColor hero_text();
QColor hero_muted_text();
QColor hero_blue();
QColor hero_green();
QColor hero_amber();
QColor hero_red();
QColor action_blue();
QColor action_slate();

}  // namespace palette
}  // namespace tvx::ui
