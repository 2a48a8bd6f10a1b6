/*
 * Styles buttons through style sheets whose shades are all derived from one tint. The selectors
 * name QPushButton, so another kind of QAbstractButton gets no styling from them. Each call
 * replaces the button's whole style sheet, so the last style applied wins.
 */
#include "look/prominent.h"

namespace tvx::ui {
namespace {

// Needed where alpha matters, since QColor::name() leaves it out. 0x1D66CA at 0.45 gives "rgba(29,
// 102, 202, 0.45)".
QString rgba(const QColor& c, double alpha) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

}  // namespace

void make_prominent(QAbstractButton* button, const QColor& tint) {
  // The order of the rules matters: a pressed button is usually hovered too, and between equally
  // specific rules the later one wins.
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid %2; border-radius: 6px;"
                     " padding: 5px 14px; }"
                     "QPushButton:hover { background: %3; }"
                     "QPushButton:pressed { background: %4; }"
                     "QPushButton:focus { border: 2px solid %5; }"
                     "QPushButton:disabled { background: %6; color: rgba(255, 255, 255, 0.8); border-color: %6; }")
          .arg(tint.name(), tint.darker(115).name(), tint.lighter(110).name(), tint.darker(120).name(),
               tint.lighter(150).name(), rgba(tint, 0.45)));
}

void make_bordered_on_dark(QAbstractButton* button, const QColor& tint) {
  // The tint stays the same and only its opacity rises with the state: 0.14 at rest, 0.24 hovered,
  // 0.32 pressed.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 6px; }"
                                       "QPushButton:hover { background: %3; }"
                                       "QPushButton:pressed { background: %4; }")
                            .arg(rgba(tint, 0.14), rgba(tint, 0.4), rgba(tint, 0.24), rgba(tint, 0.32)));
}

}  // namespace tvx::ui
