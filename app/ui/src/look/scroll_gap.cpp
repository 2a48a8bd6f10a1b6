#include "look/scroll_gap.h"

#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

namespace tvx::ui {
namespace {

class ScrollGap : public QObject {
 public:
  ScrollGap(QScrollArea* area, QLayout* content)
      : QObject(area), area_(area), bar_(area->verticalScrollBar()), content_(content) {
    bar_->installEventFilter(this);
    apply();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The area shows and hides the bar's container; the bar hears of it.
    if (watched == bar_.data() && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
      QTimer::singleShot(0, this, [this] { apply(); });
    return false;
  }

 private:
  void apply() {
    if (!content_ || !bar_ || !area_) return;
    QMargins m = content_->contentsMargins();
    const int right = bar_->isVisibleTo(area_) ? kScrollBarGap : 0;
    if (m.right() == right) return;
    m.setRight(right);
    content_->setContentsMargins(m);
  }

  // Widget pointers: these go while their area is being taken down.
  QPointer<QWidget> area_;
  QPointer<QWidget> bar_;
  QPointer<QLayout> content_;
};

}  // namespace

void keep_clear_of_scroll_bar(QScrollArea* area, QLayout* content) {
  new ScrollGap(area, content);
}

}  // namespace tvx::ui
