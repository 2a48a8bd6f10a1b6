// The shipped captcha page says it is loading in the language the app runs
// in: the engine takes its language from the application's default locale,
// which the app sets from the chosen localisation before any page exists.
#include <gtest/gtest.h>

#include <QLocale>
#include <QWebEnginePage>

#include <optional>
#include <string>
#include <vector>

#include "captcha/captcha_web_view.h"
#include "platform/bundle_resources.h"
#include "queue/qt_main_queue.h"
#include "support/event_loop.h"

namespace tvx::ui {
namespace {

using testing::spin_until;

TEST(CaptchaPageLanguage, TheWaitingLineFollowsTheAppsLanguage) {
  // One engine per process: its language is fixed when the first page is made.
  QLocale::setDefault(QLocale(QStringLiteral("en")));
  platform::BundleResources shipped(TVX_UI_RESOURCES, {"en"});
  auto main = QtMainQueue::create();
  CaptchaWebView view("2046626881", [](const CaptchaMessage&) {},
                      CaptchaWebViewOptions{main, &shipped, captcha_origin_for_host("localhost")});
  view.show();
  std::optional<QString> status;
  // The page may still be loading at the first ask; ask until it answers with text.
  ASSERT_TRUE(spin_until(
      [&] {
        if (status && !status->isEmpty()) return true;
        view.page()->runJavaScript(
            "(document.getElementById('status') || {}).textContent || ''",
            [&](const QVariant& v) { status = v.toString(); });
        testing::spin_for(100);
        return status && !status->isEmpty();
      },
      60000));
  // The provider's script is missing, so the page never clears the line.
  EXPECT_EQ(status->toStdString(), "Loading the security check…");
}

}  // namespace
}  // namespace tvx::ui
