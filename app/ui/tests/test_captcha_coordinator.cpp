/*
 * Exercises the captcha coordinator and the sheet's message latch with no web engine and no real
 * clock. A fake host records page loads and start scripts, the tests play the engine by calling
 * the navigation and message entry points themselves, and a manual queue holds posted work and
 * timers until a test moves it on. A usual case loads the page, allows its navigation, finishes it
 * with the host's load id and only then posts messages, because messages sent before the start
 * script are dropped. Outcomes are compared as whole messages, with failures written as
 * captcha_error and a reason.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "captcha/captcha_coordinator.h"
#include "captcha/captcha_sheet_latch.h"
#include "platform/manual_queue.h"

namespace tvx::ui {
namespace {

using namespace std::chrono_literals;

// The url of this origin ends in a slash, and the main-frame and sender checks compare against it
// whole: the same host with /x behind it is refused.
const CaptchaOrigin kOrigin = captcha_origin_for_host("captcha.example.test");

// Plays the web view for the coordinator. It navigates nothing by itself, so each step of a load
// has to be reported to the coordinator by the test.
class FakeHost : public CaptchaWebHost {
 public:
  std::optional<int> load_html(const std::string& html, const std::string& base_url) override {
    loads.push_back({html, base_url});
    return load_id;
  }
  std::optional<std::string> current_url() const override { return url; }
  // Keeps the callback instead of running it, so a test decides when the script ends and with what
  // result. A second call would replace the callback, but scripts would show both calls.
  void run_start_script(const std::string& app_id, std::function<void(bool)> done) override {
    scripts.push_back(app_id);
    pending_script = std::move(done);
  }
  std::vector<std::pair<std::string, std::string>> loads;
  std::vector<std::string> scripts;
  std::function<void(bool)> pending_script;
  // The id that load_html hands out and that did_finish_navigation must bring back. Setting it to
  // nullopt plays a load that never started.
  std::optional<int> load_id = 7;
  // Starts at the origin, so a finished load counts as the captcha page unless a test moves it
  // elsewhere.
  std::optional<std::string> url = kOrigin.url;
};

// The message callback captures this, so a fixture must not be copied or moved after construction.
// The coordinator is declared last and so is released first, while the host, messages and queue it
// works with still exist.
struct Fixture {
  explicit Fixture(std::string app_id = "2046626881", std::optional<std::string> page = "<html></html>")
      : queue(platform::ManualQueue::create()) {
    // The page reader returns the text given to the constructor; nullopt there plays a bundle
    // without the page.
    coordinator = CaptchaCoordinator::create(
        std::move(app_id), [this](const CaptchaMessage& m) { messages.push_back(m); },
        [page] { return page; }, queue, kOrigin);
  }
  // Loads the page and finishes it, as the engine would for a good page.
  void load_and_finish() {
    // The host goes in twice: once to be called, once as the address that identifies the web view.
    // main_sender gives the same address, and a message from another one is dropped.
    coordinator->load_page(&host, &host);
    // A failed ASSERT returns from this helper only, so the test that called it would carry on
    // with a page that never finished.
    ASSERT_TRUE(coordinator->decide_navigation_action({true, true, kOrigin.url, NavigationType::other}));
    coordinator->did_finish_navigation(host.load_id);
  }
  // A sender that is right in every field. Tests for wrong senders start from it and spoil one
  // field at a time.
  ScriptSender main_sender() const {
    return {kCaptchaHandlerName, &host, true, kOrigin.url, "https", kOrigin.host};
  }
  void post(const json::Value& body) { coordinator->did_receive_script_message(main_sender(), body); }

  std::shared_ptr<platform::ManualQueue> queue;
  FakeHost host;
  std::vector<CaptchaMessage> messages;
  std::shared_ptr<CaptchaCoordinator> coordinator;
};

TEST(CaptchaCoordinator, AppIdRuleFailsEarlyWithoutLoading) {
  // A valid id is 1 to 32 ASCII digits that are not all zero. So 32 nines pass and 33 ones fail,
  // "0001" passes despite its leading zeros, and full-width digits fail although they look like
  // numbers.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"", false},   {"0", false},  {"0000", false},          {std::string(33, '1'), false},
      {"12a4", false}, {"+123", false}, {"１２３", false},     {"0001", true},
      {"1", true},   {std::string(32, '9'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_captcha_app_id(c.id), c.valid) << c.id;
    Fixture f(c.id);
    f.coordinator->load_page(&f.host, &f.host);
    if (c.valid) {
      EXPECT_EQ(f.host.loads.size(), 1u) << c.id;
      continue;
    }
    // load_page stops before it reaches the host. The failure is only queued at this point, so the
    // caller is not called back from inside its own load_page call.
    EXPECT_TRUE(f.host.loads.empty()) << c.id;
    EXPECT_TRUE(f.messages.empty()) << "posted, not called at once";
    f.queue->run_ready();
    ASSERT_EQ(f.messages.size(), 1u) << c.id;
    EXPECT_EQ(f.messages[0], captcha_error("app-id"));
  }
}

TEST(CaptchaCoordinator, LoadsThePageInTheProviderOriginOrFailsMissingPage) {
  Fixture ok;
  ok.coordinator->load_page(&ok.host, &ok.host);
  ASSERT_EQ(ok.host.loads.size(), 1u);
  // The base URL decides what origin the page runs in, and later sender checks need exactly that
  // origin.
  EXPECT_EQ(ok.host.loads[0].second, "https://captcha.example.test/");

  Fixture missing("1", std::nullopt);
  missing.coordinator->load_page(&missing.host, &missing.host);
  missing.queue->run_ready();
  ASSERT_EQ(missing.messages.size(), 1u);
  EXPECT_EQ(missing.messages[0], captcha_error("missing-page"));

  Fixture not_started;
  // Here the page text exists and load_html is called, but no load starts. The reason is the same
  // as for a page that cannot be read.
  not_started.host.load_id = std::nullopt;
  not_started.coordinator->load_page(&not_started.host, &not_started.host);
  not_started.queue->run_ready();
  EXPECT_EQ(not_started.messages, std::vector<CaptchaMessage>{captcha_error("missing-page")});

  // A coordinator gone before its post runs: nothing happens.
  Fixture gone("0");
  gone.coordinator->load_page(&gone.host, &gone.host);
  // This drops the fixture's own reference while the app-id failure is still queued. The queued
  // work must not keep the coordinator alive just to deliver it.
  gone.coordinator.reset();
  gone.queue->run_ready();
  EXPECT_TRUE(gone.messages.empty());
}

TEST(CaptchaCoordinator, NavigationPolicy) {
  Fixture f;
  f.coordinator->load_page(&f.host, &f.host);
  auto& c = *f.coordinator;
  const std::string o = kOrigin.url;
  // Main frame: only the programmatic load of the origin, once.
  EXPECT_FALSE(c.decide_navigation_action({true, true, o, NavigationType::link_activated}));
  // The refusals come first on purpose: a refused attempt must not use up the one load that is
  // allowed.
  EXPECT_FALSE(c.decide_navigation_action({true, true, "https://captcha.example.test/x", NavigationType::other}));
  EXPECT_FALSE(c.decide_navigation_action({false, true, o, NavigationType::other})) << "new window";
  EXPECT_FALSE(c.decide_navigation_action({true, true, std::nullopt, NavigationType::other}));
  // Four attempts were refused before this one, and the origin is still accepted. From here on the
  // same action counts as a second load.
  EXPECT_TRUE(c.decide_navigation_action({true, true, o, NavigationType::other}));
  EXPECT_TRUE(c.allowed_document());
  EXPECT_FALSE(c.decide_navigation_action({true, true, o, NavigationType::other})) << "second load";
  EXPECT_FALSE(c.decide_navigation_action({true, true, o, NavigationType::reload}));

  // Subframes may show about:blank or https pages on the provider's host and default port, whether
  // 443 is written out or not. The host is compared whole: captcha.example.test.evil.test begins
  // with the right name and is still refused.
  struct Sub {
    std::string url;
    bool allowed;
  } subs[] = {
      {"about:blank", true},
      {"https://captcha.example.test/frame", true},
      {"https://captcha.example.test:443/frame", true},
      {"https://captcha.example.test:8443/frame", false},
      {"http://captcha.example.test/frame", false},
      {"https://evil.example.test/frame", false},
      {"https://captcha.example.test.evil.test/", false},
      {"about:srcdoc", false},
      {"data:text/html,x", false},
  };
  for (const auto& s : subs) {
    EXPECT_EQ(is_allowed_subframe_url(s.url, kOrigin.host), s.allowed) << s.url;
    // The free function, the action check and the response check have to agree on each row. The
    // main frame's single load is already spent here, and that does not affect subframes.
    EXPECT_EQ(c.decide_navigation_action({true, false, s.url, NavigationType::other}), s.allowed) << s.url;
    EXPECT_EQ(c.decide_navigation_response(false, s.url), s.allowed) << s.url;
  }
  // Responses for the main frame: the origin until the page has loaded.
  EXPECT_TRUE(c.decide_navigation_response(true, o));
  EXPECT_FALSE(c.decide_navigation_response(true, std::nullopt));
  EXPECT_FALSE(c.decide_navigation_response(true, "https://captcha.example.test/other"));
  // Finishing the load closes the main frame for good: the next line refuses the very response
  // that was accepted three checks earlier.
  c.did_finish_navigation(f.host.load_id);
  EXPECT_FALSE(c.decide_navigation_response(true, o));
  // Finished: everything is refused.
  c.tear_down();
  // about:blank passed in the table above, so this refusal comes from the tear-down and not from
  // the URL.
  EXPECT_FALSE(c.decide_navigation_action({true, false, "about:blank", NavigationType::other}));
  EXPECT_FALSE(c.decide_navigation_response(false, "about:blank"));
}

TEST(CaptchaCoordinator, StartScriptRunsOnceForThePageLoadOnly) {
  Fixture f;
  f.coordinator->load_page(&f.host, &f.host);
  // Three finishes that must not start the script: one without an id, one with a foreign id, and
  // one with the right id 7 while the view shows another address.
  f.coordinator->did_finish_navigation(std::nullopt);
  f.coordinator->did_finish_navigation(99);  // another navigation
  f.host.url = "https://captcha.example.test/elsewhere";
  f.coordinator->did_finish_navigation(f.host.load_id);
  EXPECT_TRUE(f.host.scripts.empty());
  f.host.url = kOrigin.url;
  // The same id works once the address is right again, so the earlier mismatch was ignored and did
  // not end the captcha. The repeat below must not run the script a second time.
  f.coordinator->did_finish_navigation(f.host.load_id);
  f.coordinator->did_finish_navigation(f.host.load_id);
  EXPECT_EQ(f.host.scripts, std::vector<std::string>{"2046626881"});
  EXPECT_TRUE(f.coordinator->loaded_document());
  // A failed start script is reported straight away; unlike the failures of load_page, it needs no
  // turn of the queue.
  f.host.pending_script(false);
  EXPECT_EQ(f.messages, std::vector<CaptchaMessage>{captcha_error("script")});
}

TEST(CaptchaCoordinator, LoadFailuresAndProcessEnd) {
  {
    Fixture f;
    f.coordinator->load_page(&f.host, &f.host);
    f.coordinator->did_fail_navigation(12);  // not the page's load
    EXPECT_TRUE(f.messages.empty());
    f.coordinator->did_fail_navigation(f.host.load_id);
    // The failure before this one was terminal, so a further one adds no second message.
    f.coordinator->did_fail_navigation(std::nullopt);
    EXPECT_EQ(f.messages, std::vector<CaptchaMessage>{captcha_error("navigation")});
  }
  {
    Fixture f;
    f.load_and_finish();
    f.coordinator->web_content_process_terminated();
    EXPECT_EQ(f.messages, std::vector<CaptchaMessage>{captcha_error("web-process")});
  }
}

TEST(CaptchaCoordinator, MessagesFromTheWrongSenderAreDropped) {
  Fixture f;
  f.coordinator->load_page(&f.host, &f.host);
  const json::Value cancel = {{"type", "cancel"}};
  // Dropped, and not remembered as a terminal message either: the same cancel gets through at the
  // end of the test.
  f.post(cancel);  // before the start script
  f.coordinator->decide_navigation_action({true, true, kOrigin.url, NavigationType::other});
  f.coordinator->did_finish_navigation(f.host.load_id);

  // Only the address matters; it differs from the host's and so stands for another web view.
  int other_view = 0;
  // Each entry spoils one field of a good sender, so each check has to hold by itself and cannot
  // lean on another one failing too.
  std::vector<std::function<void(ScriptSender&)>> wrong = {
      [](ScriptSender& s) { s.handler_name = "otherHandler"; },
      [&](ScriptSender& s) { s.web_view = &other_view; },
      [](ScriptSender& s) { s.main_frame = false; },
      [](ScriptSender& s) { s.frame_url = std::nullopt; },
      [](ScriptSender& s) { s.frame_url = "https://captcha.example.test/x"; },
      [](ScriptSender& s) { s.origin_protocol = "http"; },
      [](ScriptSender& s) { s.origin_host = "evil.example.test"; },
  };
  for (auto& w : wrong) {
    ScriptSender s = f.main_sender();
    w(s);
    f.coordinator->did_receive_script_message(s, cancel);
  }
  EXPECT_TRUE(f.messages.empty());
  // Seven wrong senders later, a good one is still heard: a dropped message leaves the coordinator
  // open.
  f.post(cancel);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(f.messages, (std::vector<CaptchaMessage>{{{"type", "cancel"}}}));
}

TEST(CaptchaCoordinator, MessageBodies) {
  auto parse = [](const char* s) { return json::Value::parse(s); };
  // What is passed on is rebuilt from the known fields: "extra" is gone, and an errorCode of 0.0
  // comes out as the integer 0.
  const CaptchaMessage success = {{"type", "success"}, {"ticket", "t03abc"}, {"randstr", "@x1"}, {"errorCode", 0}};
  // Success needs a non-empty text ticket, a non-empty randstr and a numeric errorCode of zero.
  // False, "0", 1 or a missing errorCode turn it into a callback error, as does the ticket
  // trerror_1001. Cancel loses its other fields, and the page's own error becomes the reason
  // "provider".
  struct Case {
    const char* name;
    json::Value body;
    std::optional<CaptchaMessage> want;  // nullopt: nothing passed on
  } cases[] = {
      {"success", parse(R"({"type":"success","ticket":"t03abc","randstr":"@x1","errorCode":0,"extra":1})"), success},
      {"success 0.0", parse(R"({"type":"success","ticket":"t03abc","randstr":"@x1","errorCode":0.0})"), success},
      {"trerror ticket", parse(R"({"type":"success","ticket":"trerror_1001","randstr":"@x1","errorCode":0})"),
       captcha_error("callback")},
      {"empty ticket", parse(R"({"type":"success","ticket":"","randstr":"@x1","errorCode":0})"),
       captcha_error("callback")},
      {"empty randstr", parse(R"({"type":"success","ticket":"t","randstr":"","errorCode":0})"),
       captcha_error("callback")},
      {"bool errorCode", parse(R"({"type":"success","ticket":"t","randstr":"r","errorCode":false})"),
       captcha_error("callback")},
      {"text errorCode", parse(R"({"type":"success","ticket":"t","randstr":"r","errorCode":"0"})"),
       captcha_error("callback")},
      {"errorCode 1", parse(R"({"type":"success","ticket":"t","randstr":"r","errorCode":1})"),
       captcha_error("callback")},
      {"no errorCode", parse(R"({"type":"success","ticket":"t","randstr":"r"})"), captcha_error("callback")},
      {"number ticket", parse(R"({"type":"success","ticket":5,"randstr":"r","errorCode":0})"),
       captcha_error("callback")},
      {"cancel", parse(R"({"type":"cancel","why":"x"})"), CaptchaMessage{{"type", "cancel"}}},
      {"provider error", parse(R"({"type":"error","detail":"x"})"), captcha_error("provider")},
      {"unknown type", parse(R"({"type":"done"})"), captcha_error("callback")},
      {"no type", parse(R"({"ticket":"t"})"), captcha_error("callback")},
      {"number type", parse(R"({"type":1})"), captcha_error("callback")},
      {"not an object", parse(R"(["success"])"), captcha_error("callback")},
      {"text body", parse(R"("cancel")"), captcha_error("callback")},
  };
  for (const auto& c : cases) {
    // Each row needs its own fixture, because a terminal message silences the coordinator for
    // whatever follows.
    Fixture f;
    f.load_and_finish();
    f.post(c.body);
    ASSERT_EQ(f.messages.size(), c.want ? 1u : 0u) << c.name;
    if (c.want) {
      EXPECT_EQ(f.messages[0], *c.want) << c.name;
      // Checked apart from the equality, so that a floating-point zero is caught even if it
      // compares equal to 0. Rows without an errorCode read as null here.
      EXPECT_TRUE(f.messages[0]["errorCode"].is_null() || f.messages[0]["errorCode"].is_number_integer()) << c.name;
    }
  }
}

TEST(CaptchaCoordinator, ReadyOnceThenOneTerminalMessage) {
  Fixture f;
  f.load_and_finish();
  f.post({{"type", "ready"}});
  // The repeated ready is swallowed; only the first is passed on.
  f.post({{"type", "ready"}});
  EXPECT_EQ(f.messages, (std::vector<CaptchaMessage>{{{"type", "ready"}}}));
  EXPECT_FALSE(f.coordinator->finished()) << "ready is not terminal";
  f.post(json::Value::parse(R"({"type":"success","ticket":"t","randstr":"r","errorCode":0})"));
  // The success above was terminal. This cancel, the second success and the end of the web process
  // must all vanish, which leaves two messages: ready and the first success.
  f.post({{"type", "cancel"}});
  f.post(json::Value::parse(R"({"type":"success","ticket":"t2","randstr":"r","errorCode":0})"));
  f.coordinator->web_content_process_terminated();
  ASSERT_EQ(f.messages.size(), 2u);
  EXPECT_EQ(f.messages[1]["type"], "success");

  // Success without a ready before it is passed on too.
  Fixture g;
  g.load_and_finish();
  g.post(json::Value::parse(R"({"type":"success","ticket":"t","randstr":"r","errorCode":0})"));
  ASSERT_EQ(g.messages.size(), 1u);

  // After tear-down nothing is passed on.
  Fixture h;
  h.load_and_finish();
  h.coordinator->tear_down();
  h.post({{"type", "cancel"}});
  // Tear-down also silences failures reported by direct call, not just messages from the page.
  h.coordinator->fail("navigation");
  EXPECT_TRUE(h.messages.empty());
}

// The latch starts a 25 s timer when the sheet appears. A ready message stops the timer and stays
// inside; the first other message is passed on and closes the latch; disappearing closes it
// without a message.
TEST(CaptchaSheetLatch, RenderTimeoutAndSingleMessage) {
  struct Case {
    const char* name;
    std::function<void(CaptchaSheetLatch&, platform::ManualQueue&)> script;
    std::vector<CaptchaMessage> want;
  } cases[] = {
      {"no ready: timeout at 25 s",
       [](CaptchaSheetLatch&, platform::ManualQueue& q) {
         // 24,999 ms plus 1 ms is exactly 25 s, so a timer set any later would leave this case
         // without its timeout.
         q.advance(24999ms);
         q.advance(1ms);
       },
       {captcha_error("timeout")}},
      {"ready, success 30 s later",
       [](CaptchaSheetLatch& l, platform::ManualQueue& q) {
         // Ready arrives at time zero, so the 30 s that follow run past the limit without a
         // timeout and the success still counts.
         l.receive({{"type", "ready"}});
         q.advance(30s);
         l.receive({{"type", "success"}, {"ticket", "t"}, {"randstr", "r"}, {"errorCode", 0}});
       },
       {{{"type", "success"}, {"ticket", "t"}, {"randstr", "r"}, {"errorCode", 0}}}},
      {"cancel, then timeout and more",
       [](CaptchaSheetLatch& l, platform::ManualQueue& q) {
         // finish delivers the cancel itself. Neither the limit passing at 25 s nor a later
         // receive may add to it.
         l.finish({{"type", "cancel"}});
         q.advance(30s);
         l.receive({{"type", "cancel"}});
       },
       {{{"type", "cancel"}}}},
      {"closed while pending",
       [](CaptchaSheetLatch& l, platform::ManualQueue& q) {
         q.advance(10s);
         // Closed at 10 s; the clock then runs on to 40 s, well past the limit, and still nothing
         // may be reported.
         l.disappeared();
         q.advance(30s);
       },
       {}},
      {"message without a text type is passed on",
       [](CaptchaSheetLatch& l, platform::ManualQueue&) { l.receive({{"type", 3}}); },
       {{{"type", 3}}}},
  };
  for (const auto& c : cases) {
    auto q = platform::ManualQueue::create();
    std::vector<CaptchaMessage> got;
    auto latch = CaptchaSheetLatch::create([&](const CaptchaMessage& m) { got.push_back(m); });
    // Starts the time limit, so each script begins at time zero with the timer already running.
    latch->appeared(*q);
    c.script(*latch, *q);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tvx::ui
