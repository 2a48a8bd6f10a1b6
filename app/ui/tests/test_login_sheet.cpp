// The sign-in sheet shows the model's form state and calls its actions.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>

#include "look/fonts.h"
#include "look/symbols.h"
#include "signin/login_sheet.h"
#include "calling/calling_codes.h"
#include "support/event_loop.h"
#include "support/pixels.h"
#include "support/ui_model.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

using testing::spin_for;
using testing::spin_until;
using testing::UiModel;
using Time = app::AppModel::Time;
using namespace std::chrono_literals;

// A fixed instant in place of the system clock, so the countdown texts come out the same on every
// run.
const Time kNow = Time(std::chrono::seconds(1'900'000'000));

// Any remaining part of a second counts as a whole one: 400 ms gives 1 and 59.1 s gives 60. No
// date, a past date and the present moment all give 0.
TEST(LoginSheet, SecondsUntilResendRoundUpAndStopBelowOne) {
  const struct {
    std::optional<Time> retry;
    long long want;
  } cases[] = {
      {std::nullopt, 0}, {kNow - 5s, 0}, {kNow, 0}, {kNow + 400ms, 1}, {kNow + 1s, 1}, {kNow + 59'100ms, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginSheet::seconds_until_resend(c.retry, kNow), c.want);
}

// The sheet writes the picked region into this fixture's variable, and its callbacks capture the
// fixture. It is declared last so that it is destroyed first, while the model, region and clock
// still exist.
struct LoginSheetTest : ::testing::Test {
  UiModel m;
  std::optional<std::string> region;
  Time now = kNow;
  std::vector<std::string> captcha_app_ids;
  std::function<void(const json::Value&)> captcha_message;
  std::unique_ptr<LoginSheet> sheet;

  static void SetUpTestSuite() {
    // The shipped calling codes and tables, before the list is first read.
    static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
    set_resources(shipped);
  }
  void SetUp() override {
    LoginSheet::Options o;
    o.clock = [this] { return now; };
    // Replaces the captcha page with an empty dialog. Each call adds one app id, so the length of
    // the list tells how many captcha sheets were made, and the stored callback is that of the
    // latest one.
    o.captcha = [this](const std::string& app_id, std::function<void(const json::Value&)> on_message, QWidget* parent) {
      captcha_app_ids.push_back(app_id);
      captcha_message = std::move(on_message);
      return new QDialog(parent);
    };
    sheet = std::make_unique<LoginSheet>(*m.model, region, nullptr, o);
  }
  // Finds a child by its object name. findChild() returns null for an unknown name, so the names
  // used in these tests must match those the sheet sets.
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
    // One sheet serves all the cases, so both values are written each time and none is left over.
    // The label has to follow the setters alone, as nothing here asks for a redraw.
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
  // Outside the countdown the button follows the model's own rule, so the test compares with that
  // rule instead of repeating it.
  EXPECT_EQ(send->isEnabled(), m.model->can_request_sms());
  m.model->set_sms_hint("验证码已发送");
  m.model->set_sms_retry_date(now + 60s);
  EXPECT_EQ(send->text(), QString("60 秒后重发"));
  EXPECT_FALSE(send->isEnabled());
  now += 59'500ms;
  // The test clock is a plain variable and moving it notifies nobody, so the redraw is asked for
  // by hand. 59.5 s of the 60 have passed, and the remaining half second rounds up to 1.
  sheet->update_from_model();
  EXPECT_EQ(send->text(), QString("1 秒后重发"));
  now += 500ms;
  sheet->update_from_model();
  // Exactly at the resend date nothing remains, and the label offers to send again rather than
  // going back to its first wording.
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
  // The request is answered and the queued work run before the next press, because a busy model
  // disables the anonymous button and a disabled button ignores click().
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
  // QDialog turns the Escape key into reject(), so calling it directly covers the key. It must
  // have no effect while busy and close the sheet afterwards.
  sheet->reject();
  EXPECT_TRUE(sheet->isVisible());
  m.model->set_busy(false);
  EXPECT_EQ(get<QPushButton>("signIn")->text(), QString("验证码登录"));
  sheet->reject();
  EXPECT_FALSE(sheet->isVisible());
}

TEST_F(LoginSheetTest, CallingCodeButtonShowsTheModelsCodeAndTheMatchingRegion) {
  ASSERT_FALSE(calling_code_regions().empty());
  auto* button = get<QPushButton>("callingCode");
  EXPECT_TRUE(button->text().startsWith("+86"));
  EXPECT_EQ(button->accessibleName(), QString("选择国家或地区区号"));
  // No pick yet: the CN entry, since its code is the model's.
  auto cn = sheet->shown_region();
  ASSERT_TRUE(cn.has_value());
  EXPECT_EQ(cn->region, "CN");
  EXPECT_EQ(sheet->calling_code_value(), qs(display_name(*cn)) + ", +86");

  // Picking a region with code 1 sets the model's code and the presenter's id.
  const auto& all = calling_code_regions();
  auto us = std::find_if(all.begin(), all.end(), [](const CallingCodeRegion& r) { return r.region == "US"; });
  ASSERT_NE(us, all.end());
  // A hint is set first so that the check below can show that picking a region clears it.
  m.model->set_sms_hint("验证码已发送");
  button->click();
  ASSERT_NE(sheet->calling_codes_popover(), nullptr);
  sheet->select_region(*us);
  EXPECT_EQ(region, us->id());
  EXPECT_EQ(m.model->country_code(), "1");
  EXPECT_EQ(m.model->sms_hint(), "");
  EXPECT_TRUE(button->text().startsWith("+1"));
  // Runs the event loop briefly so that the popover can finish closing before its pointer is
  // checked.
  spin_for(50);
  EXPECT_EQ(sheet->calling_codes_popover(), nullptr);

  // The model's code moving away drops the shown region; the label follows.
  m.model->set_country_code("86");
  // After a pick there is no falling back to the CN entry, although the code is 86 again. The
  // value is then the bare code without a region name.
  EXPECT_FALSE(sheet->shown_region().has_value());
  EXPECT_EQ(sheet->calling_code_value(), QString("+86"));
  EXPECT_TRUE(button->text().startsWith("+86"));
}

TEST_F(LoginSheetTest, CaptchaSheetFollowsTheChallenge) {
  using Challenge = app::AppModel::CaptchaChallenge;
  EXPECT_EQ(sheet->captcha_sheet(), nullptr);
  m.model->set_captcha_challenge(Challenge{"c1", "app-1", 86, "13800000000"});
  ASSERT_NE(sheet->captcha_sheet(), nullptr);
  EXPECT_EQ(captcha_app_ids, std::vector<std::string>{"app-1"});
  // Redraws keep the same sheet; a new challenge gets a fresh one.
  m.model->set_banner(std::string("x"));
  sheet->update_from_model();
  // Still one id, so neither the banner change nor the explicit redraw made a second sheet for the
  // same challenge.
  EXPECT_EQ(captcha_app_ids.size(), 1u);
  m.model->set_captcha_challenge(Challenge{"c2", "app-2", 86, "13800000000"});
  EXPECT_EQ(captcha_app_ids, (std::vector<std::string>{"app-1", "app-2"}));
  ASSERT_NE(sheet->captcha_sheet(), nullptr);
  // The message goes to the model with its challenge, which takes it and
  // clears the challenge: the sheet closes.
  captcha_message(json::Value{{"ret", 2}});
  EXPECT_FALSE(m.model->captcha_challenge().has_value());
  EXPECT_EQ(sheet->captcha_sheet(), nullptr);
}

TEST_F(LoginSheetTest, FocusMovesToTheCodeFieldWhenACodeWasSent) {
  sheet->show();
  // Keyboard focus belongs to the active window, so the sheet is activated before its focused
  // field is read.
  sheet->activateWindow();
  EXPECT_EQ(sheet->focused_field(), LoginSheet::Field::phone);
  m.model->set_sms_hint("验证码已发送");
  EXPECT_EQ(sheet->focused_field(), LoginSheet::Field::code);
}

// An error in the status line makes the sheet taller, never the sign-in
// button shorter: in English "Sign In with Code" stays whole in it. The
// window manager can neither resize nor maximise the sheet.
TEST(LoginSheetLook, ErrorKeepsTheSignInButtonWholeAndTheSheetItsOwnSize) {
  fonts::install_application_font();
  for (const char* lang : {"zh-Hans", "en"}) {
    SCOPED_TRACE(lang);
    const platform::BundleResources bundle(TVX_UI_RESOURCES, {lang});
    set_resources(bundle);
    UiModel m;
    std::optional<std::string> region;
    LoginSheet sheet(*m.model, region);
    sheet.show();
    auto* sign_in = sheet.findChild<QPushButton*>("signIn");
    ASSERT_TRUE(spin_until([&] { return sheet.isVisible() && sign_in->height() > 0; }));
    spin_for(50);
    const int button = sign_in->height();
    const int sheet_height = sheet.height();
    m.model->set_login_error(std::string("验证码错误，请检查后重试。"));
    ASSERT_TRUE(spin_until([&] { return sheet.height() > sheet_height; }))
        << "the sheet grows by the error line: " << sheet.height();
    spin_for(50);
    EXPECT_EQ(sign_in->height(), button);
    const auto room = testing::text_room(sign_in);
    EXPECT_LE(room.text_height, room.room_height + 1) << "the text's bottoms are cut";
    EXPECT_LE(room.text_width, room.room_width + 1);
    EXPECT_EQ(sheet.minimumSize(), sheet.maximumSize());
    EXPECT_EQ(sheet.size(), sheet.minimumSize());
    EXPECT_EQ(sheet.width(), 480);
    EXPECT_FALSE(sheet.windowFlags() & Qt::WindowMaximizeButtonHint);
  }
  static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  set_resources(shipped);
}

// The status line with neither error nor hint is the caption font in the
// secondary grey, not the body text's black.
TEST_F(LoginSheetTest, DefaultStatusLineIsACaptionInSecondaryGrey) {
  sheet->show();
  ASSERT_TRUE(spin_until([&] { return sheet->isVisible(); }));
  spin_for(50);
  auto* status = get<QLabel>("status");
  EXPECT_EQ(status->font().pixelSize(), fonts::caption().pixelSize());
  const auto [ink, paper] = testing::extremes(testing::rendered(status), status->rect());
  // Grey ink: darker than the paper, far from black.
  EXPECT_GT(testing::luminance(ink), 0.1) << ink.name().toStdString();
  EXPECT_GT(testing::contrast(ink, paper), 2.0);
  m.model->set_login_error(std::string("验证码错误"));
  EXPECT_EQ(status->font().pixelSize(), fonts::callout().pixelSize());
}

}  // namespace
}  // namespace tvx::ui
