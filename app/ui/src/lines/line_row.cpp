/*
 * Builds and paints one line's row, and the placeholder used when there are no rows. A click hands
 * the line's id to the model, and the row's look changes when its owner calls set_selected, so the
 * model stays the source of the selection. A double click or the row's action goes through
 * start_with_line, which checks the connection state before it changes section and connects.
 * Painting takes its fill and border from LineRowStyle, fed with the row's current state.
 */
#include "lines/line_row.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "look/fonts.h"
#include "look/palette.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "model/app_model.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

// Labels let the mouse through, so a press on the text reaches the row beneath and counts as a
// click on it.
TextLabel* text_label(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* l = new TextLabel(text, parent);
  l->setFont(font);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

QFont weighted(QFont f, QFont::Weight w) {
  f.setWeight(w);
  return f;
}

}  // namespace

std::optional<QString> latency_text(const app::SpeedLine& line) {
  if (!line.latency) return std::nullopt;
  if (line.measured) return QString::number(*line.latency) + QStringLiteral(" ms");
  return localize_format("约 %lld ms", static_cast<long long>(*line.latency));
}

// Gives nullopt in the same case as latency_text, a missing latency, which is why the row may
// dereference this result once the other has a value.
std::optional<QString> latency_accessible_text(const app::SpeedLine& line) {
  if (!line.latency) return std::nullopt;
  return localize_format(line.measured ? "延迟 %lld 毫秒" : "估算延迟 %lld 毫秒", static_cast<long long>(*line.latency));
}

// The first match wins: a selected row keeps 0.12 even when disabled or hovered, while hover adds
// its 0.05 on enabled rows alone.
double LineRowStyle::fill_opacity(bool selected, bool pressed, bool hovered, bool enabled) {
  if (selected || pressed) return 0.12;
  if (hovered && enabled) return 0.05;
  return 0;
}

// Focus outranks selection. A focused row gets a full accent edge 2 wide, selected or not; a row
// that is just selected gets 1 wide at 0.55; the rest get the separator colour at 0.72.
LineRowStyle::Border LineRowStyle::border(bool focused, bool selected) {
  if (focused || selected) return {true, focused ? 1.0 : 0.55, focused ? 2.0 : 1.0};
  return {false, 0.72, 1.0};
}

LineRow::LineRow(std::shared_ptr<app::AppModel> model, app::SpeedLine line, bool selected, QWidget* parent)
    : QAbstractButton(parent), model_(std::move(model)), line_(std::move(line)) {
  setObjectName(QStringLiteral("line-") + qs(line_.id));
  setAccessibleName(qs(line_.name));
  setFocusPolicy(Qt::StrongFocus);
  // A click does not toggle the check state, because nextCheckState is overridden to do nothing;
  // set_selected is what sets it.
  setCheckable(true);  // carries the selected state for assistive tools
  setMinimumHeight(54);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(11, 8, 11, 8);
  row->setSpacing(10);

  auto* badge = new LineRegionBadge(line_.region, palette::accent(), this);
  badge->setObjectName(QStringLiteral("region-badge"));
  row->addWidget(badge, 0, Qt::AlignVCenter);

  auto* names = new QVBoxLayout;
  names->setSpacing(4);
  auto* name = text_label(qs(line_.name), weighted(fonts::callout(), QFont::DemiBold), palette::text(), this);
  name->setObjectName(QStringLiteral("name"));
  name->setWordWrap(true);
  // Leaves room for two wrapped lines of the name, plus 2 pixels of slack.
  name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
  names->addWidget(name);
  auto* region_row = new QHBoxLayout;
  region_row->setSpacing(5);
  auto* region = text_label(qs(line_.region.name), fonts::caption(), palette::secondary_text(), this);
  region->setObjectName(QStringLiteral("region"));
  region->set_elide(Qt::ElideRight);
  region_row->addWidget(region);
  if (line_.free) {
    auto* free = text_label(localize("免费"), fonts::caption(), palette::success(), this);
    free->setObjectName(QStringLiteral("free-badge"));
    QColor fill = palette::success();
    fill.setAlphaF(0.12);
    free->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 7px; padding: 0 5px; }")
                            .arg(palette::success().name(QColor::HexArgb), fill.name(QColor::HexArgb)));
    region_row->addWidget(free);
  }
  region_row->addStretch(1);
  names->addLayout(region_row);
  row->addLayout(names, 1);

  row->addSpacing(4);
  row->addStretch(0);

  auto* trailing = new QVBoxLayout;
  trailing->setSpacing(5);
  if (auto text = latency_text(line_)) {
    QFont f = weighted(fonts::caption(), QFont::Medium);
    f.setStyleHint(QFont::Monospace);
    auto* latency = text_label(*text, f, palette::text(), this);
    latency->setObjectName(QStringLiteral("latency"));
    latency->setAccessibleName(*latency_accessible_text(line_));
    trailing->addWidget(latency, 0, Qt::AlignRight);
  }
  if (!line_.quality.empty()) {
    auto* quality_row = new QHBoxLayout;
    quality_row->setSpacing(5);
    auto* bars = new SignalBars(line_.quality, this);
    bars->setObjectName(QStringLiteral("signal-bars"));
    quality_row->addWidget(bars, 0, Qt::AlignVCenter);
    const QFont f = fonts::caption2();
    auto* quality = text_label(localize(line_.quality), f, palette::secondary_text(), this);
    quality->setObjectName(QStringLiteral("quality"));
    quality_row->addWidget(quality);
    trailing->addLayout(quality_row);
  }
  trailing->setSizeConstraint(QLayout::SetFixedSize);
  row->addLayout(trailing, 0);

  mark_ = new TextLabel(this);
  mark_->setObjectName(QStringLiteral("selection-mark"));
  mark_->setFixedWidth(15);
  mark_->setAttribute(Qt::WA_TransparentForMouseEvents);
  set_symbol(mark_, "checkmark.circle.fill", 15, palette::accent());
  QSizePolicy keep = mark_->sizePolicy();
  // The hidden mark keeps its place, so the texts do not shift or wrap anew when the selection
  // changes.
  keep.setRetainSizeWhenHidden(true);
  mark_->setSizePolicy(keep);
  row->addWidget(mark_, 0, Qt::AlignVCenter);

  // Offers the same start as a double click through the widget's action list, for callers that
  // trigger actions instead of using the mouse.
  auto* start = new QAction(localize("启动加速"), this);
  start->setObjectName(QStringLiteral("start-with-line"));
  connect(start, &QAction::triggered, this, [this] { start_with_line(); });
  addAction(start);

  connect(this, &QAbstractButton::clicked, this, [this] { model_->select_line(line_.id); });

  // Comes after the children are built, because set_selected needs mark_.
  set_selected(selected);
  refresh();
}

void LineRow::set_selected(bool selected) {
  selected_ = selected;
  setChecked(selected);
  mark_->setVisible(selected);
  update();
}

// Disabling also stops ordinary clicks; event() handles the one case where a double click must
// still get through.
void LineRow::refresh() {
  setEnabled(model_->can_start_with_line());
  update();
}

void LineRow::start_with_line() {
  const app::AppModel& m = *model_;
  // Repeated here because the action and direct callers do not pass through the enabled check in
  // event(). Without consent, or while a connection is up, changing or not activated, nothing
  // happens, not even the section switch.
  if (!m.privacy_agreed() || m.is_transitioning() || m.is_connected() || m.vpn_status() == "not_activated") return;
  // Copied: switching sections may rebuild this row.
  std::string key = line_.id;
  // The shared pointer is copied for the same reason as the key: after set_section nothing here
  // may touch a member.
  auto model = model_;
  model->set_section(app::AppModel::Section::home);
  model->connect(key);
}

double LineRow::fill_opacity() const { return LineRowStyle::fill_opacity(selected_, isDown(), hovered_, isEnabled()); }

LineRowStyle::Border LineRow::border() const { return LineRowStyle::border(hasFocus(), selected_); }

QSize LineRow::sizeHint() const {
  QSize s = layout() ? layout()->sizeHint() : QSize(300, 54);
  return s.expandedTo(QSize(0, 54));
}

void LineRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const LineRowStyle::Border b = border();
  // The pen is centred on the path, so the shape is inset by half its width: 1 pixel on each side
  // for the focused edge of 2.
  QRectF r = QRectF(rect()).adjusted(b.width / 2, b.width / 2, -b.width / 2, -b.width / 2);
  QPainterPath shape;
  shape.addRoundedRect(r, LineRowStyle::kCornerRadius, LineRowStyle::kCornerRadius);
  // The opaque-looking base goes down first, since the tint above it has an alpha of at most 0.12.
  p.fillPath(shape, palette::surface());
  QColor tint = palette::accent();
  tint.setAlphaF(fill_opacity());
  p.fillPath(shape, tint);
  QColor edge = b.accent ? palette::accent() : palette::separator();
  edge.setAlphaF(edge.alphaF() * b.opacity);
  p.setPen(QPen(edge, b.width));
  p.drawPath(shape);
}

void LineRow::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void LineRow::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

// Double clicks are caught here and not in mouseDoubleClickEvent, because a disabled button does
// not pass mouse events on to its handlers. In a pair, Qt sends press, release, then the double
// click in place of a second press. If the first click selects the line and that makes the model
// disable the row, pair_started_ still lets the second one start it.
bool LineRow::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress:
      // A press on a row that is already disabled stores false, so a pair begun there starts
      // nothing while the row stays disabled.
      pair_started_ = isEnabled();
      break;
    case QEvent::MouseButtonDblClick:
      if (static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton && (isEnabled() || pair_started_)) {
        pair_started_ = false;
        e->accept();
        start_with_line();
        // The base class does not see this second press, so the release that follows does not emit
        // another click.
        return true;
      }
      break;
    case QEvent::Leave:
      // Once the pointer leaves, the earlier press no longer counts towards a pair.
      pair_started_ = false;
      break;
    default:
      break;
  }
  return QAbstractButton::event(e);
}

EmptyLines::EmptyLines(std::shared_ptr<app::AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("empty-lines"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  icon_ = new TextLabel(this);
  icon_->setObjectName(QStringLiteral("icon"));
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(5);
  title_ = text_label({}, fonts::headline(), palette::text(), this);
  title_->setObjectName(QStringLiteral("title"));
  column->addWidget(title_);
  detail_ = text_label({}, fonts::caption(), palette::secondary_text(), this);
  detail_->setObjectName(QStringLiteral("detail"));
  detail_->setWordWrap(true);
  column->addWidget(detail_);
  row->addLayout(column, 1);
  refresh();
}

// The owner shows this widget when the filtered list is empty. If the model still has lines then,
// the search has hidden them, and the text suggests another search; otherwise it suggests a
// refresh. Loading outranks both and hides the detail, which the later path has to show again.
void EmptyLines::refresh() {
  const bool filtered_away = !model_->lines().empty();
  set_symbol(icon_, filtered_away ? "magnifyingglass" : "point.3.connected.trianglepath.dotted", 16, palette::accent());
  if (model_->loading_lines()) {
    title_->setText(localize("正在加载线路"));
    detail_->setVisible(false);
    return;
  }
  title_->setText(localize(filtered_away ? "没有匹配的线路" : "暂无线路"));
  detail_->setText(localize(filtered_away ? "试试其他名称，或清空搜索。" : "刷新后可查看可用线路。"));
  detail_->setVisible(true);
}

}  // namespace tvx::ui
