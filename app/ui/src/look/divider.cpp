/*
 * Paints a one-pixel-high line that stretches with its layout, taking its colour from the widget's
 * own palette at each paint.
 */
#include "look/divider.h"

#include <QPainter>

#include "look/palette.h"

namespace tvx::ui {

Divider::Divider(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("divider"));
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette::separator(palette()));
}

}  // namespace tvx::ui
