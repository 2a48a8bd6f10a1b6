/*
 * Loads the purchasable plans on first show, draws them by tier and turns a button press into an
 * order with its payment sheet. Loading, failure and order creation set members and then call
 * render(), which builds a new content widget from those members. Requests go through the model,
 * and their replies come back to lambdas holding a QPointer, because the widget may be gone by
 * then. A resize only moves the existing panels between grid columns.
 */
#include "membership/corvane_plans.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "look/divider.h"
#include "look/fonts.h"
#include "look/palette.h"
#include "look/panel.h"
#include "look/progress.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "model/app_model.h"
#include "queue/qt_main_queue.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

QString corvane(const std::string& key) { return localize(key, "Corvane"); }

// QLabel draws its text in the WindowText role; changing a copy of the palette leaves the widget's
// other colours as they were.
void set_color(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  w->setPalette(p);
}

QString months_text(long long months) { return localize_format("%lld 个月", months, "Corvane"); }

}  // namespace

CorvanePlans::CorvanePlans(std::shared_ptr<app::AppModel> model, PaymentContext context, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), context_(std::move(context)) {
  setObjectName(QStringLiteral("corvanePlans"));
  // purchase() posts to this queue without testing it, and each sheet gets the same context, so a
  // missing queue has to be filled in here.
  if (!context_.main) context_.main = QtMainQueue::create();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // render() adds its content to the layout set just above. As loading_ starts out true, this
  // first drawing already shows the loading row, before any request is sent.
  render();
}

void CorvanePlans::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Show events come again whenever the page is hidden and shown; only the first one loads. After
  // that, retry() is the way to load again.
  if (shown_) return;
  shown_ = true;
  load_plans();
}

void CorvanePlans::retry() {
  // A new identity starts the load again, whether or not the last one ended.
  load_plans();
}

void CorvanePlans::load_plans() {
  // A retry during load 1 raises reload_ to 2, so the reply to load 1 fails the comparison below
  // and only the reply to load 2 changes the page.
  const unsigned id = ++reload_;
  loading_ = true;
  failure_.reset();
  render();
  QPointer<CorvanePlans> self(this);
  model_->payment({{"op", "alipay_plans"}}, [self, id](json::Value reply) {
    if (!self || self->reload_ != id) return;
    if (auto lists = plans_from_reply(reply)) {
      self->vip_ = std::move(lists->vip);
      self->svip_ = std::move(lists->svip);
    } else {
      // What is stored is the lookup key, not the translated text; render() localizes it. The
      // lists of an earlier successful load stay as they are.
      self->failure_ = "暂时没有可购买的套餐，请稍后重试。";
    }
    self->loading_ = false;
    self->render();
  });
}

void CorvanePlans::purchase(const Plan& plan, const QString& tier_title) {
  // Without a session the press only asks for the login; nothing is remembered, so the user has to
  // press the button again after signing in.
  if (!model_->session()) {
    model_->set_show_login(true);
    return;
  }
  // Has to be set before render(), which then disables all purchase buttons and puts the spinner
  // on this plan's one. The reply clears it on success and on failure alike.
  creating_ = plan.id;
  failure_.reset();
  render();
  // Not the view's: the order is asked for even if the page goes away meanwhile.
  // The model is held weakly: it owns the main queue, and a task that held it
  // and never ran would keep both alive for good.
  context_.main->async([self = QPointer<CorvanePlans>(this), weak = std::weak_ptr<app::AppModel>(model_), plan,
                        tier_title] {
    if (auto model = weak.lock()) create_order(self, model, plan, tier_title);
  });
}

// Static, so the request can be sent even when `self` is already null; then only the reply is
// dropped.
void CorvanePlans::create_order(QPointer<CorvanePlans> self, const std::shared_ptr<app::AppModel>& model,
                                const Plan& plan, const QString& tier_title) {
  // Built before the request, so the reply needs neither the plan nor the view for it. With the
  // key texts unchanged, 普通会员 and 3 months give "普通会员 · 3 个月".
  const std::string title = (tier_title + QStringLiteral(" · ") + months_text(plan.months)).toStdString();
  model->payment({{"op", "create_alipay_order"}, {"product_id", plan.id}}, [self, title](json::Value reply) {
    if (!self) return;
    if (auto order = order_from_reply(reply, title)) {
      self->order_ = std::move(*order);
      // Cleared before render() so that the buttons behind the sheet are drawn enabled again.
      self->creating_.reset();
      self->render();
      auto* sheet = new AlipaySheet(self->model_, *self->order_, self->context_, self);
      sheet->setAttribute(Qt::WA_DeleteOnClose);
      self->sheet_ = sheet;
      // The order lives as long as its sheet. No render() is needed here, as the page does not
      // draw order_. A second deleteLater() on the same dialog does no harm, and sheet_ is a
      // QPointer that turns null if the dialog is already destroyed.
      QObject::connect(sheet, &QDialog::finished, self, [self](int) {
        if (!self) return;
        self->order_.reset();
        if (self->sheet_) self->sheet_->deleteLater();
        self->sheet_ = nullptr;
      });
      // open() returns at once, so the reply handler is not held up while the user pays; the end
      // is reported through finished, connected above.
      sheet->open();
    } else {
      self->failure_ = "暂时无法创建支付宝订单，请稍后重试。";
      self->creating_.reset();
      self->render();
    }
  });
}

// The panel is a child of content_ and is deleted with it, so the pointer is valid only until that
// content goes. The localized tier title also ends up in the order's title and in the accessible
// names.
QWidget* CorvanePlans::tier_panel(const char* tier, const char* title_key, const char* symbol,
                                  const std::vector<Plan>& plans) {
  auto* panel = new Panel(content_);
  panel->setObjectName(QString::fromLatin1(tier) + QStringLiteral("Panel"));
  auto* col = panel->content();
  col->setSpacing(11);
  const QString tier_title = localize(title_key);

  auto* heading = new QWidget(panel);
  heading->setObjectName(QStringLiteral("tierHeading"));
  auto* h = new QHBoxLayout(heading);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  auto* icon = new TextLabel(heading);
  set_symbol(icon, symbol, 15, palette::text());
  auto* title = new TextLabel(tier_title, heading);
  title->setObjectName(QStringLiteral("tierTitle"));
  title->setFont(fonts::headline());
  set_color(title, palette::text());
  h->addWidget(icon);
  h->addWidget(title);
  h->addStretch(1);
  heading->setAccessibleName(tier_title);
  heading->setAccessibleDescription(QStringLiteral("header"));
  col->addWidget(heading);

  for (const Plan& plan : plans) {
    col->addWidget(new Divider(panel));

    auto* row = new QWidget(panel);
    row->setObjectName(QStringLiteral("planRow"));
    // Object names repeat from row to row; the product id on the row and its button tells them
    // apart.
    row->setProperty("productId", qs(plan.id));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(12);
    const QString months = months_text(plan.months);
    auto* months_label = new TextLabel(months, row);
    months_label->setObjectName(QStringLiteral("monthsLabel"));
    QFont semibold = fonts::callout();
    semibold.setWeight(QFont::DemiBold);
    months_label->setFont(semibold);
    set_color(months_label, palette::text());
    r->addWidget(months_label);
    r->addSpacing(8);
    r->addStretch(1);
    if (plan.original_price) {
      auto* original = new TextLabel(qs(*plan.original_price), row);
      original->setObjectName(QStringLiteral("originalPrice"));
      // The price comes from the reply. QLabel's default format would treat a string that looks
      // like markup as rich text; plain text shows it unchanged.
      original->setTextFormat(Qt::PlainText);
      QFont struck = fonts::caption();
      struck.setStrikeOut(true);
      original->setFont(struck);
      set_color(original, palette::secondary_text());
      r->addWidget(original);
    }
    auto* price = new TextLabel(qs(plan.price), row);
    price->setObjectName(QStringLiteral("priceLabel"));
    price->setTextFormat(Qt::PlainText);
    price->setFont(semibold);
    set_color(price, palette::text());
    r->addWidget(price);

    auto* buy = new QPushButton(row);
    buy->setObjectName(QStringLiteral("purchaseButton"));
    buy->setProperty("productId", qs(plan.id));
    // %1 takes the colour as #rrggbb, while the disabled rule needs separate components to add its
    // opacity: #336699 would fill in 51, 102 and 153.
    buy->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 4px 12px; }"
                       "QPushButton:disabled { background: rgba(%2, %3, %4, 0.45); }")
            .arg(palette::action_blue().name())
            .arg(palette::action_blue().red())
            .arg(palette::action_blue().green())
            .arg(palette::action_blue().blue()));
    // An empty creating_ equals no id, so without a pending order each button gets its text.
    if (creating_ == plan.id) {
      auto* inside = new QHBoxLayout(buy);
      inside->setContentsMargins(0, 0, 0, 0);
      QWidget* spinner = make_progress_indicator(12, Qt::white, buy);
      spinner->setObjectName(QStringLiteral("purchaseSpinner"));
      inside->addWidget(spinner, 0, Qt::AlignCenter);
      // The button has no text while it spins, so its width is reserved by hand: the text's width
      // plus 24 for the two 12px side paddings. A text 80 pixels wide gives 104.
      buy->setMinimumWidth(buy->fontMetrics().horizontalAdvance(corvane("支付宝支付")) + 24);
    } else {
      buy->setText(corvane("支付宝支付"));
    }
    // Any pending order disables the buttons of all plans, not just its own, so the buttons start
    // one order at a time.
    buy->setEnabled(!creating_);
    buy->setAccessibleName(tier_title + QStringLiteral(" ") + months + QStringLiteral(" ") + qs(plan.price) +
                           QStringLiteral(" ") + corvane("支付宝支付"));
    // The plan is captured by value because a reload replaces the vectors that `plans` refers to.
    connect(buy, &QPushButton::clicked, this, [this, plan, tier_title] { purchase(plan, tier_title); });
    r->addWidget(buy);
    col->addWidget(row);
  }
  return panel;
}

void CorvanePlans::render() {
  // The old content may hold the button whose click led here.
  if (content_) {
    // Deletion waits for the event loop, so the old content is hidden now to keep it from showing
    // beside the new one. The delay also keeps alive the clicked button's captured plan, which
    // purchase() still reads after render() returns.
    content_->hide();
    content_->deleteLater();
  }
  // These pointers belong to the old content. The column count goes back to 0 because
  // place_panels() returns early on an unchanged count and would leave the new grid empty.
  panels_.clear();
  columns_ = 0;
  content_ = new QWidget(this);
  auto* col = new QVBoxLayout(content_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(14);

  if (failure_) {
    auto* row = new QWidget(content_);
    row->setObjectName(QStringLiteral("failureRow"));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(10);
    auto* icon = new TextLabel(row);
    set_symbol(icon, "exclamationmark.circle", 13, palette::danger());
    auto* text = new TextLabel(corvane(*failure_), row);
    text->setObjectName(QStringLiteral("failureLabel"));
    text->setFont(fonts::callout());
    set_color(text, palette::danger());
    r->addWidget(icon);
    r->addWidget(text);
    // Retry loads plans, so it is offered only when there are none. After a failed order the plans
    // are still listed and their own buttons serve for another try.
    if (vip_.empty() && svip_.empty()) {
      auto* retry_button = new QPushButton(corvane("重试"), row);
      retry_button->setObjectName(QStringLiteral("retryButton"));
      connect(retry_button, &QPushButton::clicked, this, [this] { retry(); });
      r->addWidget(retry_button);
    }
    r->addStretch(1);
    col->addWidget(row);
  }
  if (loading_) {
    auto* row = new QWidget(content_);
    row->setObjectName(QStringLiteral("loadingRow"));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->addWidget(make_progress_indicator(12, palette::secondary_text(), row));
    auto* text = new TextLabel(corvane("正在读取套餐…"), row);
    r->addWidget(text);
    r->addStretch(1);
    col->addWidget(row);
  }

  auto* grid_host = new QWidget(content_);
  grid_host->setObjectName(QStringLiteral("tierGrid"));
  grid_ = new QGridLayout(grid_host);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(16);
  grid_->setVerticalSpacing(16);
  if (!vip_.empty()) panels_.push_back(tier_panel("vip", "普通会员", "crown", vip_));
  if (!svip_.empty()) panels_.push_back(tier_panel("svip", "独享会员", "crown.fill", svip_));
  place_panels();
  col->addWidget(grid_host);

  auto* footnote = new TextLabel(corvane("付款时以支付宝页面显示的人民币金额为准。"), content_);
  footnote->setObjectName(QStringLiteral("footnote"));
  footnote->setFont(fonts::caption());
  set_color(footnote, palette::secondary_text());
  col->addWidget(footnote);

  layout()->addWidget(content_);
}

void CorvanePlans::place_panels() {
  // As many columns as fit at the minimum width.
  int w = width() > 0 ? width() : kMinimumColumnWidth;
  // n columns need n * 340 + (n - 1) * 16 pixels, hence the 16 added on both sides; it must match
  // the grid's horizontal spacing. Width 695 gives 711 / 356 = 1, width 696 gives 712 / 356 = 2,
  // and anything narrower than one column still gets 1.
  int columns = std::max(1, (w + 16) / (kMinimumColumnWidth + 16));
  if (columns == columns_) return;
  columns_ = columns;
  for (QWidget* p : panels_) grid_->removeWidget(p);
  // Panels fill row by row: the second one goes to row 0, column 1 with two columns, and to row 1,
  // column 0 with one. Top alignment keeps a short panel from stretching to its neighbour's
  // height.
  for (std::size_t i = 0; i < panels_.size(); ++i)
    grid_->addWidget(panels_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns, Qt::AlignTop);
  for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
}

void CorvanePlans::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (grid_) place_panels();
}

}  // namespace tvx::ui
