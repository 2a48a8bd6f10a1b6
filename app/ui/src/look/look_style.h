// The app's widget style: the desktop's own, with the room the shared look
// gives a bordered button's text at either side (the desktop default lets a
// longer text touch the frame).
#pragma once

#include <QProxyStyle>

namespace tvx::ui {

class LookStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  // Between a framed button's text and its frame, at each side.
  static constexpr int kButtonSideRoom = 12;

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
};

// Makes LookStyle (over the current style) the application's style.
void install_look_style();

}  // namespace tvx::ui
