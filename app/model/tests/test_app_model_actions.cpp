/*
 * Exercises the app model's actions, from bootstrap and connecting to stopping, sign-in, consent
 * and the account, by comparing the requests it sends and answering them by hand. Nothing is
 * answered until the test does so, which allows flags like requesting_connection to be checked
 * between a request and its reply. Calls to the tunnel's stored handler and completions play the
 * system's side. Timeouts are reached by advancing the fixture's queue, and the table tests build
 * a new fixture for each case so that no state carries over.
 */
#include <gtest/gtest.h>

#include "model/app_model.h"
#include "support/model_fixture.h"

namespace tvx::app {
namespace {

using testing::a_session;
using testing::failed;
using testing::line_json;
using testing::ModelFixture;
using testing::ok;
using testing::prepared;
using testing::signed_in;
using testing::state_doc;
using testing::with_vpn;
using Ops = std::vector<std::string>;


TEST(AppModelBootstrap, GuardsAndHookUp) {
  ModelFixture f;
  AppModel& m = *f.model;
  // Chosen before there is a snapshot, which sends nothing yet; the bootstrap's reply has to bring
  // the request for lines.
  m.set_section(AppModel::Section::lines);
  m.bootstrap();
  m.bootstrap();
  EXPECT_EQ(f.client->ops(), Ops{"bootstrap"}) << "not while the first is in flight";
  f.client->answer(ok(state_doc()));
  EXPECT_EQ(f.client->ops(), (Ops{"bootstrap", "refresh_lines"})) << "on the lines page without lines";
  EXPECT_EQ(f.tunnel->handlers_set, 1);
  EXPECT_EQ(f.tunnel->refreshes, 1);
  EXPECT_TRUE(f.tunnel->stops.empty()) << "consent given: a running tunnel stays";
  EXPECT_TRUE(f.activator->on_approval);
  // Answers the refresh_lines that the first reply set off, so nothing is in flight and only the
  // existing snapshot can stop the next bootstrap.
  f.client->answer(ok(state_doc()));
  m.bootstrap();
  EXPECT_EQ(f.client->sent.size(), 2u) << "a snapshot exists";

  // The handler forwards system events as status reports.
  f.tunnel->handler(TunnelEvent::status(3, 1'700'000'000'000, 7));
  // Code, number and connected time pass through unchanged. Whole objects are compared, so an
  // extra key would fail as well.
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "apply_system_status"}, {"code", 3}, {"seq", 7},
                                                {"connected_since_ms", 1'700'000'000'000}}));
  f.tunnel->handler(TunnelEvent::status(1, std::nullopt, 8));
  // Without a connected time the key is left out, not sent as null.
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "apply_system_status"}, {"code", 1}, {"seq", 8}}));
  f.tunnel->handler(TunnelEvent::failure("系统隧道没有建立", 9));
  EXPECT_EQ(f.client->sent.back(),
            json::Value({{"op", "report_tunnel_failure"}, {"message", "系统隧道没有建立"}, {"seq", 9}}));
  EXPECT_FALSE(m.busy()) << "tunnel reports are untracked";
}

TEST(AppModelBootstrap, WithoutConsentStopsTheTunnel) {
  ModelFixture f;
  json::Value doc = with_vpn(state_doc(), "connected", "disconnect", true);
  // The tunnel reads as connected while consent is missing, which gives the bootstrap something to
  // stop.
  doc["privacy_agreed"] = false;
  // In the test above this page made the reply ask for lines; here it makes their absence
  // meaningful.
  f.model->set_section(AppModel::Section::lines);
  f.boot(doc);
  EXPECT_EQ(f.tunnel->stops.size(), 1u);
  EXPECT_TRUE(f.model->requesting_disconnect());
  EXPECT_EQ(f.client->ops(), Ops{"bootstrap"}) << "no lines without consent";

  // A failed bootstrap wires nothing.
  ModelFixture g;
  g.model->bootstrap();
  // Null data means the reply holds no state document, just the error.
  g.client->answer(failed("NO_CLIENT", "无法读取", nullptr));
  EXPECT_EQ(g.tunnel->handlers_set, 0);
  EXPECT_EQ(g.model->banner(), "无法读取");
}

// A connect has two halves, the core's reply with a provider configuration and then the system's
// start, and requesting_connection has to span both.
TEST(AppModelConnect, ProviderStartsTheSystemTunnel) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot(signed_in());
  m.connect(std::string("jp-1"));
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "connect"}, {"key", "jp-1"}}));
  EXPECT_TRUE(m.requesting_connection());
  f.client->answer(ok(prepared()));
  ASSERT_EQ(f.tunnel->starts.size(), 1u);
  EXPECT_EQ(f.tunnel->starts[0].provider, prepared()["vpn"]["provider"]);
  EXPECT_TRUE(m.requesting_connection()) << "held while the system start runs";
  EXPECT_TRUE(m.activating_system_tunnel());

  // The login provider asks the client.
  std::optional<json::Value> login;
  // The test plays the tunnel and calls the provider it was given. The model passes uid and
  // handler on to the client, where they wait in logins.
  f.tunnel->starts[0].login_provider(1001, [&](std::optional<json::Value> l) { login = std::move(l); });
  ASSERT_EQ(f.client->logins.size(), 1u);
  EXPECT_EQ(f.client->logins[0].first, 1001u);
  f.client->logins[0].second(json::Value({{"loginUid", "1001"}}));
  EXPECT_EQ(login, json::Value({{"loginUid", "1001"}}));

  // The start's report, once answered, ends the connect.
  f.tunnel->starts[0].completion(TunnelEvent::status(2, std::nullopt, 1));
  EXPECT_EQ(f.client->sent.back()["op"], "apply_system_status");
  EXPECT_TRUE(m.requesting_connection());
  f.client->answer(ok(with_vpn(signed_in(), "connecting", "wait")));
  EXPECT_FALSE(m.requesting_connection());
  EXPECT_FALSE(m.activating_system_tunnel());
}

TEST(AppModelConnect, ASupersededStartLeavesTheNewerStartsFlags) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot(signed_in());
  m.connect();
  f.client->answer(ok(prepared()));
  // Accepted although the first system start has not ended, so two starts now overlap and the
  // flags belong to the second.
  m.connect();
  f.client->answer(ok(prepared()));
  ASSERT_EQ(f.tunnel->starts.size(), 2u);

  // The first start ends as cancelled after the second began.
  f.tunnel->starts[0].completion(TunnelEvent::failure("已取消启动加速。", 1));
  EXPECT_EQ(f.client->sent.back()["op"], "report_tunnel_failure");
  // Answers the first start's report with a document that says "failed"; the flags must not follow
  // it.
  f.client->answer(ok(with_vpn(signed_in(), "failed", "connect")));
  EXPECT_TRUE(m.requesting_connection()) << "the newer start is still under way";
  EXPECT_TRUE(m.activating_system_tunnel());

  f.tunnel->starts[1].completion(TunnelEvent::status(2, std::nullopt, 2));
  f.client->answer(ok(with_vpn(signed_in(), "connecting", "wait")));
  EXPECT_FALSE(m.requesting_connection());
  EXPECT_FALSE(m.activating_system_tunnel());
}

TEST(AppModelConnect, RepliesThatStartNothing) {
  struct Case {
    const char* name;
    json::Value before;
    json::Value reply;
  };
  // Each document below spoils one thing the system start needs: no provider at all, a text in
  // place of the object, or the notice no longer agreed.
  json::Value no_provider = with_vpn(signed_in(), "needs_config", "configure");
  json::Value provider_not_object = prepared();
  provider_not_object["vpn"]["provider"] = "x";
  json::Value notice_gone = prepared();
  notice_gone["agreed"] = false;
  const std::vector<Case> cases = {
      {"no provider", signed_in(), ok(no_provider)},
      {"provider not an object", signed_in(), ok(provider_not_object)},
      {"notice withdrawn meanwhile", signed_in(), ok(notice_gone)},
      {"failure", signed_in(), failed("EXPIRED", "会员已到期。", signed_in())},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.boot(c.before);
    f.model->connect();
    // Sending the request raises the flag before the outcome is known, so every case also shows it
    // being lowered again.
    EXPECT_TRUE(f.model->requesting_connection()) << c.name;
    f.client->answer(c.reply);
    EXPECT_TRUE(f.tunnel->starts.empty()) << c.name;
    EXPECT_FALSE(f.model->requesting_connection()) << c.name;
    EXPECT_FALSE(f.model->activating_system_tunnel()) << c.name;
  }
}

TEST(AppModelConnect, Guards) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  // Each guard is raised alone and lowered before the next one, so a connect let through by any of
  // them would add an entry to the list checked below.
  m.set_show_notice(true);
  m.connect();
  m.set_show_notice(false);
  m.set_show_login(true);
  m.connect();
  m.set_show_login(false);
  m.set_withdrawing_privacy_consent(true);
  m.connect();
  EXPECT_EQ(f.client->ops(), Ops{"bootstrap"});
  m.set_withdrawing_privacy_consent(false);
  // The same call with every guard down goes out, which shows that the guards were what held the
  // others back.
  m.connect();
  EXPECT_FALSE(m.requesting_connection()) << "no session: the core will ask for one";
  EXPECT_EQ(f.client->ops(), (Ops{"bootstrap", "connect"}));
}

TEST(AppModelConnect, SignInAfterNeedSessionConnects) {
  for (const char* how : {"sms", "anonymous"}) {
    ModelFixture f;
    AppModel& m = *f.model;
    f.boot();
    m.connect();
    f.client->answer(failed("NEED_SESSION", "请先匿名登录", state_doc()));
    ASSERT_TRUE(m.show_login()) << how;
    // Remembers the connect that was refused for want of a session; the sign-in below picks it up.
    ASSERT_TRUE(m.start_after_sign_in());
    // Filled in for both ways of signing in, so the clearing of the form is checked for the
    // anonymous one too.
    m.set_phone_number("13800138000");
    m.set_sms_code("123456");
    // Wrapped in std::string because == on two char pointers compares addresses.
    if (std::string(how) == "sms") {
      m.sign_in_with_sms();
      EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "login_sms"}, {"country_code", 86},
                                                    {"mobile", "13800138000"}, {"sms_code", "123456"}}));
    } else {
      m.sign_in_anonymously();
      EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "anonymous_sign_in"}}));
    }
    f.client->answer(ok(signed_in()));
    EXPECT_FALSE(m.show_login()) << how;
    EXPECT_FALSE(m.start_after_sign_in());
    EXPECT_EQ(m.phone_number(), "");
    EXPECT_EQ(m.sms_code(), "");
    // The test does not call connect a second time; the sign-in's reply sends it.
    EXPECT_EQ(f.client->ops().back(), "connect") << how;
    EXPECT_TRUE(m.requesting_connection());
  }
}

TEST(AppModelConnect, SignInWithoutPendingStartOnlyClosesTheSheet) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  m.set_show_login(true);
  // An old error, put there to show that the next failure replaces it.
  m.set_login_error(std::string("旧"));
  m.sign_in_anonymously();
  f.client->answer(failed("PROTO", "匿名响应没有用户", state_doc()));
  // For PROTO the core's own wording is replaced by a general text, while the RPC_-1 failure
  // further down shows its message as it came.
  EXPECT_EQ(m.login_error(), "暂时无法完成请求，请稍后重试。") << "errors go to the open sheet";
  EXPECT_TRUE(m.show_login());
  m.sign_in_anonymously();
  f.client->answer(ok(signed_in()));
  EXPECT_FALSE(m.show_login());
  // No connect follows, because this sheet was opened directly and not by a refused start.
  EXPECT_EQ(f.client->ops(), (Ops{"bootstrap", "anonymous_sign_in", "anonymous_sign_in"}));
  m.sign_in_anonymously();
  EXPECT_EQ(f.client->sent.size(), 3u) << "already signed in";

  // From outside the sheet errors go to the banner.
  ModelFixture g;
  // The sheet is never opened in this fixture, which is what sends the error to the banner.
  g.boot();
  g.model->sign_in_anonymously();
  g.client->answer(failed("RPC_-1", "网络错误", state_doc()));
  EXPECT_EQ(g.model->banner(), "网络错误");
  EXPECT_EQ(g.model->login_error(), std::nullopt);
}

TEST(AppModelPrimaryAction, ByAction) {
  struct Case {
    const char* status;
    const char* action;
    bool connected;
    std::vector<std::string> ops;
    std::size_t stops;
  };
  // The two "disconnect" rows differ only in the connected flag: true stops the system tunnel and
  // sends nothing, false sends "disconnect" to the core and leaves the tunnel alone. An unknown
  // action does nothing.
  const std::vector<Case> cases = {
      {"disconnected", "connect", false, {"connect"}, 0},
      {"failed", "recover", false, {"connect"}, 0},
      {"needs_config", "configure", false, {"connect"}, 0},
      {"not_activated", "dismiss", false, {"disconnect"}, 0},
      {"connected", "disconnect", true, {}, 1},
      {"connected", "disconnect", false, {"disconnect"}, 0},
      {"connecting", "wait", false, {}, 0},
      {"disconnected", "other", false, {}, 0},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.boot(with_vpn(signed_in(), c.status, c.action, c.connected));
    // Drops the bootstrap's request, so that ops() lists just what the action sent.
    f.client->sent.clear();
    f.model->perform_primary_action();
    EXPECT_EQ(f.client->ops(), c.ops) << c.status << "/" << c.action;
    EXPECT_EQ(f.tunnel->stops.size(), c.stops) << c.status << "/" << c.action;
  }
  ModelFixture busy;
  busy.boot(signed_in());
  // Left unanswered, which keeps the model busy; the connect this state would otherwise send must
  // not appear.
  busy.model->refresh_status();
  busy.model->perform_primary_action();
  EXPECT_EQ(busy.client->ops(), (Ops{"bootstrap", "refresh_status"}));
}

TEST(AppModelStop, WatchdogEndsOnAStopEndingReport) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot(with_vpn(signed_in(), "connecting", "wait"));
  m.cancel_connecting();
  m.cancel_connecting();
  EXPECT_EQ(f.tunnel->stops.size(), 1u) << "one stop at a time";
  EXPECT_TRUE(m.requesting_disconnect());
  EXPECT_TRUE(m.disconnect_watchdog_running());

  // Three seconds are short of the eight-second limit, so the flags can change here only through
  // the reports.
  f.main->advance(std::chrono::seconds(3));
  f.tunnel->handler(TunnelEvent::status(3, std::nullopt, 2));
  f.client->answer(ok(with_vpn(signed_in(), "connected", "disconnect", true)));
  EXPECT_TRUE(m.requesting_disconnect()) << "connected does not end a stop";

  // Code 1 is disconnected, one of the reports that end a stop. The flags are checked after the
  // core has answered it.
  f.tunnel->handler(TunnelEvent::status(1, std::nullopt, 3));
  f.client->answer(ok(signed_in()));
  EXPECT_FALSE(m.requesting_disconnect());
  EXPECT_FALSE(m.disconnect_watchdog_running());
  // Thirteen seconds in total, well past the limit had the watchdog still been running.
  f.main->advance(std::chrono::seconds(10));
  EXPECT_EQ(m.banner(), std::nullopt) << "the cancelled watchdog stays quiet";
  // The one refresh comes from the bootstrap; a watchdog running out would have added a second.
  EXPECT_EQ(f.tunnel->refreshes, 1);
}

TEST(AppModelStop, WatchdogEndsOnlyOnTheStopEndingStatuses) {
  struct Case {
    const char* name;
    TunnelEvent event;
    const char* status_after;  // the core's status in its reply
    // Whether the report ends the stop. The flag and the watchdog are expected to go together, so
    // both are checked against this one value.
    bool ends;
  };
  const Case cases[] = {
      {"disconnecting", TunnelEvent::status(5, std::nullopt, 2), "disconnecting", true},
      {"disconnected", TunnelEvent::status(1, std::nullopt, 2), "disconnected", true},
      {"invalid", TunnelEvent::status(0, std::nullopt, 2), "invalid", true},
      {"failed", TunnelEvent::failure("当前线路连接中断。请重试或更换线路。", 2), "failed", true},
      {"connected", TunnelEvent::status(3, 1766131200000, 2), "connected", false},
      {"connecting", TunnelEvent::status(2, std::nullopt, 2), "connecting", false},
      {"reasserting", TunnelEvent::status(4, std::nullopt, 2), "reasserting", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    AppModel& m = *f.model;
    f.boot(with_vpn(signed_in(), "connected", "disconnect", true));
    m.disconnect();
    ASSERT_TRUE(m.disconnect_watchdog_running());
    f.tunnel->handler(c.event);
    // The action is "wait" in all rows, so it cannot be what tells them apart; the connected flag
    // is worked out from the status.
    f.client->answer(ok(with_vpn(signed_in(), c.status_after, "wait", std::string(c.status_after) == "connected")));
    EXPECT_EQ(m.requesting_disconnect(), !c.ends);
    EXPECT_EQ(m.disconnect_watchdog_running(), !c.ends);
    // One second past the limit, so a watchdog still running has had its time.
    f.main->advance(std::chrono::seconds(9));
    EXPECT_EQ(m.banner().has_value(), !c.ends) << "only a watchdog left running speaks";
  }
}

TEST(AppModelStop, UnconfirmedStopTimesOutAfterEightSeconds) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot(with_vpn(signed_in(), "connected", "disconnect", true));
  m.disconnect();
  EXPECT_EQ(f.client->ops(), Ops{"bootstrap"}) << "a live tunnel is stopped, not reset";
  // 7999 ms and then 1 ms make exactly 8000, which pins the limit to the millisecond from both
  // sides.
  f.main->advance(std::chrono::milliseconds(7999));
  EXPECT_TRUE(m.requesting_disconnect());
  EXPECT_EQ(m.banner(), std::nullopt);
  f.main->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(m.requesting_disconnect());
  EXPECT_EQ(m.banner(), "系统尚未确认断开，请检查 VPN 状态后重试。");
  // One refresh from the bootstrap and one from the timeout.
  EXPECT_EQ(f.tunnel->refreshes, 2) << "asks for the true status again";

  // Stopping can start again once the watchdog is over.
  m.stop_system_tunnel();
  // The first stop was dropped when it timed out, so this one is not held back as a repeat.
  EXPECT_EQ(f.tunnel->stops.size(), 2u);
}

TEST(AppModelStop, FailedStopShowsTheControllersMessage) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot(with_vpn(signed_in(), "reasserting", "wait"));
  m.stop_system_tunnel();
  ASSERT_EQ(f.tunnel->stops.size(), 1u);
  // Plays a controller that could not read its profiles, the case in which it calls a stop's
  // completion.
  f.tunnel->stops[0]("无法读取 VPN 配置");
  EXPECT_FALSE(m.requesting_disconnect());
  EXPECT_EQ(m.banner(), "无法读取 VPN 配置");
  // Past the watchdog's limit: its own text would have replaced this banner if the failure had not
  // ended it.
  f.main->advance(std::chrono::seconds(9));
  EXPECT_EQ(m.banner(), "无法读取 VPN 配置");

  // A stop while nothing runs asks the system without a watchdog.
  ModelFixture g;
  g.boot(signed_in());
  // The document says disconnected, so there is nothing whose end could be waited for, yet the
  // system is still asked.
  g.model->stop_system_tunnel();
  EXPECT_EQ(g.tunnel->stops.size(), 1u);
  EXPECT_FALSE(g.model->requesting_disconnect());
  EXPECT_FALSE(g.model->disconnect_watchdog_running());
}

TEST(AppModelLines, SelectGuardsAndRefresh) {
  json::Value doc = signed_in();
  doc["lines"] = json::Value::array({line_json("hk-1", "香港", "HK"), line_json("us-1", "美西", "US")});
  // hk-1 is the selected line, so choosing us-1 is the one real change the cases can ask for.
  doc["selected_line"] = line_json("hk-1", "香港", "HK");
  struct Case {
    const char* name;
    json::Value doc;
    const char* key;
    bool sends;
  };
  // The prepared and waiting cases have connected false and are refused all the same, so the guard
  // cannot rest on that flag alone.
  const std::vector<Case> cases = {
      {"another line", doc, "us-1", true},
      {"the selected line", doc, "hk-1", false},
      {"while connected", with_vpn(doc, "connected", "disconnect", true), "us-1", false},
      {"while prepared", with_vpn(doc, "not_activated", "dismiss"), "us-1", false},
      {"while waiting", with_vpn(doc, "connecting", "wait"), "us-1", false},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.boot(c.doc);
    f.model->select_line(c.key);
    // Two requests are the bootstrap and select_line; one is the bootstrap alone.
    EXPECT_EQ(f.client->sent.size(), c.sends ? 2u : 1u) << c.name;
    if (c.sends) {
      EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "select_line"}, {"key", c.key}}));
    }
  }

  ModelFixture f;
  f.boot(doc);
  f.model->refresh_lines();
  // Dropped, because the first refresh has not been answered yet.
  f.model->refresh_lines();
  EXPECT_EQ(f.client->ops(), (Ops{"bootstrap", "refresh_lines"}));
  f.client->answer(failed("CONFIG", "线路文档没有线路", doc));
  EXPECT_FALSE(f.model->loading_lines());
  // The core's wording for CONFIG is replaced by a general text.
  EXPECT_EQ(f.model->banner(), "暂时无法加载线路，请稍后重试。");
}

TEST(AppModelSms, CaptchaThenCode) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  m.set_show_login(true);
  m.set_phone_number("13800138000");
  m.request_sms();
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "request_sms"}, {"country_code", 86}, {"mobile", "13800138000"}}));
  f.client->answer({{"ok", false},
                    {"error", {{"code", "NEED_CAPTCHA"}, {"message", "请完成安全验证后再发送验证码"},
                               {"challenge_id", "ch-1"}, {"app_id", "190012345"}}},
                    {"data", state_doc()}});
  // ASSERT ends the test here if there is no challenge; the next line would otherwise dereference
  // an empty optional.
  ASSERT_TRUE(m.captcha_challenge());
  // A copy, because the model gives up its challenge when a page message is handled, and the
  // checks go on using it.
  const AppModel::CaptchaChallenge challenge = *m.captcha_challenge();
  m.request_sms();
  EXPECT_EQ(f.client->sent.size(), 2u) << "not while a captcha is open";

  // "ready" and stale pages send nothing.
  m.handle_captcha_message({{"type", "ready"}}, challenge);
  // A success in every respect but its challenge, so the mismatch alone has to make the model
  // ignore it.
  m.handle_captcha_message({{"type", "success"}}, AppModel::CaptchaChallenge{"old", "1", 86, "13800138000"});
  EXPECT_EQ(f.client->sent.size(), 2u);

  const json::Value message = {{"type", "success"}, {"ticket", "t"}, {"randstr", "r"}, {"errorCode", 0}};
  m.handle_captcha_message(message, challenge);
  EXPECT_EQ(m.captcha_challenge(), std::nullopt) << "the sheet closes";
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "captcha_callback"}, {"country_code", 86},
                                                {"mobile", "13800138000"}, {"challenge_id", "ch-1"},
                                                {"message", message}}));
  json::Value accepted = state_doc();
  // This flag is what makes the model ask for the code again, now with the challenge's id.
  accepted["captcha_accepted"] = true;
  f.client->answer(ok(accepted));
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "request_sms"}, {"country_code", 86},
                                                {"mobile", "13800138000"}, {"challenge_id", "ch-1"}}));
  // An earlier entry, there to show that a newly sent code empties the field.
  m.set_sms_code("99");
  json::Value sent = state_doc();
  sent["sms"] = {{"delay", 90}};
  f.client->answer(ok(sent));
  EXPECT_EQ(m.sms_hint(), "验证码已发送");
  EXPECT_EQ(m.sms_code(), "");
  EXPECT_EQ(m.sms_retry_date(), f.now() + std::chrono::seconds(90));
  EXPECT_EQ(m.now(), f.now()) << "the model reads the injected clock";

  // No second code before the retry date.
  m.request_sms();
  // Both calls, at 0 and at 89 seconds, are refused. The count stays at four: the bootstrap,
  // request_sms, captcha_callback and the second request_sms.
  f.main->advance(std::chrono::seconds(89));
  m.request_sms();
  EXPECT_EQ(f.client->sent.size(), 4u);
  // Exactly 90 seconds, so the retry date itself already counts as allowed.
  f.main->advance(std::chrono::seconds(1));
  m.request_sms();
  EXPECT_EQ(f.client->sent.size(), 5u) << "at the retry date it may ask again";
}

TEST(AppModelSms, CodeSentStep) {
  struct Case {
    const char* name;
    json::Value sms;  // null: no "sms" object
    // Expected wait after the reply; nullopt means the reply is not taken as a sent code.
    std::optional<int> retry_seconds;
    bool edit_phone = false;
  };
  // Sixty seconds is the least wait: 30 becomes 60 while 61 stays 61. A missing delay or one given
  // as text also falls back to 60, but without an "sms" object no wait begins.
  const std::vector<Case> cases = {
      {"delay 30 is 60", {{"delay", 30}}, 60},
      {"delay 61", {{"delay", 61}}, 61},
      {"delay 90", {{"delay", 90}}, 90},
      {"no delay", json::Value::object(), 60},
      {"delay as text", {{"delay", "90"}}, 60},
      {"no sms object", nullptr, std::nullopt},
      {"phone edited in flight", {{"delay", 90}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    AppModel& m = *f.model;
    f.boot();
    m.set_phone_number("13800138000");
    const AppModel::CaptchaChallenge challenge{"ch-1", "190", 86, "13800138000"};
    // Enters at the step after the captcha, so the requests are just the bootstrap and this one.
    m.request_sms_after_captcha(challenge);
    ASSERT_EQ(f.client->sent.size(), 2u) << c.name;
    m.set_sms_code("12");
    // Changed while the request is in flight, so the reply belongs to a number the form no longer
    // shows.
    if (c.edit_phone) m.set_phone_number("13900139000");
    json::Value doc = state_doc();
    if (!c.sms.is_null()) doc["sms"] = c.sms;
    f.client->answer(ok(doc));
    if (c.retry_seconds) {
      EXPECT_EQ(m.sms_retry_date(), f.now() + std::chrono::seconds(*c.retry_seconds)) << c.name;
      EXPECT_EQ(m.sms_hint(), "验证码已发送") << c.name;
      EXPECT_EQ(m.sms_code(), "") << c.name;
    } else {
      EXPECT_EQ(m.sms_retry_date(), std::nullopt) << c.name;
      EXPECT_EQ(m.sms_hint(), "") << c.name;
      // A reply without "sms" leaves the typed "12" alone. In the edited case the field ends up
      // empty although no hint or retry date is set.
      EXPECT_EQ(m.sms_code(), c.edit_phone ? "" : "12") << c.name;
    }
  }

  // The form must still match the challenge before the code is asked for.
  ModelFixture f;
  f.boot();
  f.model->set_phone_number("13800138000");
  // Differs from the form in the country code alone, and the next call in the last digit alone, so
  // each field is shown to matter by itself.
  f.model->request_sms_after_captcha({"ch-1", "190", 852, "13800138000"});
  f.model->request_sms_after_captcha({"ch-1", "190", 86, "13800138001"});
  EXPECT_EQ(f.client->sent.size(), 1u);
}

TEST(AppModelSms, RefusedCaptchaEndsTheAttempt) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  m.set_phone_number("13800138000");
  // Set directly, without a request_sms, so the later counts contain no request for a code.
  m.set_captcha_challenge(AppModel::CaptchaChallenge{"ch-1", "190", 86, "13800138000"});
  m.handle_captcha_message({{"type", "cancel"}}, *m.captcha_challenge());
  f.client->answer(failed("CAPTCHA_CANCELLED", "已取消安全验证", state_doc()));
  EXPECT_EQ(m.login_error(), "已取消安全验证");
  // The bootstrap and the callback: a cancelled page is reported to the core as well.
  EXPECT_EQ(f.client->sent.size(), 2u) << "no code is asked for";

  m.set_captcha_challenge(AppModel::CaptchaChallenge{"ch-2", "190", 86, "13800138000"});
  m.handle_captcha_message({{"type", "success"}}, *m.captcha_challenge());
  // The reply succeeds but has no captcha_accepted, so the callback stays the last request.
  f.client->answer(ok(state_doc()));
  EXPECT_EQ(f.client->sent.size(), 3u) << "success without the accepted flag does nothing more";
}

TEST(AppModelConsent, WithdrawWhileConnected) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot(with_vpn(signed_in(), "connected", "disconnect", true));
  // These flags are set by hand so that the withdrawal has a pending start and an open sheet to
  // clear.
  m.set_start_after_sign_in(true);
  m.set_start_after_notice_dismissal(true);
  m.set_show_login(true);
  m.withdraw_privacy_consent();
  // Checked before any answer: the model withdraws at once and does not wait for the core.
  EXPECT_FALSE(m.privacy_agreed());
  EXPECT_FALSE(m.show_login());
  EXPECT_FALSE(m.start_after_sign_in());
  EXPECT_FALSE(m.start_after_notice_dismissal());
  EXPECT_EQ(f.tunnel->stops.size(), 1u);
  EXPECT_TRUE(m.requesting_disconnect());
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "agree_privacy"}, {"agreed", false}}));
  // The failure's document still says privacy_agreed true, as state_doc does, and must not bring
  // the consent back.
  f.client->answer(failed("IO", "写入失败", with_vpn(signed_in(), "connected", "disconnect", true)));
  EXPECT_FALSE(m.privacy_agreed()) << "stays withdrawn even when the request failed";

  m.agree_privacy();
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "agree_privacy"}, {"agreed", true}}));
  f.client->answer(ok(signed_in()));
  EXPECT_TRUE(m.privacy_agreed());
}

TEST(AppModelConsent, AgreeingLoadsLinesOnTheLinesPage) {
  ModelFixture f;
  AppModel& m = *f.model;
  json::Value doc = state_doc();
  doc["privacy_agreed"] = false;
  f.boot(doc);
  m.set_section(AppModel::Section::lines);
  ASSERT_EQ(f.client->ops(), (Ops{"bootstrap", "refresh_lines"})) << "the page itself asks (the core refuses)";
  // Ends the first load. While it was unanswered, a further refresh_lines would have been dropped
  // as a repeat.
  f.client->answer(failed("NEED_PRIVACY_CONSENT", "请先阅读并同意服务条款和隐私政策。", doc));
  m.agree_privacy();
  f.client->answer(ok(state_doc()));
  // agree_privacy went out after the first refresh_lines, so finding refresh_lines last means that
  // it was sent anew.
  EXPECT_EQ(f.client->ops().back(), "refresh_lines");
}

TEST(AppModelConsent, NoticeAgreedArmsTheStartAfterDismissal) {
  ModelFixture f;
  AppModel& m = *f.model;
  json::Value doc = signed_in();
  // "agreed" stands for the notice and is separate from "privacy_agreed", which stays true here.
  doc["agreed"] = false;
  f.boot(doc);
  m.agree_notice();
  EXPECT_EQ(f.client->sent.size(), 1u) << "only from the open sheet";
  m.connect();
  f.client->answer(failed("NEED_NOTICE", "开启加速前需要确认使用须知", doc));
  ASSERT_TRUE(m.show_notice());
  m.agree_notice();
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "agree_notice"}, {"agreed", true}}));
  f.client->answer(ok(signed_in()));
  EXPECT_FALSE(m.show_notice());
  // The check is on the armed flag, not on a connect request.
  EXPECT_TRUE(m.start_after_notice_dismissal());
}

TEST(AppModelAccount, SignOutAndDeleteStopTheTunnel) {
  // The loop value both picks the call to make and is the request name expected from it.
  for (const char* op : {"logout_local", "delete_account"}) {
    ModelFixture f;
    AppModel& m = *f.model;
    f.boot(with_vpn(signed_in(), "connected", "disconnect", true));
    if (std::string(op) == "logout_local") {
      m.log_out();
    } else {
      m.delete_account();
    }
    EXPECT_EQ(f.client->ops().back(), op);
    // The reply has no session any more but still shows the tunnel as connected, so the model has
    // to stop it.
    f.client->answer(ok(with_vpn(state_doc(), "connected", "disconnect", true)));
    EXPECT_EQ(f.tunnel->stops.size(), 1u) << op;
    EXPECT_TRUE(m.requesting_disconnect()) << op;
  }
  ModelFixture f;
  // state_doc has no session, so none of the three calls below may send anything.
  f.boot(state_doc());
  f.model->log_out();
  f.model->delete_account();
  f.model->refresh_status();
  EXPECT_EQ(f.client->ops(), Ops{"bootstrap"}) << "nobody signed in";
}

TEST(AppModelApproval, ResumesTheConnection) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot(signed_in());
  ASSERT_TRUE(f.activator->on_approval);
  f.activator->on_approval();
  EXPECT_EQ(f.client->ops().back(), "connect");
  // This reply has no provider configuration, so the connect ends here without a system start.
  f.client->answer(ok(signed_in()));

  // Sets the state without a request, so the count of two stays comparable in the checks that
  // follow.
  f.model->set_snapshot(with_vpn(signed_in(), "connected", "disconnect", true));
  f.activator->on_approval();
  EXPECT_EQ(f.client->sent.size(), 2u) << "already connected";
  m.set_snapshot(state_doc());
  f.activator->on_approval();
  EXPECT_EQ(f.client->sent.size(), 2u) << "nobody signed in";

  // Copied so that it can be called after the model is gone, which shows that the callback neither
  // keeps the model alive nor relies on it.
  auto approval = f.activator->on_approval;
  f.model.reset();
  approval();
  EXPECT_EQ(f.client->sent.size(), 2u) << "a gone model does nothing";
}

}  // namespace
}  // namespace tvx::app
