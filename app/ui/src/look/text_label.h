// The label every screen uses for its texts. A plain QLabel that wraps asks
// its layout for a narrow box (a quarter of 80 average characters for a short
// text), so a layout that aligns it keeps it that narrow and cuts what no
// longer fits. This one asks for the width of its text on one line and for
// the height that its width needs; single-line texts may end in an ellipsis.
#pragma once

#include <QLabel>

namespace tvx::ui {

class TextLabel : public QLabel {
 public:
  explicit TextLabel(QWidget* parent = nullptr);
  explicit TextLabel(const QString& text, QWidget* parent = nullptr);

  // A single-line text that may be narrower than its text, ending in "…"
  // (or eliding in the middle); Qt::ElideNone (the default) never shrinks.
  void set_elide(Qt::TextElideMode mode);
  Qt::TextElideMode elide() const { return elide_; }
  // The text as drawn at the label's width (elided when it does not fit).
  QString shown_text() const;
  // The width of the text laid out on one line, margins included.
  int natural_width() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // For the width the label gets: a layout asks with the width it offers,
  // which may exceed the label's maximum.
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  bool rich() const;
  int frame_extra() const;
  Qt::TextElideMode elide_ = Qt::ElideNone;
};

}  // namespace tvx::ui
