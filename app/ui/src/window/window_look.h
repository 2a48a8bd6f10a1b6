// The shared palette and mark as the window's views use them, plus the few
// drawing helpers they share.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "look/palette.h"
#include "presentation/connection_presentation.h"

namespace tvx::ui::window_look {

inline QColor accent() { return palette::accent(); }
inline QColor success() { return palette::success(); }
inline QColor warning() { return palette::warning(); }
inline QColor danger() { return palette::danger(); }
inline QColor secondary_text() { return palette::secondary_text(); }
inline QColor window() { return palette::window(); }
inline QColor surface() { return palette::surface(); }
inline QColor hero_base() { return palette::hero_base(); }
inline QColor hero_text() { return palette::hero_text(); }
inline QColor hero_muted_text() { return palette::hero_muted_text(); }

// The sidebar status line's colour for each tone.
QColor tone_color(ConnectionPresentation::Tone tone);
// The shared brand mark at `size` (object name "brandMark").
QWidget* brand_mark(int size, QWidget* parent);
// "**bold**" runs to rich text; everything else is escaped.
QString emphasis_to_html(const QString& text);
// `color` as a style-sheet value with `alpha` in 0..1.
QString rgba(const QColor& color, double alpha = 1.0);
// `color` as a style-sheet value, its own alpha kept (name() drops it, and
// the secondary text colour is the text colour at half alpha).
inline QString css(const QColor& color) { return rgba(color, color.alphaF()); }

}  // namespace tvx::ui::window_look
