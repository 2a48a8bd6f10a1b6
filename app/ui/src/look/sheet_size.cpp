#include "look/sheet_size.h"

#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace tvx::ui {
namespace {

class SheetSizer : public QObject {
 public:
  explicit SheetSizer(QDialog* sheet) : QObject(sheet), sheet_(sheet) {
    sheet->installEventFilter(this);
    apply();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == sheet_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show ||
                              event->type() == QEvent::ScreenChangeInternal))
      // After the layout has taken the change itself.
      QTimer::singleShot(0, this, [this] { apply(); });
    return false;
  }

 private:
  void apply() {
    if (sheet_) fit_sheet(sheet_);
  }

  // A plain widget pointer: the sizer goes while the sheet is already
  // being taken down to a QWidget, and a QPointer<QDialog> would cast.
  QPointer<QWidget> sheet_;
};

}  // namespace

QSize sheet_size(const QWidget* sheet) {
  QLayout* l = sheet->layout();
  if (!l) return {};
  int w = l->totalSizeHint().width();
  // A sheet that names its width keeps it.
  if (sheet->property("sheetWidth").isValid()) w = sheet->property("sheetWidth").toInt();
  int h = l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
  // A sheet that names its height (a document that scrolls) keeps that.
  if (sheet->property("sheetHeight").isValid()) h = sheet->property("sheetHeight").toInt();
  h = std::max(h, l->totalMinimumSize().height());
  const QScreen* screen = sheet->screen();
  if (screen) {
    const QRect avail = screen->availableGeometry();
    w = std::min(w, avail.width());
    h = std::min(h, std::max(l->totalMinimumSize().height(), avail.height() - kSheetFrameAllowance));
  }
  return {w, h};
}

void fit_sheet(QWidget* sheet) {
  const QSize s = sheet_size(sheet);
  if (s.isValid() && (sheet->minimumSize() != s || sheet->maximumSize() != s)) sheet->setFixedSize(s);
}

void hold_sheet_size(QDialog* sheet) {
  // No maximise button to offer: a title, and the close box the sheet allows.
  Qt::WindowFlags f = sheet->windowFlags();
  // Customised flags name every decoration; keep the close box a sheet had.
  if (!(f & Qt::CustomizeWindowHint)) f |= Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint;
  f |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  f &= ~(Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);
  sheet->setWindowFlags(f);
  new SheetSizer(sheet);
}

}  // namespace tvx::ui
