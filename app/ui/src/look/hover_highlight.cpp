/*
 * Tracks the pointer through the target's events and paints the highlight during the target's own
 * paint event. Enter and leave events set one flag and request a repaint, and the paint branch
 * asks opacity() whether to draw. The filter returns false throughout, so the target still handles
 * its events.
 */
#include "look/hover_highlight.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace tvx::ui {

HoverHighlight::HoverHighlight(QWidget* target, QColor color, double radius)
    : QObject(target), target_(target), color_(color), radius_(radius) {
  target->setAttribute(Qt::WA_Hover, true);
  target->installEventFilter(this);
}

// The flag survives disabling, so a widget re-enabled under the pointer lights up again without a
// new enter event.
double HoverHighlight::opacity() const { return hovered_ && target_ && target_->isEnabled() ? 1.0 : 0.0; }

bool HoverHighlight::eventFilter(QObject* watched, QEvent* event) {
  if (watched != target_) return false;
  switch (event->type()) {
    case QEvent::Enter:
    case QEvent::HoverEnter:
      hovered_ = true;
      target_->update();
      break;
    case QEvent::Leave:
    case QEvent::HoverLeave:
    // Clears the flag so that a widget hidden under the pointer does not come back lit.
    case QEvent::Hide:
      hovered_ = false;
      target_->update();
      break;
    case QEvent::EnabledChange:
      target_->update();
      break;
    case QEvent::Paint:
      if (opacity() > 0) {
        // This painter ends with the block, before the target opens its own for the same event.
        QPainter p(target_);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(target_->rect()), radius_, radius_);
        p.fillPath(shape, color_);
      }
      break;  // the widget paints itself on top
    default:
      break;
  }
  return false;
}

}  // namespace tvx::ui
