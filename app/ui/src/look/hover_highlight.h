// Lights a rounded area behind a widget while the pointer is over it and the
// widget is enabled. Not animated.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace tvx::ui {

class HoverHighlight : public QObject {
 public:
  // Installs itself on `target` and paints its background; owned by `target`.
  HoverHighlight(QWidget* target, QColor color, double radius);

  bool hovered() const { return hovered_; }
  // 1 while hovered and enabled, else 0.
  double opacity() const;
  QColor color() const { return color_; }
  double radius() const { return radius_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> target_;
  QColor color_;
  double radius_;
  bool hovered_ = false;
};

}  // namespace tvx::ui
