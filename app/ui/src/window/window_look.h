// Colours and small pieces the window draws. They follow the shared palette's
// values; the window keeps its own copy until the shared look is in place.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>

#include "presentation/connection_presentation.h"

namespace tvx::ui::window_look {

inline QColor accent() { return QColor(0x1f, 0x6f, 0xeb); }
inline QColor success() { return QColor(0x1f, 0xa8, 0x5a); }
inline QColor warning() { return QColor(0xe0, 0x8a, 0x00); }
inline QColor danger() { return QColor(0xd9, 0x3a, 0x3a); }
inline QColor secondary_text() { return QColor(0x6b, 0x72, 0x80); }
inline QColor window() { return QColor(0xf5, 0xf6, 0xf8); }
inline QColor hero_base() { return QColor(0x10, 0x1a, 0x2e); }
inline QColor hero_text() { return QColor(0xf4, 0xf7, 0xfb); }
inline QColor hero_muted_text() { return QColor(0xa9, 0xb4, 0xc6); }
inline QColor surface() { return QColor(0xff, 0xff, 0xff); }

// The sidebar status line's colour for each tone.
QColor tone_color(ConnectionPresentation::Tone tone);
// A square brand mark of `size` pixels (object name "brandMark").
QWidget* brand_mark(int size, QWidget* parent);
// "**bold**" runs to rich text; everything else is escaped.
QString emphasis_to_html(const QString& text);
// `color` as a style-sheet value with `alpha` in 0..1.
QString rgba(const QColor& color, double alpha = 1.0);

}  // namespace tvx::ui::window_look
