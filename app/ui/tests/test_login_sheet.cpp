// The sign-in sheet shows the model's form state and calls its actions.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "look/symbols.h"
#include "signin/login_sheet.h"
#include "support/ui_model.h"

namespace tvx::ui {
namespace {

using testing::UiModel;
using Time = app::AppModel::Time;
using namespace std::chrono_literals;

const Time kNow = Time(std::chrono::seconds(1'900'000'000));

TEST(LoginSheet, SecondsUntilResendRoundUpAndStopBelowOne) {
  const struct {
    std::optional<Time> retry;
    long long want;
  } cases[] = {
      {std::nullopt, 0}, {kNow - 5s, 0}, {kNow, 0}, {kNow + 400ms, 1}, {kNow + 1s, 1}, {kNow + 59'100ms, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginSheet::seconds_until_resend(c.retry, kNow), c.want);
}

struct LoginSheetTest : ::testing::Test {
  UiModel m;
  std::optional<std::string> region;
  Time now = kNow;
  std::unique_ptr<LoginSheet> sheet;
  void SetUp() override { sheet = std::make_unique<LoginSheet>(*m.model, region, nullptr, [this] { return now; }); }
  template <class T>
  T* get(const char* name) {
    return sheet->findChild<T*>(name);
  }
};

TEST_F(LoginSheetTest, StatusLineShowsErrorThenHintThenTheCaptchaNote) {
  const struct {
    const char* name;
    std::optional<std::string> error;
    std::string hint;
    const char* text;
    const char* symbol;
  } cases[] = {
      {"nothing", std::nullopt, "", "发送短信前需完成腾讯安全验证", "checkmark.shield"},
      {"hint", std::nullopt, "验证码已发送", "验证码已发送", "checkmark.circle.fill"},
      {"both", std::string("验证码错误"), "验证码已发送", "验证码错误", "exclamationmark.circle.fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.model->set_sms_hint(c.hint);
    m.model->set_login_error(c.error);
    EXPECT_EQ(get<QLabel>("status")->text(), QString(c.text));
    EXPECT_EQ(symbol_of(get<QLabel>("statusSymbol")), c.symbol);
  }
}

TEST_F(LoginSheetTest, SendCodeCountsDownToTheResendDate) {
  auto* send = get<QPushButton>("sendCode");
  EXPECT_EQ(send->text(), QString("获取验证码"));
  m.model->set_country_code("86");
  m.model->set_phone_number("13800000000");
  EXPECT_EQ(send->isEnabled(), m.model->can_request_sms());
  m.model->set_sms_hint("验证码已发送");
  m.model->set_sms_retry_date(now + 60s);
  EXPECT_EQ(send->text(), QString("60 秒后重发"));
  EXPECT_FALSE(send->isEnabled());
  now += 59'500ms;
  sheet->update_from_model();
  EXPECT_EQ(send->text(), QString("1 秒后重发"));
  now += 500ms;
  sheet->update_from_model();
  EXPECT_EQ(send->text(), QString("重新发送"));
  EXPECT_EQ(send->isEnabled(), m.model->can_request_sms());
}

TEST_F(LoginSheetTest, FieldsWriteTheModelAndButtonsCallItsActions) {
  auto* phone = get<QLineEdit>("phone");
  QTest::keyClicks(phone, "13800000000");
  EXPECT_EQ(m.model->phone_number(), "13800000000");
  // Return in the phone field asks for a code whatever the button says.
  QTest::keyClick(phone, Qt::Key_Return);
  ASSERT_FALSE(m.client->ops().empty());
  EXPECT_EQ(m.client->ops().back(), "request_sms");
  m.client->answer({{"ok", false}, {"error", {{"code", "X"}, {"message", "失败"}}}});
  m.main->run_ready();
  get<QPushButton>("anonymous")->click();
  EXPECT_EQ(m.client->ops().back(), "anonymous_sign_in");
}

TEST_F(LoginSheetTest, BusyDisablesEverythingAndEscapeDoesNotClose) {
  sheet->show();
  m.model->set_busy(true);
  EXPECT_FALSE(get<QPushButton>("close")->isEnabled());
  EXPECT_FALSE(get<QPushButton>("anonymous")->isEnabled());
  EXPECT_EQ(get<QPushButton>("signIn")->text(), QString("正在处理…"));
  sheet->reject();
  EXPECT_TRUE(sheet->isVisible());
  m.model->set_busy(false);
  EXPECT_EQ(get<QPushButton>("signIn")->text(), QString("验证码登录"));
  sheet->reject();
  EXPECT_FALSE(sheet->isVisible());
}

TEST_F(LoginSheetTest, CallingCodeButtonShowsTheModelsCode) {
  auto* button = get<QPushButton>("callingCode");
  EXPECT_TRUE(button->text().startsWith("+86"));
  EXPECT_EQ(button->accessibleName(), QString("选择国家或地区区号"));
  m.model->set_country_code("1");
  EXPECT_TRUE(button->text().startsWith("+1"));
  EXPECT_EQ(sheet->calling_code_value(), QString("+1"));
}

TEST_F(LoginSheetTest, FocusMovesToTheCodeFieldWhenACodeWasSent) {
  sheet->show();
  sheet->activateWindow();
  EXPECT_EQ(sheet->focused_field(), LoginSheet::Field::phone);
  m.model->set_sms_hint("验证码已发送");
  EXPECT_EQ(sheet->focused_field(), LoginSheet::Field::code);
}

}  // namespace
}  // namespace tvx::ui
