/*
 * Turns the visible widgets into text lines and prints them when they differ from the last print.
 * An event filter on the whole application restarts a short timer at each relevant change, and
 * when the changes pause, dump() takes a snapshot and compares it with the previous one. The small
 * functions ahead of the class each produce one part of a line or decide whether a widget is
 * listed. snapshot() is static and can be called without a running trace.
 */
#include "scenes/layout_trace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

namespace tvx::ui {
namespace {

// Keeps a record on one line; "a", a line break and "b" become "a b". The text is the last field,
// so its spaces do not upset the fields before it.
QString one_line(QString s) {
  s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return s;
}

QString place(const QWidget* w) {
  const QPoint at = w->mapToGlobal(QPoint(0, 0));
  return QStringLiteral("%1 %2 %3 %4").arg(at.x()).arg(at.y()).arg(w->width()).arg(w->height());
}

// The first matching type decides, even if its text is empty. For other widgets an unset property
// gives an empty string.
QString text_of(const QWidget* w) {
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentText();
  // Views whose state shows only in colour name it here.
  return w->property("traceState").toString();
}

// Where a framed button draws its text, and the room its style gives it:
// "textbox X Y W H CX CY CW CH" after the button's own line. A check can
// then tell a text that touches or leaves its frame from one with room.
QString text_box(const QWidget* w) {
  auto* b = qobject_cast<const QPushButton*>(w);
  if (!b || b->isFlat() || b->text().isEmpty()) return {};
  // The option is filled by hand because QPushButton's own initStyleOption() is not public.
  QStyleOptionButton opt;
  opt.initFrom(b);
  opt.text = b->text();
  opt.icon = b->icon();
  opt.iconSize = b->iconSize();
  const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
  const QFontMetrics fm(b->font());
  int tw = fm.horizontalAdvance(b->text());
  // Counts the icon and a gap of 4 pixels as part of the text's width.
  if (!b->icon().isNull()) tw += b->iconSize().width() + 4;
  const int th = fm.height();
  // With contents from x 10, 100 wide, the centre is 59. A text of 40 with an icon of 16 gives tw
  // 60 and starts at 29, inside; a tw of 120 would start at -1, left of the contents.
  const QRect text(contents.center().x() - tw / 2, contents.center().y() - th / 2, tw, th);
  const QPoint at = b->mapToGlobal(QPoint(0, 0));
  const QRect t = text.translated(at), c = contents.translated(at);
  return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8")
      .arg(t.x()).arg(t.y()).arg(t.width()).arg(t.height())
      .arg(c.x()).arg(c.y()).arg(c.width()).arg(c.height());
}

// Names starting with "qt_" belong to Qt's internal children, which are left out unless they are
// buttons or line edits.
bool reported(const QWidget* w) {
  if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_"))) return true;
  return qobject_cast<const QAbstractButton*>(w) != nullptr || qobject_cast<const QLineEdit*>(w) != nullptr;
}

}  // namespace

LayoutTrace::LayoutTrace(std::FILE* out, QObject* parent) : QObject(parent), out_(out) {
  // Single shot with a restart per event: changes less than 150 ms apart end in one dump, taken
  // after the last of them.
  settle_.setSingleShot(true);
  settle_.setInterval(150);
  connect(&settle_, &QTimer::timeout, this, [this] { dump(); });
  qApp->installEventFilter(this);
}

bool LayoutTrace::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::LayoutRequest:
    case QEvent::EnabledChange:
      // The application filter also sees events of objects that are not widgets, such as native
      // window objects; those do not start the timer.
      if (watched->isWidgetType()) settle_.start();
      break;
    default:
      break;
  }
  return false;
}

QString LayoutTrace::snapshot() {
  QString out;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    const QString window = top->objectName().isEmpty() ? QString::fromLatin1(top->metaObject()->className())
                                                       : top->objectName();
    // This form of arg() fills all places in one pass, so a title that contains "%1" is not taken
    // for a placeholder.
    out += QStringLiteral("window %1 %2 %3 %4\n")
               .arg(window, QString::number(top->winId()), place(top), one_line(top->windowTitle()));
    // Menu entries are actions, not child widgets, so the search below would miss them; their
    // rectangles come from the menu and are moved to screen coordinates.
    if (auto* menu = qobject_cast<QMenu*>(top)) {
      for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible()) continue;
        const QRect r = menu->actionGeometry(a).translated(menu->mapToGlobal(QPoint(0, 0)));
        out += QStringLiteral("widget %1 %2 action %3 %4 %5 %6 %7 %8\n")
                   .arg(window, a->objectName().isEmpty() ? QStringLiteral("-") : a->objectName())
                   .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())
                   .arg(a->isEnabled() ? QStringLiteral("on") : QStringLiteral("off"), one_line(a->text()));
      }
    }
    // The search is recursive and also finds dialogs parented to this window, so a named one
    // appears here as well as under its own window line.
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (!w->isVisible() || !reported(w)) continue;
      out += QStringLiteral("widget %1 %2 %3 %4 %5 %6\n")
                 .arg(window, w->objectName().isEmpty() ? QStringLiteral("-") : w->objectName(),
                      QString::fromLatin1(w->metaObject()->className()), place(w),
                      w->isEnabled() ? QStringLiteral("on") : QStringLiteral("off"), one_line(text_of(w)));
      const QString box = text_box(w);
      if (!box.isEmpty()) out += QStringLiteral("textbox %1\n").arg(box);
    }
  }
  return out;
}

void LayoutTrace::dump() {
  const QString now = snapshot();
  // An unchanged picture prints nothing and uses up no number, so frames count 1, 2, 3 without
  // gaps.
  if (now == last_) return;
  last_ = now;
  ++frames_;
  std::fprintf(out_, "frame %d\n%send %d\n", frames_, now.toUtf8().constData(), frames_);
  // Lets a process reading through a pipe see the frame at once instead of when the buffer fills.
  std::fflush(out_);
}

}  // namespace tvx::ui
