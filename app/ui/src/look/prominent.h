// The prominent bordered style of accepting buttons: a filled rounded shape in
// the tint with white text; dimmed when disabled. Also the light bordered
// style of buttons on the dark hero surfaces.
#pragma once

#include <QAbstractButton>
#include <QColor>

namespace tvx::ui {

void make_prominent(QAbstractButton* button, const QColor& tint);
// A bordered button on a dark surface: a faint light fill and outline, so its
// light symbol or text reads on the dark band.
void make_bordered_on_dark(QAbstractButton* button, const QColor& tint);

}  // namespace tvx::ui
