// Symbol names used by the views (the names the design gives them) mapped to
// icons: the desktop theme's icon when it has one, else a drawn stand-in.
// Every widget showing a symbol records its name in the "symbol" property,
// so tests and accessibility tools can tell which one was chosen.
#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>

#include <string>

namespace tvx::ui {

// The freedesktop theme name for `symbol`, empty when the table has none.
QString theme_icon_name(const std::string& symbol);
// The icon for `symbol` tinted `color` where it is drawn by us. Unknown names
// give a filled dot, never a null icon.
QIcon symbol_icon(const std::string& symbol, const QColor& color = QColor(Qt::black));
// Shows `symbol` on `label` at `size` pixels and records its name.
void set_symbol(QLabel* label, const std::string& symbol, int size, const QColor& color);
// The name recorded by set_symbol (or set by hand on a button), empty if none.
std::string symbol_of(const QObject* widget);

}  // namespace tvx::ui
