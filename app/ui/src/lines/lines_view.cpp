/*
 * Shows the searchable list of lines, either as a full page with a grid or as a compact column
 * with a limited number of rows. User input goes to the model, and the view follows through an
 * observer that calls refresh, so widgets are brought in line with the model in one place. Refresh
 * compares the wanted lines with those shown and rebuilds the rows when they differ; otherwise it
 * updates selection and enabled state on the existing rows. The search box's frame is painted from
 * an event filter.
 */
#include "lines/lines_view.h"

#include <QAccessible>
#include <QEvent>
#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "look/fonts.h"
#include "look/page_heading.h"
#include "look/palette.h"
#include "look/progress.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "model/app_model.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

// One adaptive column item: as many columns of at least 300 as fit.
class AdaptiveGrid : public QWidget {
 public:
  explicit AdaptiveGrid(QWidget* parent) : QWidget(parent), grid_(new QGridLayout(this)) {
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(kSpacing);
    grid_->setVerticalSpacing(kSpacing);
  }
  // Setting columns_ to 0, a value relayout never computes, forces a new layout even when the new
  // list is as long as the old one.
  void set_items(std::vector<QWidget*> items) {
    items_ = std::move(items);
    columns_ = 0;
    relayout();
  }
  int columns() const { return columns_; }

  static constexpr int kMinColumn = 300;
  static constexpr int kSpacing = 10;

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    relayout();
  }

 private:
  // Places the items row by row and does nothing when neither the column count nor the number of
  // items has changed, which is the usual case during a resize. Taking an item out deletes the
  // layout's entry, not the widget, so the same widgets can be added again.
  void relayout() {
    // n columns have n - 1 gaps, so one spacing is added to the width before dividing. A width of
    // 610 gives 620 / 310 = 2 columns, 609 gives 1, and narrower widths still get 1.
    const int columns = std::max(1, (width() + kSpacing) / (kMinColumn + kSpacing));
    if (columns == columns_ && grid_->count() == static_cast<int>(items_.size())) return;
    while (grid_->count() > 0) delete grid_->takeAt(0);
    // A QGridLayout remembers the stretch of columns no longer in use. Going from 3 columns to 2
    // without this reset would leave an empty third one taking its share of the width.
    for (int c = 0; c < grid_->columnCount(); ++c) grid_->setColumnStretch(c, 0);
    columns_ = columns;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      // With 3 columns, item 4 goes to row 1, column 1.
      grid_->addWidget(items_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    }
    for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
  }

  QGridLayout* grid_;
  std::vector<QWidget*> items_;
  int columns_ = 0;
};

QLabel* colored_label(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* l = new TextLabel(text, parent);
  l->setFont(font);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

}  // namespace

// Returns the untranslated text, which refresh localises. The order matters, as the first state
// that matches decides; the double-click hint remains for when none of them blocks a switch.
std::string LinesView::switch_hint(const app::AppModel& model) {
  if (model.vpn_status() == "not_activated") return "结束当前准备后可切换线路。";
  if (model.requesting_connection()) return "连接准备期间无法切换线路。";
  if (model.is_connected()) return "断开后可切换线路。";
  if (model.primary_action() == "wait") return "断开后可切换线路。";
  return "双击线路可直接启动加速。";
}

LinesView::LinesView(std::shared_ptr<app::AppModel> model, bool compact, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), compact_(compact) {
  setObjectName(compact_ ? QStringLiteral("lines-compact") : QStringLiteral("lines-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  header_ = new QHBoxLayout;
  if (compact_) {
    auto* title = colored_label(localize("线路"), fonts::headline(), palette::text(), this);
    title->setObjectName(QStringLiteral("heading"));
    title->setAccessibleDescription(QStringLiteral("header"));
    header_->addWidget(title);
  } else {
    auto* heading = new PageHeading("选择线路", std::string("为下一次连接选择线路。"), this);
    heading->setObjectName(QStringLiteral("heading"));
    header_->addWidget(heading);
  }
  header_->addStretch(1);
  refresh_ = new QToolButton(this);
  refresh_->setObjectName(QStringLiteral("refresh-lines"));
  refresh_->setText(localize("刷新线路"));
  refresh_->setAccessibleName(localize("刷新线路"));
  refresh_->setToolTip(localize("刷新线路"));
  refresh_->setIcon(symbol_icon("arrow.clockwise", palette::accent()));
  refresh_->setProperty("symbol", QStringLiteral("arrow.clockwise"));
  refresh_->setToolButtonStyle(compact_ ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  refresh_->setAutoRaise(compact_);
  connect(refresh_, &QToolButton::clicked, this, [this] { model_->refresh_lines(); });
  header_->addWidget(refresh_);
  column->addLayout(header_);

  search_box_ = new QWidget(this);
  search_box_->setObjectName(QStringLiteral("search-box"));
  search_box_->setMinimumHeight(31);
  // The box is a plain widget; eventFilter paints its background and frame.
  search_box_->installEventFilter(this);
  auto* search_row = new QHBoxLayout(search_box_);
  search_row->setContentsMargins(10, 0, 10, 0);
  search_row->setSpacing(8);
  auto* glass = new TextLabel(search_box_);
  glass->setObjectName(QStringLiteral("search-icon"));
  set_symbol(glass, "magnifyingglass", 14, palette::secondary_text());
  search_row->addWidget(glass);
  search_ = new QLineEdit(search_box_);
  search_->setObjectName(QStringLiteral("line-search"));
  search_->setFrame(false);
  search_->setPlaceholderText(localize("搜索线路或地区"));
  search_->setAttribute(Qt::WA_MacShowFocusRect, false);
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  search_->installEventFilter(this);
  // textEdited reports typing but not setText, so the text refresh writes into the field is not
  // sent back to the model as a new query.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_->set_query(text.toStdString());
  });
  search_row->addWidget(search_, 1);
  clear_ = new QToolButton(search_box_);
  clear_->setObjectName(QStringLiteral("clear-search"));
  clear_->setAutoRaise(true);
  clear_->setIcon(symbol_icon("xmark.circle.fill", palette::secondary_text()));
  clear_->setProperty("symbol", QStringLiteral("xmark.circle.fill"));
  clear_->setAccessibleName(localize("清除搜索"));
  // Clears the model's query, not the field; the field is emptied when refresh copies the query
  // back.
  connect(clear_, &QToolButton::clicked, this, [this] { model_->set_query(std::string()); });
  search_row->addWidget(clear_);
  column->addWidget(search_box_);

  note_ = colored_label({}, fonts::caption(), palette::secondary_text(), this);
  note_->setObjectName(QStringLiteral("latency-note"));
  note_->setWordWrap(true);
  column->addWidget(note_);

  empty_ = new EmptyLines(model_, this);
  column->addWidget(empty_);

  // rebuild_rows casts list_ or its layout according to compact_, so the types chosen here and
  // there must stay in step.
  if (compact_) {
    list_ = new QWidget(this);
    auto* rows = new QVBoxLayout(list_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
  } else {
    list_ = new AdaptiveGrid(this);
  }
  list_->setObjectName(QStringLiteral("line-list"));
  column->addWidget(list_);

  // Stays null on the full page, and refresh tests for that.
  show_all_ = nullptr;
  if (compact_) {
    show_all_ = new QPushButton(this);
    show_all_->setObjectName(QStringLiteral("show-all-lines"));
    show_all_->setFlat(true);
    show_all_->setCursor(Qt::PointingHandCursor);
    QFont f = fonts::callout();
    f.setWeight(QFont::DemiBold);
    show_all_->setFont(f);
    show_all_->setIcon(symbol_icon("chevron.right", palette::accent()));
    show_all_->setLayoutDirection(Qt::RightToLeft);  // the chevron after the text
    show_all_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; text-align: left; }")
                                 .arg(palette::accent().name()));
    connect(show_all_, &QPushButton::clicked, this, [this] { model_->set_section(app::AppModel::Section::lines); });
    column->addWidget(show_all_, 0, Qt::AlignHCenter);
  }
  column->addStretch(1);

  // Registered after all the widgets exist, because the callback touches them. The call below
  // fills the view for the first time without waiting for a change.
  observation_ = model_->observe([this] { refresh(); });
  refresh();
}

std::vector<LineRow*> LinesView::rows() const { return rows_; }

// Brings every part of the view in line with the model. It runs for each change the model reports,
// so it should stay cheap and leave alone what is already right.
void LinesView::refresh() {
  const app::AppModel& m = *model_;
  const QString query = qs(m.query());
  // setText moves the cursor to the end, so it is skipped while the field already holds the query,
  // as it does when the change came from typing.
  if (search_->text() != query) search_->setText(query);
  clear_->setVisible(!m.query().empty());

  // loading_ doubles as the record of whether the indicator is shown, so repeated calls during one
  // load do not add a second.
  if (m.loading_lines() && loading_ == nullptr) {
    loading_ = make_progress_indicator(compact_ ? 12 : 14, palette::secondary_text(), this);
    loading_->setAccessibleName(localize("正在加载线路"));
    // Placed just before the refresh button, wherever that stands in the header.
    header_->insertWidget(header_->indexOf(refresh_), loading_);
  } else if (!m.loading_lines() && loading_ != nullptr) {
    header_->removeWidget(loading_);
    loading_->hide();
    // Deleted once control is back in the event loop; the pointer is cleared at once so that a new
    // load can create a fresh indicator.
    loading_->deleteLater();
    loading_ = nullptr;
  }
  refresh_->setEnabled(!m.busy());

  note_->setVisible(!m.lines().empty());
  note_->setText(localize_format("延迟为估算值。%@", localize(switch_hint(m))));

  const auto& filtered = m.filtered_lines();
  empty_->setVisible(filtered.empty());
  empty_->refresh();
  list_->setVisible(!filtered.empty());

  // The compact list takes the first kCompactRows lines, or fewer if there are not so many; the
  // page takes them all.
  std::size_t count = compact_ ? std::min(filtered.size(), kCompactRows) : filtered.size();
  std::vector<app::SpeedLine> wanted(filtered.begin(), filtered.begin() + static_cast<std::ptrdiff_t>(count));
  std::optional<std::string> selected;
  if (auto line = m.selected_line()) selected = line->id;
  // A change of selection alone must not rebuild. The row that took the first click of a double
  // click has to survive it, as it remembers that click for the second one.
  if (wanted != shown_lines_) {
    shown_lines_ = std::move(wanted);
    shown_selected_ = selected;
    rebuild_rows();
  } else {
    if (selected != shown_selected_) {
      shown_selected_ = selected;
      // With no selected line the test is false for each row, which clears them all.
      for (LineRow* row : rows_) row->set_selected(selected && row->line().id == *selected);
    }
    // Rows made by rebuild_rows have read the model in their constructor, so this is needed just
    // for rows that were kept.
    for (LineRow* row : rows_) row->refresh();
  }

  if (show_all_) {
    // The link is shown when the compact list leaves lines out; its text counts the filtered
    // lines, not all the model has.
    show_all_->setVisible(filtered.size() > kCompactRows);
    show_all_->setText(localize_format("查看全部 %lld 条线路", static_cast<long long>(filtered.size())));
  }
}

// Replaces the rows with new ones for shown_lines_ and shown_selected_, so refresh has to set both
// before the call. The old rows are hidden and detached at once, which takes them off the screen
// before they are deleted.
void LinesView::rebuild_rows() {
  // Rows go later, not now: one may be the sender of this change.
  for (LineRow* row : rows_) {
    row->hide();
    row->setParent(nullptr);
    row->deleteLater();
  }
  rows_.clear();
  std::vector<QWidget*> items;
  for (const app::SpeedLine& line : shown_lines_) {
    bool selected = shown_selected_ && line.id == *shown_selected_;
    auto* row = new LineRow(model_, line, selected, list_);
    rows_.push_back(row);
    items.push_back(row);
  }
  if (compact_) {
    auto* layout = static_cast<QVBoxLayout*>(list_->layout());
    while (layout->count() > 0) delete layout->takeAt(0);
    for (QWidget* w : items) layout->addWidget(w);
  } else {
    static_cast<AdaptiveGrid*>(list_)->set_items(std::move(items));
  }
  for (LineRow* row : rows_) row->show();
}

// Serves two widgets. The field's focus changes repaint the box around it, because the focus ring
// is drawn there, and the event still goes on to the field. The box's paint event is handled in
// full here.
bool LinesView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    search_box_->update();
  } else if (watched == search_box_ && event->type() == QEvent::Paint) {
    QPainter p(search_box_);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = search_->hasFocus();
    const double w = focused ? 2 : 1;
    // Inset by half the pen, so that both the 1 wide and the 2 wide frame fall inside the box.
    QRectF r = QRectF(search_box_->rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2);
    QPainterPath shape;
    shape.addRoundedRect(r, 8, 8);
    p.fillPath(shape, palette::surface());
    p.setPen(QPen(focused ? palette::accent() : palette::separator(), w));
    p.drawPath(shape);
    // Stops the event, so the box's own paint handler does not run after this.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tvx::ui
