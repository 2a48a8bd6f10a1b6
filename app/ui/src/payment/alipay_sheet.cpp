/*
 * Builds the payment dialog around a PaymentWatch and draws it from the watch's state. The watch
 * reaches the model through callbacks that hold it weakly, and reports back through on_change,
 * which runs update_view(). The gateway page's return and the paid button both queue a check_now()
 * on the main queue. Showing the sheet starts the watch; done() stops it and asks the model for a
 * status refresh, and the destructor does so for a sheet that never went through done(). The gone_
 * flag keeps that to one refresh per sheet.
 */
#include "payment/alipay_sheet.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "look/fonts.h"
#include "look/page_heading.h"
#include "look/sheet_size.h"
#include "look/palette.h"
#include "look/progress.h"
#include "look/symbols.h"
#include "look/prominent.h"
#include "look/text_label.h"
#include "model/app_model.h"
#include "queue/qt_main_queue.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

QString corvane(const char* key) { return localize(key, "Corvane"); }

// Starts from the widget's current palette, so the other colour roles stay as they were.
void set_color(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  w->setPalette(p);
}

}  // namespace

AlipaySheet::AlipaySheet(std::shared_ptr<app::AppModel> model, AlipayOrder order, PaymentContext context,
                         QWidget* parent)
    : QDialog(parent), model_(std::move(model)), order_(std::move(order)), context_(std::move(context)) {
  setObjectName(QStringLiteral("alipaySheet"));
  // Before the web view exists: new window flags make a new native window,
  // and the page's own surface would stay behind on the screen.
  hold_sheet_size(this);
  // Filled in before anything copies it: the watch options, the page's return handler and the paid
  // button all use this pointer without testing it.
  if (!context_.main) context_.main = QtMainQueue::create();

  PaymentWatch::Options o;
  o.order_id = order_.id;
  // Weak, so the watch's callbacks do not keep the model alive. If the model has gone, a payment
  // request is dropped and its reply handler is never called.
  std::weak_ptr<app::AppModel> weak = model_;
  o.payment = [weak](json::Value request, app::CoreClient::ReplyHandler done) {
    if (auto m = weak.lock()) m->payment(std::move(request), std::move(done));
  };
  o.refresh_status = [weak] {
    if (auto m = weak.lock()) m->refresh_status();
  };
  o.main = context_.main;
  o.wall_clock = context_.wall_clock;
  if (!o.wall_clock)
    o.wall_clock = [weak] {
      auto m = weak.lock();
      return m ? m->now() : std::chrono::system_clock::now();
    };
  // Captures the bare sheet, and update_view() uses widgets that are created further down. The
  // watch must therefore not start before the constructor ends (showEvent() starts it) and must be
  // stopped before the sheet is destroyed.
  o.on_change = [this] { update_view(); };
  watch_ = PaymentWatch::create(std::move(o));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(14);

  // Header: heading, then the amount and the order's title on the right.
  auto* header = new QHBoxLayout;
  header->addWidget(new PageHeading(corvane("支付宝扫码支付").toStdString(),
                                    corvane("用手机支付宝扫描页面里的二维码。付款后会自动开通会员。").toStdString(), this),
                    1);
  header->addSpacing(16);
  auto* sums = new QVBoxLayout;
  sums->setSpacing(2);
  auto* amount = new TextLabel(QStringLiteral("¥") + qs(order_.amount), this);
  amount->setObjectName(QStringLiteral("amountLabel"));
  // Amount and title come with the order; plain text keeps Qt from detecting and rendering markup
  // in them.
  amount->setTextFormat(Qt::PlainText);
  QFont af = fonts::title2();
  af.setWeight(QFont::DemiBold);
  amount->setFont(af);
  set_color(amount, palette::text());
  auto* title = new TextLabel(qs(order_.title), this);
  title->setObjectName(QStringLiteral("orderTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setFont(fonts::caption());
  set_color(title, palette::secondary_text());
  sums->addWidget(amount, 0, Qt::AlignRight);
  sums->addWidget(title, 0, Qt::AlignRight);
  header->addLayout(sums);
  column->addLayout(header);

  // The page, or the success content once paid.
  area_ = new QStackedWidget(this);
  area_->setObjectName(QStringLiteral("pageArea"));
  // A fixed size keeps the sheet from jumping when the page gives way to the success content.
  area_->setFixedSize(kPageWidth, kPageHeight);
  QWidget* page_holder = new QWidget(area_);
  page_holder->setObjectName(QStringLiteral("pageFrame"));
  auto* holder = new QVBoxLayout(page_holder);
  // One pixel on each side leaves the frame's border visible; the web view would otherwise cover
  // it.
  holder->setContentsMargins(1, 1, 1, 1);
  page_holder->setAttribute(Qt::WA_StyledBackground, true);
  page_holder->setStyleSheet(QStringLiteral("QWidget#pageFrame { border: 1px solid %1; border-radius: 12px; }")
                                 .arg(palette::separator().name(QColor::HexArgb)));
  if (context_.web_page) {
    std::weak_ptr<PaymentWatch> w = watch_;
    std::shared_ptr<platform::Queue> main = context_.main;
    page_ = new AlipayPage(
        order_.page,
        [w, main] {
          // Queued, not run in place, because the coordinator calls this from inside its
          // navigation decision. The weak pointer turns a job that outlives the watch into
          // nothing.
          main->async([w] {
            if (auto s = w.lock()) s->check_now();
          });
        },
        context_.domains, page_holder);
    holder->addWidget(page_);
  }
  // Has to be the first widget added, even when it holds no web page: update_view() finds the
  // unpaid side as widget(0).
  area_->addWidget(page_holder);

  paid_content_ = new QWidget(area_);
  paid_content_->setObjectName(QStringLiteral("paidContent"));
  auto* paid_col = new QVBoxLayout(paid_content_);
  paid_col->setSpacing(12);
  paid_col->addStretch(1);
  auto* seal = new TextLabel(paid_content_);
  seal->setObjectName(QStringLiteral("paidSymbol"));
  set_symbol(seal, "checkmark.seal.fill", 54, palette::warning());
  auto* success = new TextLabel(corvane("付款成功，会员已开通。"), paid_content_);
  success->setObjectName(QStringLiteral("paidText"));
  success->setFont(fonts::system(15, QFont::DemiBold));
  set_color(success, palette::text());
  paid_col->addWidget(seal, 0, Qt::AlignHCenter);
  paid_col->addWidget(success, 0, Qt::AlignHCenter);
  paid_col->addStretch(1);
  area_->addWidget(paid_content_);
  column->addWidget(area_, 0, Qt::AlignCenter);

  // Footer.
  auto* footer = new QHBoxLayout;
  footer->setSpacing(12);
  indicator_ = make_progress_indicator(14, palette::secondary_text(), this);
  indicator_->setObjectName(QStringLiteral("checkIndicator"));
  // Lets update_view() dim the indicator between checks instead of hiding it, so the note beside
  // it does not move.
  indicator_opacity_ = new QGraphicsOpacityEffect(indicator_);
  indicator_->setGraphicsEffect(indicator_opacity_);
  note_ = new TextLabel(this);
  note_->setObjectName(QStringLiteral("noteLabel"));
  note_->setFont(fonts::callout());
  set_color(note_, palette::secondary_text());
  cancel_ = new QPushButton(corvane("取消"), this);
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  // Push buttons in a QDialog are auto-default, so Enter could press this one. With that off here
  // and on the paid button, Enter is left to done_, which is hidden until the order is paid.
  cancel_->setAutoDefault(false);
  paid_button_ = new QPushButton(corvane("我已付款"), this);
  paid_button_->setObjectName(QStringLiteral("paidButton"));
  paid_button_->setAutoDefault(false);
  make_prominent(paid_button_, palette::action_blue());
  done_ = new QPushButton(corvane("完成"), this);
  done_->setObjectName(QStringLiteral("doneButton"));
  done_->setDefault(true);
  footer->addWidget(indicator_);
  footer->addWidget(note_);
  footer->addStretch(1);
  footer->addWidget(cancel_);
  footer->addWidget(paid_button_);
  footer->addWidget(done_);
  column->addLayout(footer);

  connect(cancel_, &QPushButton::clicked, this, [this] { close_sheet(); });
  connect(done_, &QPushButton::clicked, this, [this] { close_sheet(); });
  connect(paid_button_, &QPushButton::clicked, this, [this] {
    std::weak_ptr<PaymentWatch> w = watch_;
    context_.main->async([w] {
      if (auto s = w.lock()) s->check_now();
    });
  });
  // on_change reports only later changes, so the waiting state is drawn once here.
  update_view();
  fit_sheet(this);
}

AlipaySheet::~AlipaySheet() {
  // Also runs after done() has stopped the watch, so stop() must accept a second call. Without it
  // a late change could call update_view() on a destroyed sheet.
  watch_->stop();
  // A sheet dropped without being closed still went away.
  if (!gone_) {
    gone_ = true;
    model_->refresh_status();
  }
}

QString AlipaySheet::footer_text() const { return note_->text(); }

void AlipaySheet::check_payment() { watch_->check_now(); }

void AlipaySheet::close_sheet() {
  // Set before done(), so that a close event arriving on the way out passes closeEvent() while the
  // order is still unpaid.
  closing_ = true;
  done(QDialog::Accepted);
}

// The result is Accepted here too, so the dialog's result code does not tell whether the order was
// paid; paid() does.
void AlipaySheet::reject() { close_sheet(); }

void AlipaySheet::done(int r) {
  if (!gone_) {
    gone_ = true;
    watch_->stop();
    model_->refresh_status();
  }
  QDialog::done(r);
}

void AlipaySheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A sheet that is built but never shown makes no automatic checks. Later show events change
  // nothing, since start() takes effect once.
  watch_->start();
}

void AlipaySheet::closeEvent(QCloseEvent* e) {
  // The window's own close button is an interactive dismissal: not before payment.
  if (!closing_ && !watch_->paid()) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void AlipaySheet::update_view() {
  const bool paid = watch_->paid();
  area_->setCurrentWidget(paid ? paid_content_ : area_->widget(0));
  indicator_->setVisible(!paid);
  indicator_opacity_->setOpacity(watch_->checking() ? 1.0 : 0.4);
  note_->setVisible(!paid);
  note_->setText(watch_->note() ? corvane(watch_->note()->c_str()) : corvane("等待付款…"));
  cancel_->setVisible(!paid);
  paid_button_->setVisible(!paid);
  // The watch drops a request made while a check runs, so the button is disabled for that time.
  paid_button_->setEnabled(!watch_->checking());
  done_->setVisible(paid);
}

}  // namespace tvx::ui
