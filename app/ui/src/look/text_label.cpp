/*
 * Measures and paints a QLabel so that its text decides its size. The natural width feeds both
 * size hints, and the preferred height follows from the width chosen there. Eliding and wrapping
 * exclude each other: a label that elides keeps one line, may shrink to a few characters, and is
 * painted here rather than by QLabel. Rich text and pixmaps keep QLabel's own painting.
 */
#include "look/text_label.h"

#include <QPainter>
#include <QStyle>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace tvx::ui {
namespace {

// A wrapping text is never squeezed below this many CJK characters, and asks
// for no more than this many on a line: a reading measure, and a window sized
// from its hints stays within what its sheets are wide.
constexpr int kMinimumWrapChars = 8;
constexpr int kMaximumWrapChars = 40;

}  // namespace

TextLabel::TextLabel(QWidget* parent) : QLabel(parent) {}

TextLabel::TextLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void TextLabel::set_elide(Qt::TextElideMode mode) {
  elide_ = mode;
  // An elided text is one line, so wrapping is switched off; setting ElideNone later does not
  // switch it back on.
  if (mode != Qt::ElideNone) setWordWrap(false);
  updateGeometry();
  update();
}

bool TextLabel::rich() const {
  if (textFormat() == Qt::RichText || textFormat() == Qt::MarkdownText) return true;
  return textFormat() == Qt::AutoText && Qt::mightBeRichText(text());
}

// The horizontal space around the text. Margins of 4 and 4, a margin of 2 and an indent of 6 give
// 8 + 4 + 6 = 18; a negative indent counts as none.
int TextLabel::frame_extra() const {
  const QMargins m = contentsMargins();
  return m.left() + m.right() + 2 * std::max(margin(), 0) + (indent() > 0 ? indent() : 0);
}

int TextLabel::natural_width() const {
  if (!pixmap().isNull() || text().isEmpty()) return QLabel::sizeHint().width();
  int w = 0;
  if (rich()) {
    QTextDocument doc;
    doc.setDefaultFont(font());
    // A document adds its own margin by default, which would be counted on top of frame_extra().
    doc.setDocumentMargin(0);
    if (textFormat() == Qt::MarkdownText) doc.setMarkdown(text());
    else doc.setHtml(text());
    w = static_cast<int>(std::ceil(doc.idealWidth()));
  } else {
    const QFontMetrics fm(font());
    for (const QString& line : text().split(QLatin1Char('\n')))
      w = std::max(w, fm.horizontalAdvance(line));
    w += 1;  // the advance rounds down; a pixel short wraps the last character
  }
  return w + frame_extra();
}

QSize TextLabel::sizeHint() const {
  if (!wordWrap() || !pixmap().isNull()) {
    QSize s = QLabel::sizeHint();
    if (!pixmap().isNull() || text().isEmpty()) return s;
    s.setWidth(std::max(s.width(), natural_width()));
    return s;
  }
  // If one such character is 14 pixels wide, the cap is 560 plus the frame: a 900 pixel text wraps
  // there, a 200 pixel one keeps its 200.
  const int measure = QFontMetrics(font()).horizontalAdvance(QChar(0x4E2D)) * kMaximumWrapChars + frame_extra();
  const int w = std::min(natural_width(), measure);
  return {w, heightForWidth(w)};
}

QSize TextLabel::minimumSizeHint() const {
  if (!pixmap().isNull() || text().isEmpty()) return QLabel::minimumSizeHint();
  const QFontMetrics fm(font());
  const int line = fm.lineSpacing() + contentsMargins().top() + contentsMargins().bottom() + 2 * std::max(margin(), 0);
  // Leaves room for two ellipsis characters, so a layout can squeeze the label far below its text.
  if (elide_ != Qt::ElideNone) return {fm.horizontalAdvance(QStringLiteral("……")) + frame_extra(), line};
  if (!wordWrap()) return {natural_width(), QLabel::minimumSizeHint().height()};
  const int least = fm.horizontalAdvance(QChar(0x4E2D)) * kMinimumWrapChars + frame_extra();
  return {std::min(natural_width(), least), line};
}

// With a maximum width of 400, an offer of 600 is answered with the height for 400, the width the
// label will really have.
int TextLabel::heightForWidth(int width) const { return QLabel::heightForWidth(std::min(width, maximumWidth())); }

QString TextLabel::shown_text() const {
  if (elide_ == Qt::ElideNone || rich()) return text();
  // contentsRect() already excludes the contents margins, so only the margin and a positive indent
  // remain to be taken off.
  const int room = contentsRect().width() - 2 * std::max(margin(), 0) - (indent() > 0 ? indent() : 0);
  return fontMetrics().elidedText(text(), elide_, room);
}

void TextLabel::paintEvent(QPaintEvent* e) {
  if (elide_ == Qt::ElideNone || rich() || !pixmap().isNull()) {
    QLabel::paintEvent(e);
    return;
  }
  QPainter p(this);
  const QRect r = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
  style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), shown_text(), foregroundRole());
}

}  // namespace tvx::ui
