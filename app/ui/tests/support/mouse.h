#pragma once
// Mouse input sent straight to a widget, as the event loop would deliver it.

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

namespace tvx::ui::testing {

inline void mouse(QWidget* w, QEvent::Type type, Qt::MouseButtons buttons) {
  const QPointF at = QRectF(w->rect()).center();
  QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}

inline void click(QWidget* w) {
  mouse(w, QEvent::MouseButtonPress, Qt::LeftButton);
  mouse(w, QEvent::MouseButtonRelease, Qt::NoButton);
}

// Press, release, the second press as a double click, release.
inline void double_click(QWidget* w) {
  click(w);
  mouse(w, QEvent::MouseButtonDblClick, Qt::LeftButton);
  mouse(w, QEvent::MouseButtonRelease, Qt::NoButton);
}

}  // namespace tvx::ui::testing
