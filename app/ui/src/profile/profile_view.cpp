/*
 * Builds the page once in its constructor and afterwards only switches the existing widgets on,
 * off or out of sight. A model observer calls refresh(), which derives each button's state from
 * the session, consent and activity flags. Clicks go back to the model: status refresh directly,
 * sign-out as a flag the model carries, withdrawal and deletion after a message box that the page
 * opens itself. One flag per message box stops a second copy from opening, and the box's finished
 * signal clears that flag again.
 */
#include "profile/profile_view.h"

#include <QFrame>
#include <QVBoxLayout>

#include "language/app_language.h"
#include "language/language_setting.h"
#include "legal/legal_views.h"
#include "look/divider.h"
#include "look/page_heading.h"
#include "look/palette.h"
#include "look/panel.h"
#include "look/symbols.h"
#include "model/app_model.h"
#include "profile/setting_row.h"
#include "texts/texts.h"
#include "window/confirmation.h"

namespace tvx::ui {
namespace {

QWidget* divider(QWidget* parent) { return new Divider(parent); }

QPushButton* destructive_button(const char* key, const char* name, QWidget* parent) {
  auto* b = new QPushButton(localize(key), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setProperty("role", "destructive");
  QPalette p = b->palette();
  // palette() is copied here, so the colour takes hold only once the changed copy is set back on
  // the button.
  p.setColor(QPalette::ButtonText, palette::danger());
  b->setPalette(p);
  return b;
}

}  // namespace

// The member takes over the pointer, so the body has to use model_; the parameter is null after
// the move.
ProfileView::ProfileView(std::shared_ptr<app::AppModel> model, QWidget* parent, AccountSummary::Clock clock)
    : QWidget(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("profileView"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  column->addWidget(new PageHeading("账号与设置", std::string("查看会员状态，管理此电脑的登录和连接设置。"), this));
  // The full form, so the card's metrics are spacing 16, tile 44 and symbol 20. The clock is moved
  // on to the card because nothing else on this page judges time.
  column->addWidget(new AccountSummary(model_, false, this, std::move(clock)));

  auto* panel = new Panel(this);
  panel->setObjectName(QStringLiteral("settingsPanel"));
  auto* rows = panel->content();
  rows->setSpacing(13);

  auto* language = new SettingRow("语言", "globe", {new LanguageSetting(preferred_app_language())}, panel);
  language->setObjectName(QStringLiteral("languageRow"));
  rows->addWidget(language);
  rows->addWidget(divider(panel));

  withdraw_ = new QPushButton(localize("撤回同意"));
  withdraw_->setObjectName(QStringLiteral("withdrawButton"));
  connect(withdraw_, &QPushButton::clicked, this, [this] { set_confirm_withdrawal(true); });
  auto* legal = new SettingRow(
      "协议与隐私", "hand.raised",
      {new LegalLink(LegalDocument::terms), new LegalLink(LegalDocument::privacy), withdraw_}, panel);
  legal->setObjectName(QStringLiteral("legalRow"));
  rows->addWidget(legal);

  refresh_ = new QPushButton(localize("刷新会员状态"));
  refresh_->setObjectName(QStringLiteral("refreshButton"));
  refresh_->setIcon(symbol_icon("arrow.clockwise", palette::text()));
  refresh_->setProperty("symbol", QStringLiteral("arrow.clockwise"));
  sign_out_ = destructive_button("退出登录", "signOutButton", nullptr);
  delete_ = destructive_button("删除账号", "deleteAccountButton", nullptr);
  // The click handler adds no owner to the model; once the model is gone a click does nothing.
  std::weak_ptr<app::AppModel> weak = model_;
  connect(refresh_, &QPushButton::clicked, this, [weak] {
    if (auto m = weak.lock()) m->refresh_status();
  });
  connect(sign_out_, &QPushButton::clicked, this, [this] { request_sign_out(); });
  connect(delete_, &QPushButton::clicked, this, [this] { set_confirm_deletion(true); });
  // Kept as a member because it has to vanish together with the row below it; otherwise a
  // signed-out panel would end in a stray line.
  account_divider_ = divider(panel);
  account_row_ = new SettingRow("账号操作", "person.crop.circle", {refresh_, sign_out_, delete_}, panel);
  account_row_->setObjectName(QStringLiteral("accountActionsRow"));
  rows->addWidget(account_divider_);
  rows->addWidget(account_row_);

  column->addWidget(panel);
  column->addStretch(1);

  // Comes after the last button is made, since refresh() dereferences them. The direct call sets
  // the first state without relying on observe() to report at once.
  observation_ = model_->observe([this] { refresh(); });
  refresh();
}

// A signed-in user with a request running gets false here, and true again once the model is idle,
// provided consent stands and no transition is under way.
bool ProfileView::account_actions_allowed() const {
  return model_->session().has_value() && model_->privacy_agreed() && !model_->busy() && !model_->is_transitioning();
}

// Tests the rule again because this method is public and can be called without going through the
// button's enabled state.
void ProfileView::request_sign_out() {
  if (account_actions_allowed()) model_->set_show_logout_confirmation(true);
}

// Withdrawal and status refresh depend on busy() alone. With a transition running but no request,
// those two stay enabled while sign-out and deletion are greyed out.
void ProfileView::refresh() {
  const bool signed_in = model_->session().has_value();
  withdraw_->setEnabled(!model_->busy());
  account_divider_->setVisible(signed_in);
  account_row_->setVisible(signed_in);
  refresh_->setEnabled(!model_->busy());
  sign_out_->setEnabled(account_actions_allowed());
  delete_->setEnabled(account_actions_allowed());
}

// open() returns at once, so the answer arrives through the callbacks: on_destructive only for the
// destructive button, on_finished however the box ends. The box deletes itself on close, which is
// why callers keep it in a QPointer that turns null. Both connections use the page as context and
// go away with it.
QMessageBox* ProfileView::confirmation(const char* title, const char* message, const char* destructive,
                                       std::function<void()> on_destructive, std::function<void()> on_finished) {
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(localize(title));
  box->setText(localize(title));
  box->setInformativeText(localize(message));
  QPushButton* yes = box->addButton(localize(destructive), QMessageBox::DestructiveRole);
  yes->setObjectName(QStringLiteral("confirmButton"));
  QPushButton* no = box->addButton(localize("取消"), QMessageBox::RejectRole);
  no->setObjectName(QStringLiteral("cancelButton"));
  // Cancel is both the default and the escape button, so a bare Return or Escape never confirms.
  box->setDefaultButton(no);
  box->setEscapeButton(no);
  widen_confirmation(box);
  connect(box, &QMessageBox::buttonClicked, this, [yes, act = std::move(on_destructive)](QAbstractButton* b) {
    if (b == yes) act();
  });
  connect(box, &QDialog::finished, this, [done = std::move(on_finished)](int) { done(); });
  box->open();
  return box;
}

// The flag goes up before the box opens, so another click meanwhile stops at the first test.
// Passing false only lowers the flag and leaves the box as it is.
void ProfileView::set_confirm_withdrawal(bool on) {
  if (on == confirm_withdrawal_) return;
  confirm_withdrawal_ = on;
  if (!on) return;
  std::weak_ptr<app::AppModel> weak = model_;
  withdrawal_dialog_ = confirmation(
      "撤回对服务条款和隐私政策的同意？", "撤回后将停止加速。再次同意前无法使用 Tolvex。", "撤回并停止使用",
      [weak] {
        if (auto m = weak.lock()) m->withdraw_privacy_consent();
      },
      [this] { confirm_withdrawal_ = false; });
  withdrawal_dialog_->setObjectName(QStringLiteral("withdrawConfirmation"));
}

void ProfileView::set_confirm_deletion(bool on) {
  if (on == confirm_deletion_) return;
  confirm_deletion_ = on;
  if (!on) return;
  std::weak_ptr<app::AppModel> weak = model_;
  deletion_dialog_ = confirmation(
      "删除账号？", "账号和会员权益将被永久删除，无法恢复。",
      "删除账号",
      [weak] {
        if (auto m = weak.lock()) m->delete_account();
      },
      [this] { confirm_deletion_ = false; });
  // The shared builder cannot know which question it asks, so the caller names the box, after it
  // has been opened.
  deletion_dialog_->setObjectName(QStringLiteral("deleteConfirmation"));
}

}  // namespace tvx::ui
