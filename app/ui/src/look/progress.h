// The spinning progress indicator, or, with reduced motion, the static
// "clock" symbol in its place.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace tvx::ui {

// Whether animations are dropped. Off unless the app or a test sets it.
bool reduce_motion();
void set_reduce_motion(bool on);

class Spinner : public QWidget {
 public:
  Spinner(int size, QColor color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
  QTimer timer_;
  int angle_ = 0;
};

// A Spinner (object name "spinner"), or a label with the "clock" symbol when
// motion is reduced.
QWidget* make_progress_indicator(int size, QColor color, QWidget* parent);

}  // namespace tvx::ui
