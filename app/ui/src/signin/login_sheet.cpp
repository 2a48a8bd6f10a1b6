/*
 * Shows the sign-in form as a view of the model. Typing and clicks go to the model's setters and
 * requests, and its observer then calls update_from_model(), which rewrites the fields, countdown,
 * status line and buttons and ends by opening or removing the captcha sheet. The sheet itself
 * keeps only view matters: the region picker, the current captcha dialog, a one-second timer and
 * the last hint, which decides when the focus moves. Regions are matched by ID and then checked
 * against the model's calling code.
 */
#include "signin/login_sheet.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cmath>

#include "calling/calling_code_picker.h"
#include "look/divider.h"
#include "look/fonts.h"
#include "look/sheet_size.h"
#include "look/progress.h"
#include "look/symbols.h"
#include "look/palette.h"
#include "look/prominent.h"
#include "look/text_label.h"
#include "texts/texts.h"
#include "window/window_look.h"

namespace tvx::ui {

namespace wl = window_look;

// Rounds up, so 3.2 seconds left gives 4 and 0.2 gives 1; zero is reached only when the date has
// come. No date, or one in the past, gives 0.
long long LoginSheet::seconds_until_resend(std::optional<app::AppModel::Time> retry, app::AppModel::Time now) {
  if (!retry) return 0;
  const double s = std::chrono::duration<double>(*retry - now).count();
  const double up = std::ceil(s);
  return up < 1 ? 0 : static_cast<long long>(up);
}

// Builds each widget of the form once, from header to footer; later updates only change them. The
// calling code, send and sign-in buttons and the status line get no text here, because the update
// at the end fills them in from the model.
LoginSheet::LoginSheet(app::AppModel& model, std::optional<std::string>& selected_region_id, QWidget* parent,
                       Options options)
    : QDialog(parent),
      model_(model),
      selected_region_id_(selected_region_id),
      clock_(std::move(options.clock)),
      captcha_factory_(std::move(options.captcha)) {
  // With no clock given, the countdown uses the model's own time.
  if (!clock_) clock_ = [this] { return model_.now(); };
  setObjectName("loginSheet");
  setWindowTitle(ui::tr("登录 Tolvex"));
  setProperty("sheetWidth", 480);
  // The selector has to match the object name set above. It limits the background to the sheet; a
  // bare rule would pass down to the child widgets.
  setStyleSheet(QString("#loginSheet { background: %1; }").arg(wl::css(wl::window())));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Holds the entire form, so a single setEnabled() locks it while a request runs. The region
  // popover and the captcha sheet are parented to the dialog instead and stay outside that lock.
  body_ = new QWidget(this);
  outer->addWidget(body_);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header band.
  auto* band = new QWidget(body_);
  band->setObjectName("loginHeader");
  band->setAttribute(Qt::WA_StyledBackground, true);
  band->setStyleSheet(QString("#loginHeader { background: %1; }").arg(wl::hero_base().name()));
  auto* head = new QHBoxLayout(band);
  head->setContentsMargins(24, 21, 24, 21);
  head->setSpacing(14);
  head->addWidget(wl::brand_mark(46, band));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  auto* title = new TextLabel(ui::tr("登录 Tolvex"), band);
  title->setObjectName("loginTitle");
  QFont tf = title->font();
  tf.setPixelSize(25);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  title->setStyleSheet(QString("color: %1;").arg(wl::hero_text().name()));
  auto* subtitle = new TextLabel(ui::tr("使用手机号登录或注册"), band);
  subtitle->setFont(fonts::callout());
  subtitle->setStyleSheet(QString("color: %1;").arg(wl::hero_muted_text().name()));
  titles->addWidget(title);
  titles->addWidget(subtitle);
  head->addLayout(titles);
  head->addSpacing(12);
  head->addStretch(1);
  close_ = new QPushButton(band);
  close_->setObjectName("close");
  close_->setFixedSize(26, 24);
  close_->setIcon(symbol_icon("xmark", wl::hero_text()));
  close_->setProperty("symbol", QString("xmark"));
  close_->setAccessibleName(ui::tr("关闭"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one would then
  // take Return from the sign-in button.
  close_->setAutoDefault(false);
  make_bordered_on_dark(close_, palette::hero_text());
  // Goes through reject() so that the button obeys the same busy rule as Escape.
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });
  head->addWidget(close_, 0, Qt::AlignVCenter);
  column->addWidget(band);

  // Form.
  auto* form = new QWidget(body_);
  auto* fields = new QVBoxLayout(form);
  fields->setContentsMargins(24, 24, 24, 24);
  fields->setSpacing(15);
  auto group_label = [form](const char* key) {
    auto* l = new TextLabel(ui::tr(key), form);
    QFont f = l->font();
    f.setWeight(QFont::DemiBold);
    l->setFont(f);
    return l;
  };

  auto* phone_group = new QVBoxLayout;
  phone_group->setSpacing(6);
  phone_group->addWidget(group_label("手机号"));
  auto* phone_row = new QHBoxLayout;
  phone_row->setSpacing(8);
  calling_code_ = new QPushButton(form);
  calling_code_->setObjectName("callingCode");
  calling_code_->setMinimumWidth(56);
  calling_code_->setAutoDefault(false);
  calling_code_->setAccessibleName(ui::tr("选择国家或地区区号"));
  phone_row->addWidget(calling_code_);
  phone_ = new QLineEdit(form);
  phone_->setObjectName("phone");
  phone_->setAccessibleName(ui::tr("手机号"));
  phone_->setPlaceholderText(ui::tr("输入手机号"));
  phone_row->addWidget(phone_, 1);
  phone_group->addLayout(phone_row);
  fields->addLayout(phone_group);

  auto* code_group = new QVBoxLayout;
  code_group->setSpacing(6);
  code_group->addWidget(group_label("短信验证码"));
  auto* code_row = new QHBoxLayout;
  code_row->setSpacing(8);
  code_ = new QLineEdit(form);
  code_->setObjectName("smsCode");
  code_->setAccessibleName(ui::tr("短信验证码"));
  code_->setPlaceholderText(ui::tr("输入短信验证码"));
  code_row->addWidget(code_, 1);
  send_code_ = new QPushButton(form);
  send_code_->setObjectName("sendCode");
  send_code_->setMinimumWidth(92);
  send_code_->setAutoDefault(false);
  code_row->addWidget(send_code_);
  code_group->addLayout(code_row);
  fields->addLayout(code_group);

  auto* status_row = new QFrame(form);
  status_row->setObjectName("statusLine");
  auto* status_layout = new QHBoxLayout(status_row);
  status_layout->setContentsMargins(0, 0, 0, 0);
  status_layout->setSpacing(6);
  status_symbol_ = new TextLabel(status_row);
  status_symbol_->setObjectName("statusSymbol");
  status_ = new TextLabel(status_row);
  status_->setObjectName("status");
  status_->setWordWrap(true);
  // Shows a message literally, even if it contains something that looks like markup.
  status_->setTextFormat(Qt::PlainText);
  status_layout->addWidget(status_symbol_, 0, Qt::AlignTop);
  status_layout->addWidget(status_, 1);
  fields->addWidget(status_row);

  sign_in_ = new QPushButton(form);
  sign_in_->setObjectName("signIn");
  sign_in_->setMinimumHeight(24);
  // Its own height whatever else the form shows: a longer status line makes
  // the sheet taller, never the button shorter.
  sign_in_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The dialog's default button; the other four have auto-default turned off.
  sign_in_->setDefault(true);
  make_prominent(sign_in_, palette::action_blue());
  // An empty layout inside the button, in place for the progress indicator that
  // update_from_model() adds and removes through sign_in_->layout().
  auto* sign_in_row = new QHBoxLayout(sign_in_);
  sign_in_row->setContentsMargins(0, 0, 0, 0);
  fields->addWidget(sign_in_);
  column->addWidget(form);

  column->addWidget(new Divider(body_));

  auto* footer = new QWidget(body_);
  footer->setObjectName("loginFooter");
  footer->setAttribute(Qt::WA_StyledBackground, true);
  footer->setStyleSheet(QString("#loginFooter { background: %1; }").arg(wl::surface().name()));
  auto* foot = new QHBoxLayout(footer);
  foot->setContentsMargins(24, 14, 24, 14);
  foot->setSpacing(10);
  auto* try_icon = new TextLabel(footer);
  set_symbol(try_icon, "person.crop.circle", 16, wl::secondary_text());
  auto* try_text = new TextLabel(ui::tr("先体验 Tolvex"), footer);
  try_text->setFont(fonts::callout());
  try_text->setStyleSheet(QString("color: %1;").arg(wl::css(wl::secondary_text())));
  foot->addWidget(try_icon);
  foot->addWidget(try_text);
  foot->addSpacing(10);
  foot->addStretch(1);
  anonymous_ = new QPushButton(ui::tr("匿名登录"), footer);
  anonymous_->setObjectName("anonymous");
  anonymous_->setAutoDefault(false);
  foot->addWidget(anonymous_);
  column->addWidget(footer);

  // textEdited fires for the user's edits but not for setText(), so the texts written back by
  // update_from_model() do not return to the model as input.
  connect(phone_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.set_phone_number(t.toStdString()); });
  connect(code_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.set_sms_code(t.toStdString()); });
  // Return in the phone field asks for a code; the model's guards decide.
  connect(phone_, &QLineEdit::returnPressed, this, [this] { model_.request_sms(); });
  connect(calling_code_, &QPushButton::clicked, this, [this] { show_calling_codes(); });
  connect(send_code_, &QPushButton::clicked, this, [this] { model_.request_sms(); });
  connect(sign_in_, &QPushButton::clicked, this, [this] { model_.sign_in_with_sms(); });
  connect(anonymous_, &QPushButton::clicked, this, [this] { model_.sign_in_anonymously(); });

  // The countdown redraws once a second while a resend date lies ahead.
  tick_.setInterval(1000);
  // Each tick works the remaining time out from the clock again instead of counting down, so a
  // late tick causes no drift. The update that finds nothing remaining stops the timer.
  connect(&tick_, &QTimer::timeout, this, [this] { update_from_model(); });

  hold_sheet_size(this);
  // Taken before the first update, so a hint that is already there does not count as newly
  // arrived; the focus on opening is left to showEvent().
  last_hint_ = model_.sms_hint();
  // Registered last, because update_from_model() touches nearly every widget made above.
  observation_ = model_.observe([this] { update_from_model(); });
  update_from_model();
}

// focusWidget() remembers the dialog's focus child even while another window is active, so the
// answer does not depend on activation. Any other widget gives no field.
std::optional<LoginSheet::Field> LoginSheet::focused_field() const {
  QWidget* f = focusWidget();
  if (f == phone_) return Field::phone;
  if (f == code_) return Field::code;
  return std::nullopt;
}

// The description holds the region's name and code, or "+" and the code alone when no region fits;
// the visible text also carries an arrow.
QString LoginSheet::calling_code_value() const { return calling_code_->accessibleDescription(); }

// Looks for the chosen ID first and falls back to "CN" when nothing is chosen or the ID is not in
// the list. The result is dropped if its code differs from the model's: with no choice made and
// the model at "1", the fallback is China, whose code is 86, so no region is returned and the
// button describes itself as "+1".
std::optional<CallingCodeRegion> LoginSheet::shown_region() const {
  const auto& regions = calling_code_regions();
  const CallingCodeRegion* found = nullptr;
  if (selected_region_id_)
    for (const auto& r : regions)
      if (r.id() == *selected_region_id_) {
        found = &r;
        break;
      }
  if (!found)
    for (const auto& r : regions)
      if (r.region == "CN") {
        found = &r;
        break;
      }
  if (!found || found->calling_code != model_.country_code()) return std::nullopt;
  return *found;
}

// The ID is stored before the code is set, so an update caused by the model finds the two in
// agreement; the other way round it would pair the new code with the old region.
void LoginSheet::select_region(const CallingCodeRegion& r) {
  selected_region_id_ = r.id();
  model_.set_country_code(r.calling_code);
  // The call comes from inside the picker this popover holds. Delete-on-close defers the deletion
  // to the event loop, so the picker outlives its own callback.
  if (popover_) popover_->close();
  // Needed when the code stays the same, as between the United States and Canada, both +1: the
  // region's name must change though the model's code does not.
  update_from_model();
}

// A second click while the picker is open does nothing. The picker gets the ID of the region in
// effect, or none if no region fits the code.
void LoginSheet::show_calling_codes() {
  if (popover_) return;
  auto* pop = new QFrame(this, Qt::Popup);
  pop->setObjectName("callingCodes");
  pop->setAttribute(Qt::WA_DeleteOnClose);
  pop->setFrameShape(QFrame::StyledPanel);
  auto* l = new QVBoxLayout(pop);
  l->setContentsMargins(0, 0, 0, 0);
  const auto shown = shown_region();
  l->addWidget(new CallingCodePicker(shown ? std::optional<std::string>(shown->id()) : std::nullopt,
                                     [this](const CallingCodeRegion& r) { select_region(r); }, pop));
  pop->resize(320, 360);
  // A popup is a window of its own, so the button's lower left corner is converted to screen
  // coordinates.
  pop->move(calling_code_->mapToGlobal(QPoint(0, calling_code_->height())));
  popover_ = pop;
  pop->show();
}

// Brings the captcha dialog in line with the model's challenge. It runs on each update, including
// the countdown's ticks, so the ID comparison keeps an open dialog from being rebuilt every
// second. If challenge B replaces A, A's dialog goes and B's opens; if the challenge is gone, the
// dialog just goes.
void LoginSheet::update_captcha() {
  const auto& challenge = model_.captcha_challenge();
  const bool same = challenge && captcha_for_ && challenge->id == captcha_for_->id;
  if (same && captcha_) return;
  if (captcha_) {
    // Taken or replaced: the sheet for the old challenge goes.
    QDialog* old = captcha_.data();
    // Cleared first, so that code run by hide() finds no current dialog.
    captcha_ = nullptr;
    old->hide();
    // Deferred because the old dialog may still be on the call stack: its message goes to the
    // model, whose observer can lead straight back here.
    old->deleteLater();
  }
  captcha_for_ = challenge;
  if (!challenge || !captcha_factory_) return;
  // A copy, because the reference above follows the model. The callback must name the challenge
  // its dialog was opened for, even after the model has moved on to another.
  const auto taken = *challenge;
  captcha_ = captcha_factory_(
      challenge->app_id, [this, taken](const json::Value& message) { model_.handle_captcha_message(message, taken); },
      this);
  // A factory may return null. Nothing opens then, and the next update tries again, since the
  // early return asks for both the same ID and a live dialog.
  if (captcha_) {
    captcha_->setObjectName("captchaSheet");
    captcha_->open();
  }
}

// A hint means a code has already been requested, so the cursor starts in the code field;
// otherwise the phone number comes first.
void LoginSheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  (model_.sms_hint().empty() ? phone_ : code_)->setFocus();
}

// QDialog sends Escape and the window's close request through reject() too, so one test covers
// these and the close button.
void LoginSheet::reject() {
  // Nothing closes the sheet while a request is in flight.
  if (model_.busy()) return;
  QDialog::reject();
}

// Called by the observer, the timer, a region choice and the constructor, often with nothing
// changed, so each step must give the same result when repeated.
void LoginSheet::update_from_model() {
  const bool busy = model_.busy();
  body_->setEnabled(!busy);

  const QString code = qs(model_.country_code());
  calling_code_->setText("+" + code + QString::fromUtf8(" \u25BE"));
  const auto region = shown_region();
  calling_code_->setAccessibleDescription(region ? qs(display_name(*region)) + ", +" + qs(region->calling_code)
                                                 : "+" + code);

  // Written only when different, because setText() moves the cursor to the end, which would
  // disturb someone correcting a digit in the middle.
  if (phone_->text().toStdString() != model_.phone_number()) phone_->setText(qs(model_.phone_number()));
  if (code_->text().toStdString() != model_.sms_code()) code_->setText(qs(model_.sms_code()));

  // With 2.4 seconds left this is 3: the button shows 3 and is disabled. At 0 the label depends on
  // whether a hint is set, and the model decides if a request is allowed.
  const long long remaining = seconds_until_resend(model_.sms_retry_date(), clock_());
  if (remaining >= 1) {
    send_code_->setText(ui::tr_format("%lld 秒后重发", remaining));
    send_code_->setEnabled(false);
    // Starting a running timer would begin its second anew, and frequent updates could then hold
    // the tick back.
    if (!tick_.isActive()) tick_.start();
  } else {
    send_code_->setText(ui::tr(model_.sms_hint().empty() ? "获取验证码" : "重新发送"));
    send_code_->setEnabled(model_.can_request_sms());
    tick_.stop();
  }

  // An error wins over a hint, and a hint over the standing advice. Each branch sets text, symbol,
  // font, colour and row background, because the labels keep whatever the last branch gave them;
  // the empty style sheet is what removes the red background.
  if (const auto& error = model_.login_error()) {
    status_->setText(ui::tr(*error));
    set_symbol(status_symbol_, "exclamationmark.circle.fill", 14, wl::danger());
    status_->setFont(fonts::callout());
    status_->setStyleSheet(QString("color: %1;").arg(wl::css(wl::danger())));
    status_->parentWidget()->setStyleSheet(
        QString("#statusLine { background: %1; border-radius: 8px; padding: 10px; }").arg(wl::rgba(wl::danger(), 0.1)));
  } else if (!model_.sms_hint().empty()) {
    status_->setText(ui::tr(model_.sms_hint()));
    set_symbol(status_symbol_, "checkmark.circle.fill", 14, wl::success());
    status_->setFont(fonts::callout());
    status_->setStyleSheet(QString("color: %1;").arg(wl::css(wl::success())));
    status_->parentWidget()->setStyleSheet({});
  } else {
    status_->setText(ui::tr("发送短信前需完成腾讯安全验证"));
    set_symbol(status_symbol_, "checkmark.shield", 12, wl::secondary_text());
    status_->setFont(fonts::caption());
    status_->setStyleSheet(QString("color: %1;").arg(wl::css(wl::secondary_text())));
    status_->parentWidget()->setStyleSheet({});
  }

  sign_in_->setText(ui::tr(busy ? "正在处理…" : "验证码登录"));
  sign_in_->setEnabled(model_.can_sign_in());
  // Updates can repeat while a request runs, so the pointer guards against adding a second
  // indicator. When the request ends it is reset, ready for the next one.
  if (busy && !sign_in_progress_) {
    sign_in_progress_ = make_progress_indicator(14, Qt::white, sign_in_);
    sign_in_progress_->setObjectName(sign_in_progress_->objectName().isEmpty() ? "signInProgress"
                                                                               : sign_in_progress_->objectName());
    sign_in_->layout()->addWidget(sign_in_progress_);
    sign_in_->layout()->setAlignment(sign_in_progress_, Qt::AlignLeft | Qt::AlignVCenter);
  } else if (!busy && sign_in_progress_) {
    sign_in_progress_->deleteLater();
    sign_in_progress_ = nullptr;
  }

  update_captcha();

  // A code was sent: the code field takes the focus.
  const std::string& hint = model_.sms_hint();
  // Acts on a change of hint rather than its presence; otherwise each countdown tick would pull
  // the focus back to the code field. An emptied hint is recorded too, so the same text counts as
  // new when it returns.
  if (hint != last_hint_) {
    if (!hint.empty()) code_->setFocus();
    last_hint_ = hint;
  }
}

}  // namespace tvx::ui
