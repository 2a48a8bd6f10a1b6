/*
 * Builds the connection page: a dark card with the emblem, state texts, actions and current line,
 * next to a column with the account summary and the lines list. State flows from the model: its
 * observer calls refresh(), which derives one ConnectionPresentation and hands tone, texts and
 * enabled flags to the widgets. Clicks flow back as calls on the model, and their handlers leave
 * the state widgets to the next refresh. The tone chooses the glow colour for backdrop and emblem
 * alike.
 */
#include "home/home_view.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QShortcut>
#include <QVBoxLayout>

#include "help/network_privilege_help.h"
#include "lines/line_graphics.h"
#include "lines/lines_view.h"
#include "look/fonts.h"
#include "look/hover_highlight.h"
#include "look/page_heading.h"
#include "look/palette.h"
#include "look/progress.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "model/app_model.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

using Tone = ConnectionPresentation::Tone;

// Takes the colour by value, so the caller's colour keeps its alpha; 0 is clear and 1 opaque.
QColor with_alpha(QColor c, double a) {
  c.setAlphaF(a);
  return c;
}

QLabel* hero_label(const QFont& font, const QColor& color, QWidget* parent) {
  auto* l = new TextLabel(parent);
  l->setFont(font);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  // The window's style sheet re-polishes labels inside buttons with the
  // light theme's text colour; the sheet's own colour holds on the dark card.
  l->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  return l;
}

QFont weighted(QFont f, QFont::Weight w) {
  f.setWeight(w);
  return f;
}

// The guard the primary action applies itself.
bool may_act(const app::AppModel& m) { return m.privacy_agreed() && !m.busy() && !m.is_transitioning(); }

// A button whose face consists of child widgets in a layout. It takes its size from that layout,
// because a bare QAbstractButton knows nothing of its children; the fixed size serves only until a
// layout is set.
class CurrentLineButton : public QAbstractButton {
 public:
  explicit CurrentLineButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  }
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(318, 54); }

 protected:
  void paintEvent(QPaintEvent*) override {}  // the hover highlight and the children draw it
};

}  // namespace

// The switch has no default, so a compiler can warn when a new tone lacks a colour. The last
// return covers values outside the enum.
QColor glow_color(Tone tone) {
  switch (tone) {
    case Tone::idle: return palette::hero_muted_text();
    case Tone::working: return palette::hero_blue();
    case Tone::connected: return palette::hero_green();
    case Tone::attention: return palette::hero_amber();
    case Tone::failure: return palette::hero_red();
  }
  return palette::hero_muted_text();
}

QString connected_since_text(std::int64_t since_ms) {
  // The milliseconds are turned into local time. Only the time of day is shown, so a connection
  // made yesterday at 23:10 reads the same as one made today.
  const QTime time = QDateTime::fromMSecsSinceEpoch(since_ms).time();
  return localize_format("连接于 %@", short_time_text(time));
}

QString hero_latency_text(std::int64_t latency, bool measured) {
  // A measured 38 gives "38 ms", an estimated one "约 38 ms". The cast below matches %lld, as
  // std::int64_t is plain long on some platforms.
  if (measured) return QString::number(latency) + QStringLiteral(" ms");
  return localize_format("约 %lld ms", static_cast<long long>(latency));
}

// --- HeroBackdrop ---

HeroBackdrop::HeroBackdrop(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("hero")); }

void HeroBackdrop::set_tone(Tone tone) {
  // refresh() runs on every model notice, so the card repaints only when the tone really changes.
  if (tone_ == tone) return;
  tone_ = tone;
  update();
}

void HeroBackdrop::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  // The clip comes first, so that the three fills below all keep to the rounded corners. They are
  // painted from back to front: the vertical base gradient, the tone's glow, then the blue corner.
  p.setClipPath(shape);
  QLinearGradient base(0, 0, 0, height());
  base.setColorAt(0, palette::hero_raised());
  base.setColorAt(1, palette::hero_base());
  p.fillRect(rect(), base);
  const QColor glow = glow_color(tone_);
  // The glow fades to zero alpha at a radius of 250 and stays clear beyond it, so filling the
  // whole rectangle adds nothing outside the circle.
  QRadialGradient top(QPointF(width() * 0.5, height() * 0.24), 250);
  top.setColorAt(0, with_alpha(glow, 0.26));
  top.setColorAt(1, with_alpha(glow, 0));
  p.fillRect(rect(), top);
  QRadialGradient corner(QPointF(width(), height()), 300);
  corner.setColorAt(0, with_alpha(palette::hero_blue(), 0.14));
  corner.setColorAt(1, with_alpha(palette::hero_blue(), 0));
  p.fillRect(rect(), corner);
}

// --- TunnelActionStyle ---

TunnelActionStyle::Fill TunnelActionStyle::fill(bool enabled, bool quiet, bool pressed) {
  // Disabled wins over the other two flags and is always slate. Otherwise quiet picks slate over
  // blue, and pressing only lowers the opacity: a quiet pressed button is slate at 0.8.
  if (!enabled) return {true, 0.55};
  return {quiet, pressed ? 0.8 : 1.0};
}

TunnelActionButton::TunnelActionButton(const QString& text, bool quiet, QWidget* parent)
    : QPushButton(text, parent), quiet_(quiet) {
  setFont(weighted(fonts::callout(), QFont::DemiBold));
  setMinimumHeight(40);
  setCursor(Qt::PointingHandCursor);
}

void TunnelActionButton::set_quiet(bool quiet) {
  quiet_ = quiet;
  update();
}

QSize TunnelActionButton::sizeHint() const {
  const QFontMetrics fm(font());
  // A text 60 wide with a 16 px icon needs 60 + 32 + 16 + 8 = 116, which a minimum width of 126
  // raises to 126. The 8 is the gap that paintEvent leaves between icon and text, so the two must
  // change together.
  int w = fm.horizontalAdvance(text()) + 32;
  if (!icon().isNull()) w += iconSize().width() + 8;
  return {std::max(w, minimumWidth()), std::max(40, fm.height() + 16)};
}

// Draws the whole button itself instead of leaving it to the style, in the order fill, icon, text,
// border, with the focus ring as a variant of the border.
void TunnelActionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool enabled = isEnabled();
  const bool pressed = isDown();
  QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  // Shrinks the drawing around its centre. Without the two translations it would shrink towards
  // the top left corner. The clickable area keeps its size.
  if (pressed) {
    const QPointF c = r.center();
    p.translate(c);
    p.scale(0.98, 0.98);
    p.translate(-c);
  }
  // Half the height as radius gives fully round ends.
  const double radius = r.height() / 2;
  const auto f = TunnelActionStyle::fill(enabled, quiet_, pressed);
  p.setPen(Qt::NoPen);
  p.setBrush(with_alpha(f.slate ? palette::action_slate() : palette::action_blue(), f.opacity));
  p.drawRoundedRect(r, radius, radius);

  QColor label = with_alpha(palette::hero_text(), TunnelActionStyle::label_opacity(enabled));
  const int icon_px = icon().isNull() ? 0 : iconSize().width();
  const QFontMetrics fm(font());
  const int text_w = fm.horizontalAdvance(text());
  const int content_w = text_w + (icon_px ? icon_px + 8 : 0);
  // Icon and text are centred as one block: around a centre of 63, a 16 px icon, the gap of 8 and
  // a text of 60 make 84, so the icon starts at 21 and the text at 45.
  int x = static_cast<int>(r.center().x() - content_w / 2.0);
  if (icon_px) {
    QPixmap pm = icon().pixmap(icon_px, icon_px);
    // The pixmap has no alpha of its own from the label colour, so the painter's opacity dims it
    // to match. It must go back to 1, or text and border would be dimmed as well.
    p.setOpacity(label.alphaF());
    p.drawPixmap(x, static_cast<int>(r.center().y() - icon_px / 2.0), pm);
    p.setOpacity(1);
    x += icon_px + 8;
  }
  p.setPen(label);
  p.drawText(QRectF(x, r.top(), text_w + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, text());

  const bool focused = hasFocus();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(focused ? palette::hero_blue() : with_alpha(Qt::white, 0.16), TunnelActionStyle::border_width(focused)));
  p.drawRoundedRect(r, radius, radius);
}

// --- ConnectionEmblem ---

ConnectionEmblem::ConnectionEmblem(std::shared_ptr<app::AppModel> model, QWidget* parent)
    : QAbstractButton(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("connection-emblem"));
  setFixedSize(kSize, kSize);
  // The emblem stays out of the tab order; the primary button offers the same action to the
  // keyboard.
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QString());
  connect(this, &QAbstractButton::clicked, this, [this] { model_->perform_primary_action(); });
}

void ConnectionEmblem::show_state(const ConnectionPresentation& state) {
  tone_ = state.tone;
  // Idle shows the power symbol whatever the presentation names, as an invitation to start.
  symbol_ = tone_ == Tone::idle ? "power" : state.symbol;
  // Clicking works when idle and after attention or failure, not while working or connected.
  // Disconnecting is thus left to the primary button, and a stray click on the emblem cannot end a
  // connection.
  actionable_ = tone_ != Tone::working && tone_ != Tone::connected && may_act(*model_);
  setEnabled(actionable_);
  // With reduced motion no spinner is made and the emblem keeps its still symbol.
  const bool spin = tone_ == Tone::working && !reduce_motion();
  // An existing spinner is kept across refreshes, so its animation does not restart with each
  // model notice. It can keep its first colour, because it lives only as long as the tone is
  // working.
  if (spin && spinner_ == nullptr) {
    spinner_ = new Spinner(40, glow_color(tone_), this);
    spinner_->move((kSize - 40) / 2, (kSize - 40) / 2);
    spinner_->show();
  } else if (!spin && spinner_ != nullptr) {
    delete spinner_;
    // centre() and paintEvent() test this pointer to choose between spinner and symbol, so it must
    // be cleared together with the delete.
    spinner_ = nullptr;
  }
  update();
}

std::string ConnectionEmblem::centre() const { return spinner_ ? std::string("spinner") : symbol_; }

double ConnectionEmblem::scale() const {
  // Pressed wins over lifted, so the emblem visibly sinks while the pointer is still over it.
  if (isDown()) return 0.96;
  return lifted() ? 1.03 : 1.0;
}

// Limits clicks to the circle, leaving the corners of the square widget dead. With a size of 100,
// the point (5, 5) lies 45 and 45 from the centre, and 4050 exceeds 50 squared, 2500, so it
// misses.
bool ConnectionEmblem::hitButton(const QPoint& pos) const {
  const QPointF d = QPointF(pos) - QRectF(rect()).center();
  return d.x() * d.x() + d.y() * d.y() <= (kSize / 2.0) * (kSize / 2.0);
}

void ConnectionEmblem::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void ConnectionEmblem::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void ConnectionEmblem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = QRectF(rect()).center();
  // Scales all that is painted here around the centre. The spinner is a child widget and keeps its
  // size.
  p.translate(c);
  p.scale(scale(), scale());
  p.translate(-c);
  const QColor glow = glow_color(tone_);
  // Half a pixel of inset centres the one-pixel pen on whole pixels and keeps the ring inside the
  // widget. The tone ring and the filled disc follow further in, at 13 and 22.
  const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(with_alpha(Qt::white, 0.1), 1));
  p.drawEllipse(outer);
  p.setPen(QPen(with_alpha(glow, tone_ == Tone::idle ? 0.4 : 0.8), 2));
  p.drawEllipse(QRectF(rect()).adjusted(13, 13, -13, -13));
  QRectF inner = QRectF(rect()).adjusted(22, 22, -22, -22);
  QLinearGradient fill(inner.topLeft(), inner.bottomLeft());
  fill.setColorAt(0, with_alpha(glow, 0.3));
  fill.setColorAt(1, with_alpha(glow, 0.1));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(inner);
  // The spinner covers the same spot, so the symbol is left out while it exists. Half of 38, 19,
  // centres the pixmap.
  if (!spinner_) {
    const QPixmap pm = symbol_icon(symbol_, glow).pixmap(38, 38);
    p.drawPixmap(QPointF(c.x() - 19, c.y() - 19), pm);
  }
}

// --- HomeView ---

HomeView::HomeView(std::shared_ptr<app::AppModel> model, QWidget* account_summary, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("home"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(18);
  auto* heading = new PageHeading("VPN 加速", std::nullopt, this);
  heading->setObjectName(QStringLiteral("heading"));
  page->addWidget(heading);
  auto* body = new QHBoxLayout;
  body->setSpacing(16);
  // The card and the column align themselves to the top; the row itself
  // carries no alignment, which would place it at its one-line size hint.
  page->addLayout(body, 1);

  // The card.
  hero_ = new HeroBackdrop(this);
  hero_->setMinimumWidth(318);
  hero_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* card = new QVBoxLayout(hero_);
  card->setContentsMargins(0, 0, 0, 0);
  card->setSpacing(0);

  auto* state = new QWidget(hero_);
  state->setObjectName(QStringLiteral("state-block"));
  state->setMinimumHeight(340);
  auto* block = new QVBoxLayout(state);
  block->setContentsMargins(22, 26, 22, 26);
  block->setSpacing(18);
  // This stretch and the one after the actions share the spare height, which keeps the block
  // centred when the card is taller than its content.
  block->addStretch(1);
  emblem_ = new ConnectionEmblem(model_, state);
  block->addWidget(emblem_, 0, Qt::AlignHCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(7);
  title_ = hero_label(fonts::system(30, QFont::DemiBold), palette::hero_text(), state);
  title_->setObjectName(QStringLiteral("state-title"));
  title_->setAccessibleDescription(QStringLiteral("header"));
  detail_ = hero_label(fonts::callout(), palette::hero_muted_text(), state);
  detail_->setObjectName(QStringLiteral("state-detail"));
  detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont digits = fonts::caption();
  digits.setStyleHint(QFont::Monospace);
  since_ = hero_label(digits, palette::hero_green(), state);
  since_->setObjectName(QStringLiteral("connected-since"));
  // Two alignments are needed: setAlignment() centres the lines within a label, and the one given
  // to the layout centres the label itself once it is capped at 336.
  for (QLabel* l : {title_, detail_, since_}) {
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter);
    l->setMaximumWidth(336);
    texts->addWidget(l, 0, Qt::AlignHCenter);
  }
  // The help opens by itself once per wait; closed, it is found again here.
  help_link_ = new QPushButton(localize("授予网络权限"), state);
  help_link_->setObjectName(QStringLiteral("privilege-help-link"));
  help_link_->setFlat(true);
  help_link_->setCursor(Qt::PointingHandCursor);
  help_link_->setFont(fonts::callout());
  help_link_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; text-decoration: underline; }")
                                .arg(palette::hero_blue().name()));
  // The result of open_help() can be ignored, because refresh() shows the link only while an
  // opener is installed.
  connect(help_link_, &QPushButton::clicked, this, [] { open_help(privilege_help_topic()); });
  texts->addWidget(help_link_, 0, Qt::AlignHCenter);
  block->addLayout(texts);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  actions->addStretch(1);
  primary_ = new TunnelActionButton(QString(), false, state);
  primary_->setObjectName(QStringLiteral("vpn-primary-action"));
  primary_->setMinimumWidth(126);
  connect(primary_, &QPushButton::clicked, this, [this] { model_->perform_primary_action(); });
  // Goes through click(), so the shortcut follows the same path as the mouse and is blocked
  // whenever the button is disabled.
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
  connect(shortcut, &QShortcut::activated, primary_, [this] {
    if (primary_->isEnabled()) primary_->click();
  });
  actions->addWidget(primary_);
  // Built as a quiet button; refresh() shows it only while connecting.
  cancel_ = new TunnelActionButton(localize("取消加速"), true, state);
  cancel_->setObjectName(QStringLiteral("cancel-connecting"));
  connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel_connecting(); });
  actions->addWidget(cancel_);
  actions->addStretch(1);
  block->addLayout(actions);
  block->addStretch(1);
  card->addWidget(state, 1);

  auto* separator = new QWidget(hero_);
  separator->setObjectName(QStringLiteral("hero-separator"));
  separator->setFixedHeight(1);
  // A plain QWidget paints its palette's window colour only with this switched on; without it the
  // line would be invisible.
  separator->setAutoFillBackground(true);
  QPalette sep = separator->palette();
  sep.setColor(QPalette::Window, with_alpha(Qt::white, 0.1));
  separator->setPalette(sep);
  card->addWidget(separator);

  // The current-line row.
  current_line_ = new CurrentLineButton(hero_);
  current_line_->setObjectName(QStringLiteral("current-line"));
  current_line_->setToolTip(localize("查看线路"));
  current_line_->setAccessibleDescription(localize("打开线路列表"));
  new HoverHighlight(current_line_, with_alpha(Qt::white, 0.06), 0);
  connect(current_line_, &QAbstractButton::clicked, this,
          [this] { model_->set_section(app::AppModel::Section::lines); });
  auto* line_row = new QHBoxLayout(current_line_);
  line_row->setContentsMargins(17, 12, 17, 12);
  line_row->setSpacing(11);
  line_badge_ = new LineRegionBadge(std::nullopt, palette::hero_blue(), current_line_);
  line_badge_->setObjectName(QStringLiteral("region-badge"));
  line_row->addWidget(line_badge_, 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(3);
  auto* caption = hero_label(fonts::caption(), palette::hero_muted_text(), current_line_);
  caption->setText(localize("当前线路"));
  names->addWidget(caption);
  line_name_ = hero_label(weighted(fonts::callout(), QFont::DemiBold), palette::hero_text(), current_line_);
  line_name_->setObjectName(QStringLiteral("line-name"));
  line_name_->setWordWrap(true);
  // Room for two lines: a line spacing of 17 allows 17 * 2 + 2 = 36. A longer name is cut off
  // instead of making the row grow.
  line_name_->setMaximumHeight(line_name_->fontMetrics().lineSpacing() * 2 + 2);
  names->addWidget(line_name_);
  line_row->addLayout(names, 1);
  line_row->addSpacing(6);
  line_figures_ = new QWidget(current_line_);
  line_figures_->setObjectName(QStringLiteral("line-figures"));
  auto* figures = new QHBoxLayout(line_figures_);
  figures->setContentsMargins(0, 0, 0, 0);
  figures->setSpacing(5);
  line_bars_ = new SignalBars(std::string(), line_figures_);
  line_bars_->set_on_dark(true);
  figures->addWidget(line_bars_, 0, Qt::AlignVCenter);
  line_latency_ = hero_label(weighted(digits, QFont::Medium), palette::hero_muted_text(), line_figures_);
  line_latency_->setObjectName(QStringLiteral("line-latency"));
  figures->addWidget(line_latency_);
  line_row->addWidget(line_figures_, 0, Qt::AlignVCenter);
  auto* chevron = new TextLabel(current_line_);
  chevron->setObjectName(QStringLiteral("chevron"));
  set_symbol(chevron, "chevron.right", 10, palette::hero_muted_text());
  line_row->addWidget(chevron, 0, Qt::AlignVCenter);
  // Lets presses and hovering reach the button whichever child lies under the pointer. The search
  // is recursive and covers only children that exist by now, so it has to stay after the last one
  // is created.
  for (QWidget* w : current_line_->findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents);
  card->addWidget(current_line_);
  body->addWidget(hero_, 1, Qt::AlignTop);

  // The right column.
  auto* right = new QWidget(this);
  right->setObjectName(QStringLiteral("right-column"));
  right->setMinimumWidth(254);
  right->setMaximumWidth(290);
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  // The summary is optional. When given, it becomes a child of the column, which then also deletes
  // it.
  if (account_summary) {
    account_summary->setParent(right);
    column->addWidget(account_summary);
  }
  lines_ = new LinesView(model_, true, right);
  column->addWidget(lines_);
  column->addStretch(1);
  body->addWidget(right, 0, Qt::AlignTop);

  // Subscribed last, because refresh() uses the widgets made above. The direct call fills them
  // without waiting for the model to change.
  observation_ = model_->observe([this] { refresh(); });
  refresh();
}

void HomeView::refresh() {
  const app::AppModel& m = *model_;
  // One presentation per refresh feeds card, emblem, texts and primary button, so they cannot show
  // different states.
  const ConnectionPresentation state(m);
  hero_->set_tone(state.tone);
  hero_->setProperty("traceState", QString::fromLatin1(tone_name(state.tone)));
  emblem_->show_state(state);

  title_->setText(state.title());
  const auto detail = state.detail();
  detail_->setVisible(detail.has_value());
  // The text is cleared as well as hidden, so no earlier detail lingers in the label.
  detail_->setText(detail.value_or(QString()));
  const auto since = m.connected_since_ms();
  // The time needs both the connected tone and a timestamp; a timestamp left in the model during
  // another state is not shown.
  const bool show_since = state.tone == ConnectionPresentation::Tone::connected && since.has_value();
  since_->setVisible(show_since);
  since_->setText(show_since ? connected_since_text(*since) : QString());
  // The link needs a detail that is exactly the approval message and an installed opener. The
  // first test also guards the dereference in the second.
  help_link_->setVisible(state.detail_key && sends_to_privilege_help(*state.detail_key) && help_available());

  primary_->setText(state.action);
  const std::string icon = state.tone == ConnectionPresentation::Tone::working ? "clock" : "power";
  primary_->setIcon(symbol_icon(icon, palette::hero_text()));
  primary_->setProperty("symbol", QString::fromStdString(icon));
  const std::string action = m.primary_action();
  // Disconnecting and dismissing get the slate fill; any other action is blue.
  primary_->set_quiet(action == "disconnect" || action == "dismiss");
  // The emblem applies the same test and adds its own limits on the tone, so it is never clickable
  // while this button is disabled.
  primary_->setEnabled(may_act(m));
  primary_->setAccessibleDescription(detail.value_or(QString()));
  // Depends on is_connecting() alone, so an attempt can be cancelled even while the primary button
  // is disabled.
  cancel_->setVisible(m.is_connecting());

  refresh_current_line();
}

// No selected line means automatic choice: the badge loses its region, the name falls back to a
// fixed text and the figures disappear.
void HomeView::refresh_current_line() {
  const auto line = model_->selected_line();
  line_badge_->set_region(line ? std::optional<app::LineRegion>(line->region) : std::nullopt);
  line_name_->setText(line ? qs(line->name) : localize("自动选择线路"));
  current_line_->setProperty("accessibleValue", line ? qs(line->region.name) : QString());
  // Bars and latency appear together or not at all. While hidden they keep old values, which are
  // overwritten in the same pass that shows them again.
  const bool figures = line && line->latency.has_value();
  line_figures_->setVisible(figures);
  if (figures) {
    line_bars_->set_quality(line->quality);
    line_latency_->setText(hero_latency_text(*line->latency, line->measured));
  }
}

}  // namespace tvx::ui
