// The captcha web view on the real engine: the bundled page is loaded in the
// provider's origin and its messages pass the coordinator's checks. The
// origin is localhost and the fixture pages load nothing, so no request
// leaves the machine.
#include <gtest/gtest.h>

#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "captcha/captcha_sheet.h"
#include "captcha/captcha_web_view.h"
#include "platform/bundle_resources.h"
#include "queue/qt_main_queue.h"
#include "support/event_loop.h"
#include "support/temp_bundle.h"

namespace tvx::ui {
namespace {

using testing::spin_for;
using testing::spin_until;
using testing::TempBundle;

const CaptchaOrigin kOrigin = captcha_origin_for_host("localhost");

// Wraps a script in a minimal page with a post helper that talks to the native message handler.
// The script runs while the page is being parsed, so showCaptcha is defined before the load
// finishes and the start script looks for it. The text goes in unescaped and must not contain a
// closing script tag.
std::string page(const std::string& body_script) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>\n"
         "function post(m) { window.webkit.messageHandlers.captchaHandler.postMessage(m); }\n" +
         body_script + "\n</script></body></html>";
}

struct Run {
  std::vector<CaptchaMessage> messages;
};

// Shows the page for `app_id` and collects messages until `until` messages
// arrived (or the cap), then a little longer to catch extra ones.
Run run_page(const std::string& html, std::size_t until, const std::string& app_id = "2046626881") {
  TempBundle bundle;
  bundle.put("tencent_captcha.html", html);
  // The view is given a pointer to these resources, so they are declared outside its block and
  // outlive it.
  platform::BundleResources resources(bundle.root(), {"zh-Hans"});
  auto main = QtMainQueue::create();
  Run run;
  {
    // The callback writes into run, which also lives outside the block, so a message that arrives
    // while the view is being destroyed still has somewhere to go.
    CaptchaWebView view(app_id, [&](const CaptchaMessage& m) { run.messages.push_back(m); },
                        CaptchaWebViewOptions{main, &resources, kOrigin});
    view.resize(420, 420);
    view.show();
    // This has to be EXPECT: ASSERT returns without a value and cannot be used in a function that
    // returns one. After a time-out the caller still gets whatever arrived.
    EXPECT_TRUE(spin_until([&] { return run.messages.size() >= until; })) << html;
    // Waits after the expected count is reached, so a surplus message lands in the list and breaks
    // the exact comparison.
    spin_for(300);
  }
  // Lets the event loop work off what the view's destruction left behind, while the queue and
  // resources still exist.
  spin_for(50);
  return run;
}

// The success as it should come out, without the "extra" field that the page posts along with it.
const char* kSuccess = R"({"type":"success","ticket":"t03ok","randstr":"@r1","errorCode":0})";

TEST(CaptchaWebView, PagesOnTheRealEngine) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<CaptchaMessage> want;
  } cases[] = {
      {"ready then success",
       R"(window.showCaptcha = function (id) {
            post({type: "ready"});
            setTimeout(function () { post({type: "success", ticket: "t03ok", randstr: "@r1", errorCode: 0, extra: id}); }, 50);
          };)",
       {{{"type", "ready"}}, json::Value::parse(kSuccess)}},
      {"the app id reaches the page",
       R"(window.showCaptcha = function (id) {
            post({type: "success", ticket: "id-" + id + "-" + typeof id, randstr: "r", errorCode: 0.0});
          };)",
       {json::Value::parse(R"({"type":"success","ticket":"id-2046626881-string","randstr":"r","errorCode":0})")}},
      {"posts before the start are dropped",
       R"(post({type: "success", ticket: "early", randstr: "r", errorCode: 0});
          window.showCaptcha = function () { setTimeout(function () { post({type: "cancel"}); }, 50); };)",
       {{{"type", "cancel"}}}},
      {"start function throws", R"(window.showCaptcha = function () { throw new Error("no"); };)",
       {captcha_error("script")}},
      {"no start function", "", {captcha_error("script")}},
      {"provider error", R"(window.showCaptcha = function () { post({type: "error", code: 7}); };)",
       {captcha_error("provider")}},
      {"boolean errorCode", R"(window.showCaptcha = function () {
            post({type: "success", ticket: "t", randstr: "r", errorCode: false}); };)",
       {captcha_error("callback")}},
      {"navigation away and new windows are refused",
       R"(window.showCaptcha = function () {
            window.open("https://localhost/popup");
            location.href = "https://localhost/elsewhere";
            setTimeout(function () {
              post({type: "success", ticket: "stayed", randstr: location.href, errorCode: 0});
            }, 400);
          };)",
       {json::Value::parse(
           R"({"type":"success","ticket":"stayed","randstr":"https://localhost/","errorCode":0})")}},
      {"one terminal message",
       R"(window.showCaptcha = function () { post({type: "cancel"}); post({type: "error"}); post({type: "cancel"}); };)",
       {{{"type", "cancel"}}}},
  };
  for (const auto& c : cases) {
    // The number of wanted messages is also the number to wait for, so a case that expects nothing
    // would end without waiting for the page.
    auto run = run_page(page(c.script), c.want.size());
    EXPECT_EQ(run.messages, c.want) << c.name;
    for (const auto& m : run.messages) {
      // Indexing a const message cannot add a missing key, so its presence is tested first. Script
      // numbers have no separate integer type, yet the zero has to come out as an integer.
      if (m.contains("errorCode")) {
        EXPECT_TRUE(m["errorCode"].is_number_integer()) << c.name;
      }
    }
  }
}

TEST(CaptchaWebView, BadAppIdOrMissingPageFailsWithoutTheEngineLoading) {
  // This page would cancel as soon as it was started, so a lone app-id error shows that it never
  // was.
  auto bad = run_page(page("window.showCaptcha = function () { post({type: 'cancel'}); };"), 1, "000");
  EXPECT_EQ(bad.messages, std::vector<CaptchaMessage>{captcha_error("app-id")});
  // The bytes ff and fe never occur in valid UTF-8. A page that cannot be decoded is reported like
  // one that is not there.
  auto not_utf8 = run_page("<html>\xff\xfe</html>", 1);
  EXPECT_EQ(not_utf8.messages, std::vector<CaptchaMessage>{captcha_error("missing-page")});
}

TEST(CaptchaSheet, CancelFinishesOnceAndEscapeDoesNotClose) {
  TempBundle bundle;
  // The page reports ready and then stays quiet, so whatever else the test sees comes from the
  // sheet.
  bundle.put("tencent_captcha.html", page("window.showCaptcha = function () { post({type: 'ready'}); };"));
  platform::BundleResources resources(bundle.root(), {"zh-Hans"});
  auto main = QtMainQueue::create();
  std::vector<CaptchaMessage> got;
  {
    CaptchaSheet sheet("1", [&](const CaptchaMessage& m) { got.push_back(m); },
                       CaptchaWebViewOptions{main, &resources, kOrigin});
    sheet.show();
    // The latch counts as rendered once ready has come in, and this is the only sign of it, since
    // ready is not passed to the callback.
    ASSERT_TRUE(spin_until([&] { return sheet.latch().rendered(); }));
    EXPECT_TRUE(got.empty()) << "ready stays in the sheet";
    // A dialog normally closes on Escape. This one has to stay, so that it does not go away
    // without a message.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet.isVisible());
    sheet.cancel_button()->click();
    // Even after the cancel the sheet refuses to close itself; here the end of the block removes
    // it.
    EXPECT_FALSE(sheet.close());
  }
  spin_for(50);
  // Exactly one cancel: neither the refused close nor the sheet's destruction may send another.
  EXPECT_EQ(got, (std::vector<CaptchaMessage>{{{"type", "cancel"}}}));
}

TEST(CaptchaPageResource, ShippedPageMeetsTheContractShape) {
  platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  auto html = read_captcha_page(shipped);
  ASSERT_TRUE(html);
  // A text search only; the page is not run. These strings tie the page to its surroundings: the
  // function the start script calls, the handler that receives its messages, and a provider script
  // path that resolves against the origin the page is loaded in.
  EXPECT_NE(html->find("window.showCaptcha"), std::string::npos);
  EXPECT_NE(html->find("window.webkit.messageHandlers.captchaHandler.postMessage"), std::string::npos);
  EXPECT_NE(html->find("src=\"/TJCaptcha.js\""), std::string::npos);
}

TEST(CaptchaPageResource, ShippedPageReportsAnErrorWhenTheProviderScriptIsMissing) {
  // Nothing listens on localhost's https port: the provider script fails to
  // load and the page says so through the contract's one message.
  platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  auto main = QtMainQueue::create();
  std::vector<CaptchaMessage> got;
  {
    // The app id is a valid one, so the error can only come after the page has been loaded.
    CaptchaWebView view("2046626881", [&](const CaptchaMessage& m) { got.push_back(m); },
                        CaptchaWebViewOptions{main, &shipped, kOrigin});
    view.show();
    ASSERT_TRUE(spin_until([&] { return !got.empty(); }));
    spin_for(200);
  }
  // The page only posts that something went wrong; the coordinator turns that into the reason
  // "provider".
  EXPECT_EQ(got, std::vector<CaptchaMessage>{captcha_error("provider")});
}

}  // namespace
}  // namespace tvx::ui
