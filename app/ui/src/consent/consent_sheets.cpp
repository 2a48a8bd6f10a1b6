/*
 * Fills the shared DisclosureSheet layout with the texts of the two consents. Title, button texts
 * and callbacks go to the base class, and the constructors then append sections to content() from
 * top to bottom. The privacy sheet does not change once built, while the tunnel notice observes
 * the model and refreshes its error line and enabled state. Both capture the model by reference,
 * so it must outlive them.
 */
#include "consent/consent_sheets.h"

#include "look/fonts.h"
#include "model/app_model.h"
#include "look/text_label.h"
#include "texts/texts.h"
#include "window/window_look.h"

namespace tvx::ui {

// The function-local static keeps the returned reference valid for the rest of the run.
const std::string& purchase_data_item() {
  static const std::string key =
      "**购买**：订单号、套餐和金额，用于验证付款和开通会员。付款由支付宝处理，我们不会得到你的支付宝账号和银行卡信息。";
  return key;
}

namespace {

// The purchase point's key comes from the plans' table, read once.
const std::string& purchase_point_text() {
  static const std::string text = localize(purchase_data_item(), "Corvane").toStdString();
  return text;
}

}  // namespace

PrivacyConsentSheet::PrivacyConsentSheet(app::AppModel& model, std::function<void()> quit, QWidget* parent)
    : DisclosureSheet(
          "数据使用说明与同意", "同意数据处理并继续", "不同意并退出", [&model] { model.agree_privacy(); },
          std::move(quit), 400, parent) {
  setObjectName("privacyConsent");
  auto* intro = disclosure_text("请确认以下数据的收集和用途。同意后，Tolvex 才会将提供服务所需的数据发送至服务器。", this);
  content()->addWidget(intro);
  content()->addWidget(new DisclosureSection(
      "我们收集的数据和用途",
      {{"person", "**账号**：手机号（短信登录时）或匿名账号标识，用于登录、识别账号和管理会员。"},
       {"desktopcomputer",
        "**设备**：设备标识、设备类型、系统与 App 版本、语言和时区，用于登录验证、设备数量限制和排查故障。"},
       {"network",
        "为提供**网络加速**和排查故障，我们会处理连接时间和流量，并记录你连接过哪些网站或服务。来源 IP "
        "可用于判断你所在地区能否使用服务。"},
       {"creditcard", purchase_point_text()},
       {"checkmark.shield",
        "**短信验证**：仅在你选择短信登录并获取验证码时，腾讯验证码及短信服务商处理验证所需的数据，用于安全验证和发送短信。"}},
      false, this));
  // The flag after the points marks a promise, which gets the tinted box; the section above passes
  // false and stays plain.
  content()->addWidget(new DisclosureSection(
      "我们的承诺",
      {{"lock.shield", "**不出售**：我们不出售你的数据，不将其用于广告；除上述提供服务所必需的环节外，不向第三方披露。"}},
      true, this));
  auto* footnote = disclosure_text(
      "你可以拒绝并退出，或随时在「我的」→「协议与隐私」撤回同意。撤回后将停止加速，并停止新的账号、购买验证和加速服务请求。",
      this);
  footnote->setStyleSheet(QString("color: %1;").arg(window_look::css(window_look::secondary_text())));
  footnote->setFont(fonts::caption());
  content()->addWidget(footnote);
  content()->addStretch(1);
}

// The callbacks capture the constructor's parameter, not model_, which is not yet set while the
// base class is being built.
TunnelNoticeSheet::TunnelNoticeSheet(app::AppModel& model, QWidget* parent)
    : DisclosureSheet(
          "允许 Tolvex 使用 VPN 加速？", "同意并启动", "取消", [&model] { model.agree_notice(); },
          [&model] { model.set_show_notice(false); }, 400, parent),
      model_(model) {
  setObjectName("tunnelNotice");
  content()->addWidget(disclosure_text("需要加速的网络流量会经加密 VPN 传到 Tolvex，再转发到目的地。", this));
  content()->addWidget(new DisclosureSection("连接隐私",
                                             {{"lock.shield", "端到端加密的内容在转发时保持加密。"},
                                              {"eye.slash", "我们不会读取或监控您传输的内容。"},
                                              {"clock", "我们记录连接、断开和失败事件，用于排查连接问题。"},
                                              {"hand.raised", "我们不会出售这些数据，也不会将其用于广告。"}},
                                             true, this));
  error_ = new TextLabel(this);
  error_->setObjectName("noticeError");
  error_->setWordWrap(true);
  // Plain text shows markup characters in a banner as they are.
  error_->setTextFormat(Qt::PlainText);
  error_->setStyleSheet("color: red;");
  content()->addWidget(error_);
  content()->addStretch(1);
  // Subscribed only once error_ exists, since the callback uses it. The direct call sets the first
  // state without waiting for a change in the model.
  observation_ = model_.observe([this] { update_from_model(); });
  update_from_model();
}

void TunnelNoticeSheet::update_from_model() {
  const auto& banner = model_.banner();
  // With no banner the old text stays in the label, which is hidden by the next line.
  if (banner) error_->setText(ui::tr(*banner));
  error_->setVisible(banner.has_value());
  // Disabling the sheet disables its children too, so neither button can be pressed while the
  // model is busy.
  setEnabled(!model_.busy());
}

}  // namespace tvx::ui
