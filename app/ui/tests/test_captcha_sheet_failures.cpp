// The captcha sheet as the sign-in sheet presents it, in a shown window on
// the real web engine, failing before its page is of any use: a missing page,
// a bad app id, a page that never renders. The sheet goes while its web view
// may still be setting up; the process lives on, the model forwards the
// failure to the core, and the core's answer reaches the status line.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <string>

#include "captcha/captcha_sheet.h"
#include "platform/bundle_resources.h"
#include "signin/login_sheet.h"
#include "support/event_loop.h"
#include "support/temp_bundle.h"
#include "support/ui_model.h"

namespace tvx::ui {
namespace {

using namespace std::chrono_literals;
using testing::spin_for;
using testing::spin_until;
using testing::TempBundle;
using testing::UiModel;

// A page that loads but never says it rendered.
const char* kSilentPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
    "<script>window.showCaptcha = function () {};</script></body></html>";

TEST(CaptchaSheetInTheSignInSheet, EarlyFailuresCloseItSafelyAndReachTheStatusLine) {
  const struct {
    const char* name;
    const char* page;  // nullptr: the bundle has none
    const char* app_id;
    bool wait_for_timeout;
    const char* reason;
  } cases[] = {
      {"missing page", nullptr, "2046626881", false, "missing-page"},
      {"bad app id", kSilentPage, "000", false, "app-id"},
      {"empty app id", kSilentPage, "", false, "app-id"},
      {"render timeout", kSilentPage, "2046626881", true, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempBundle bundle;
    if (c.page) bundle.put("tencent_captcha.html", c.page);
    platform::BundleResources resources(bundle.root(), {"zh-Hans"});
    UiModel m;
    m.load(testing::state_doc());
    m.model->set_snapshot([] {
      auto doc = testing::state_doc();
      doc["session"] = nullptr;
      return doc;
    }());
    m.model->set_country_code("86");
    m.model->set_phone_number("13800000000");

    std::optional<std::string> region;
    QMainWindow window;
    window.resize(880, 620);
    window.show();
    LoginSheet::Options o;
    int sheets = 0;
    QPointer<QDialog> made;
    o.captcha = [&](const std::string& app_id, std::function<void(const json::Value&)> on_message, QWidget* parent) {
      ++sheets;
      // The engine's origin is local: nothing leaves the machine.
      made = new CaptchaSheet(app_id, std::move(on_message),
                              CaptchaWebViewOptions{m.main, &resources, captcha_origin_for_host("localhost")},
                              parent);
      return made.data();
    };
    auto* sheet = new LoginSheet(*m.model, region, &window, o);
    sheet->open();
    ASSERT_TRUE(spin_until([&] { return sheet->isVisible(); }, 10000));

    m.model->set_captcha_challenge(app::AppModel::CaptchaChallenge{"ch-1", c.app_id, 86, "13800000000"});
    ASSERT_NE(sheet->captcha_sheet(), nullptr);
    EXPECT_EQ(sheets, 1);
    // Let the engine start setting up the web view, then deliver the
    // coordinator's queued failure (or the render timeout) right into it.
    spin_for(c.wait_for_timeout ? 1500 : 0);
    if (c.wait_for_timeout) m.main->advance(25s);
    m.main->run_ready();
    // The failure went to the core, and the sheet is on its way out.
    ASSERT_FALSE(m.client->sent.empty());
    const json::Value& callback = m.client->sent.back();
    EXPECT_EQ(callback.value("op", std::string()), "captcha_callback");
    EXPECT_EQ(callback["message"], (json::Value{{"type", "error"}, {"reason", c.reason}}));
    EXPECT_FALSE(m.model->captcha_challenge().has_value());
    EXPECT_EQ(sheet->captcha_sheet(), nullptr);
    // The old sheet is deleted by the event loop (as the app's own loop
    // does), while the engine works on.
    spin_for(300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    spin_for(1000);
    EXPECT_TRUE(made.isNull());

    // The core refuses the failed captcha; its message is the status line.
    json::Value refused = testing::state_doc();
    refused["session"] = nullptr;
    m.client->answer({{"ok", false},
                      {"data", refused},
                      {"error", {{"code", "CAPTCHA_FAILED"}, {"message", "安全验证没有完成，请重试。"}}}});
    m.main->run_ready();
    auto* status = sheet->findChild<QLabel*>("status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QString("安全验证没有完成，请重试。"));
    EXPECT_TRUE(sheet->isVisible());
    delete sheet;
    spin_for(200);
  }
}

}  // namespace
}  // namespace tvx::ui
