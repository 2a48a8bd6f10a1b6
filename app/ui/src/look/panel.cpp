#include "look/panel.h"

#include <QPainter>
#include <QPainterPath>

#include "look/palette.h"

namespace tvx::ui {

Panel::Panel(QWidget* parent) : QWidget(parent) {
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  // No alignment on the layout itself: an aligned layout is placed at its
  // size hint, which for wrapped texts is one line high whatever their width
  // needs. The panel is as high as its content's height for its width.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Panel::paintEvent(QPaintEvent*) {
  // Painted behind the children, so the border never covers a control.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(r, kCornerRadius, kCornerRadius);
  p.fillPath(shape, palette::surface(palette()));
  QColor border = palette::separator(palette());
  border.setAlphaF(border.alphaF() * kBorderOpacity);
  p.setPen(QPen(border, 1));
  p.drawPath(shape);
}

}  // namespace tvx::ui
