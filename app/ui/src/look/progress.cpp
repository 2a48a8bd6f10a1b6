/*
 * Creates either an animated arc or a static symbol, depending on one process-wide flag. The flag
 * is read when an indicator is made, so changing it leaves existing ones as they are. A Spinner
 * runs itself: its timer advances the angle and requests a repaint, and paintEvent draws from that
 * angle.
 */
#include "look/progress.h"

#include <QLabel>
#include <QPainter>

#include <atomic>

#include "look/symbols.h"
#include "look/text_label.h"

namespace tvx::ui {
namespace {
std::atomic<bool> reduced{false};
}

bool reduce_motion() { return reduced.load(); }
void set_reduce_motion(bool on) { reduced.store(on); }

Spinner::Spinner(int size, QColor color, QWidget* parent) : QWidget(parent), color_(color) {
  setObjectName(QStringLiteral("spinner"));
  setFixedSize(size, size);
  // Lets clicks through to the widget underneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setInterval(50);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // 30 degrees every 50 ms makes a full turn in 12 steps, or 600 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  });
  timer_.start();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A tenth of the width but at least 2: a size of 16 gives 2, a size of 40 gives 4.
  const double w = std::max(2.0, width() / 10.0);
  p.setPen(QPen(color_, w, Qt::SolidLine, Qt::RoundCap));
  QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
  // Qt counts sixteenths of a degree, anticlockwise, so the negated start turns the arc clockwise.
  // The span of 270 leaves a quarter open.
  p.drawArc(r, -angle_ * 16, 270 * 16);
}

QWidget* make_progress_indicator(int size, QColor color, QWidget* parent) {
  if (!reduce_motion()) return new Spinner(size, color, parent);
  auto* clock = new TextLabel(parent);
  clock->setObjectName(QStringLiteral("clock"));
  clock->setAttribute(Qt::WA_TransparentForMouseEvents);
  set_symbol(clock, "clock", size, color);
  return clock;
}

}  // namespace tvx::ui
