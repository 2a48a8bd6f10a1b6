/*
 * Shows a searchable list of regions with their calling codes and hands the chosen region to a
 * callback. Each edit of the search text runs the filter again and builds a new set of row
 * widgets, or puts a message in their place when nothing matches. The filtered vector is shared
 * state: the rows are built from it, and the Enter key reads it to decide whether there is a
 * single result to choose. A click and Enter both end in the same callback, and neither changes
 * the stored selection here.
 */
#include "calling/calling_code_picker.h"

#include <QHBoxLayout>
#include <QPainter>

#include "look/fonts.h"
#include "look/palette.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "texts/texts.h"

namespace tvx::ui {

CallingCodeRow::CallingCodeRow(CallingCodeRegion region, std::string shown_name, bool selected, QWidget* parent)
    : QAbstractButton(parent), region_(std::move(region)), selected_(selected) {
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 4, 6, 4);
  row->setSpacing(10);
  auto* names = new QVBoxLayout();
  names->setSpacing(2);
  auto* shown = new TextLabel(qs(shown_name), this);
  shown->setTextFormat(Qt::PlainText);
  names->addWidget(shown);
  // The second line appears only when the English name differs from the shown one, so the same
  // text is not printed twice.
  if (region_.english_name != shown_name) {
    english_ = new TextLabel(qs(region_.english_name), this);
    english_->setTextFormat(Qt::PlainText);
    english_->setFont(fonts::caption());
    QPalette p = english_->palette();
    p.setColor(QPalette::WindowText, palette::secondary_text());
    english_->setPalette(p);
    names->addWidget(english_);
  }
  row->addLayout(names);
  row->addSpacing(4);
  row->addStretch(1);
  auto* code = new TextLabel(QStringLiteral("+") + qs(region_.calling_code), this);
  QPalette cp = code->palette();
  cp.setColor(QPalette::WindowText, palette::secondary_text());
  code->setPalette(cp);
  row->addWidget(code);
  // The accent check mark on the chosen row only; hidden it keeps its place,
  // so the codes line up.
  auto* check = new TextLabel(this);
  check->setObjectName(QStringLiteral("checkMark"));
  set_symbol(check, "checkmark", 13, palette::accent());
  QSizePolicy keep = check->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  check->setSizePolicy(keep);
  check->setVisible(selected_);
  row->addWidget(check);
  // Labels let mouse events through so that hover and clicks reach the button itself. This must
  // run after the last label is created, because findChildren sees only children that already
  // exist.
  for (auto* child : findChildren<QLabel*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(qs(shown_name) + QStringLiteral(", +") + qs(region_.calling_code));
  setCheckable(false);
}

QSize CallingCodeRow::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(300, 30); }

// Paints only the hover or pressed tint; the texts are child widgets that draw themselves.
void CallingCodeRow::paintEvent(QPaintEvent*) {
  if (!underMouse() && !isDown()) return;
  QPainter p(this);
  QColor c = palette::separator(palette());
  c.setAlphaF(0.3);
  p.fillRect(rect(), c);
}

CallingCodePicker::CallingCodePicker(std::optional<std::string> selected_id, SelectAction select, QWidget* parent)
    : CallingCodePicker(std::move(selected_id), std::move(select),
                        Source{&calling_code_regions(), calling_code_display_locale(), &resources()}, parent) {}

// The regions and bundle pointers in source are dereferenced without a null check on each rebuild,
// so both must be valid and outlive the picker.
CallingCodePicker::CallingCodePicker(std::optional<std::string> selected_id, SelectAction select, Source source,
                                     QWidget* parent)
    : QWidget(parent), selected_id_(std::move(selected_id)), select_(std::move(select)), source_(std::move(source)) {
  setFixedSize(350, 350);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(10);
  auto* title = new TextLabel(localize("选择国家或地区"), this);
  title->setFont(fonts::headline());
  title->setAccessibleDescription(QStringLiteral("header"));
  col->addWidget(title);
  search_ = new QLineEdit(this);
  search_->setPlaceholderText(localize("搜索国家、地区或区号"));
  search_->setAccessibleName(localize("搜索国家、地区或区号"));
  col->addWidget(search_);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  col->addWidget(scroll_, 1);
  empty_ = new TextLabel(this);
  empty_->setAlignment(Qt::AlignCenter);
  QPalette ep = empty_->palette();
  ep.setColor(QPalette::WindowText, palette::secondary_text());
  empty_->setPalette(ep);
  // Has the same stretch as the scroll area. Rebuild shows one and hides the other, so the message
  // fills the space the list would take.
  col->addWidget(empty_, 1);

  connect(search_, &QLineEdit::textChanged, this, [this] { rebuild(); });
  connect(search_, &QLineEdit::returnPressed, this, [this] { submit(); });
  // No textChanged signal has fired yet, so the first list is built by hand.
  rebuild();
}

void CallingCodePicker::rebuild() {
  filtered_ = filter_regions(*source_.regions, search_->text().toStdString(), source_.locale, *source_.bundle);
  // Deletion is deferred, so the pointer is cleared at once to keep rows() from reaching the
  // outgoing list.
  if (list_) list_->deleteLater();
  list_ = nullptr;
  if (filtered_.empty()) {
    scroll_->hide();
    // An empty source and a search without matches get different messages.
    empty_->setText(localize(source_.regions->empty() ? "暂时无法读取区号" : "没有匹配的国家或地区"));
    empty_->show();
    return;
  }
  empty_->hide();
  empty_->clear();
  list_ = new QWidget();
  auto* rows = new QVBoxLayout(list_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (const auto& r : filtered_) {
    auto* row = new CallingCodeRow(r, display_name(r, source_.locale, *source_.bundle),
                                   selected_id_ && *selected_id_ == r.id(), list_);
    // The region is captured by value because the next rebuild replaces filtered_, which r refers
    // to.
    connect(row, &QAbstractButton::clicked, this, [this, region = r] {
      if (select_) select_(region);
    });
    rows->addWidget(row);
  }
  // The resizable scroll area stretches a short list to the viewport; this takes up the spare
  // height and keeps the rows at the top.
  rows->addStretch(1);
  scroll_->setWidget(list_);
  scroll_->show();
}

// Enter chooses only when exactly one region is left; with zero, two or more matches it does
// nothing.
void CallingCodePicker::submit() {
  if (filtered_.size() != 1 || !select_) return;
  select_(filtered_.front());
}

std::vector<CallingCodeRow*> CallingCodePicker::rows() const {
  std::vector<CallingCodeRow*> out;
  if (!list_) return out;
  for (auto* r : list_->findChildren<CallingCodeRow*>(Qt::FindDirectChildrenOnly)) out.push_back(r);
  return out;
}

// Uses isHidden rather than isVisible, so the answer is right even before the picker's window is
// shown.
QString CallingCodePicker::empty_text() const { return empty_->isHidden() ? QString() : empty_->text(); }

void CallingCodePicker::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  search_->setFocus(Qt::OtherFocusReason);
}

}  // namespace tvx::ui
