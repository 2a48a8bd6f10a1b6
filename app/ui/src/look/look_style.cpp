#include "look/look_style.h"

#include <QApplication>
#include <QStyleOptionButton>

#include <algorithm>

namespace tvx::ui {
namespace {

bool framed(const QStyleOption* option) {
  const auto* b = qstyleoption_cast<const QStyleOptionButton*>(option);
  return b && !(b->features & QStyleOptionButton::Flat) && !b->text.isEmpty();
}

}  // namespace

QSize LookStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                  const QWidget* widget) const {
  QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
  // The text is centred, so this leaves the room at both sides; the frame's
  // own line is inside it.
  if (type == CT_PushButton && framed(option)) s.rwidth() = std::max(s.width(), size.width() + 2 * kButtonSideRoom + 2);
  return s;
}

void install_look_style() {
  QApplication::setStyle(new LookStyle(QApplication::style()->name()));
}

}  // namespace tvx::ui
