/*
 * Feeds replies to requests sent through the app model and checks what each one changes. A reply's
 * state document is applied first, then an error is turned into a banner, a login error, a sheet
 * or a change of section, or the success callback runs, and the finish callback follows. Two
 * switches on a request steer this: whether it is tracked, which makes the model busy and lets
 * errors show, and whether its errors go to the login sheet or the banner. The last tests cover
 * replies without state, a destroyed model and payment requests, which go around this handling.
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
using testing::state_doc;

// The model counts tracked requests instead of keeping a simple flag, so one reply cannot end the
// busy state while another request is open. Of the three requests here the count is two, since the
// status report is untracked.
TEST(AppModelReplies, BusyUntilTheLastTrackedReply) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  m.send_request({{"op", "refresh_status"}}, true, false);
  m.send_request({{"op", "select_line"}, {"key", "a"}}, true, false);
  m.send_request({{"op", "apply_system_status"}, {"code", 1}, {"seq", 1}}, false, false);
  EXPECT_EQ(m.pending_requests(), 2);
  EXPECT_TRUE(m.busy());
  f.client->answer(failed("NEED_SESSION", "请先登录", state_doc()));
  EXPECT_TRUE(m.busy()) << "a failed first reply leaves the second in flight";
  // Replies reach the requests in the order they were sent, so this one answers the second tracked
  // request. The untracked report is still open, yet the model is no longer busy.
  f.client->answer(ok(state_doc()));
  EXPECT_FALSE(m.busy());
  f.client->answer(ok(state_doc()));
  EXPECT_EQ(m.pending_requests(), 0);
}

// A new tracked request wipes the old error in the place where its own error would appear and
// leaves the other place alone. Nothing is answered here, so the clearing happens on sending.
TEST(AppModelReplies, TrackedRequestClearsItsErrorTarget) {
  ModelFixture f;
  AppModel& m = *f.model;
  m.set_banner(std::string("旧"));
  m.set_login_error(std::string("旧"));
  m.send_request({{"op", "request_sms"}}, true, true);
  EXPECT_EQ(m.login_error(), std::nullopt);
  EXPECT_EQ(m.banner(), "旧");
  m.send_request({{"op", "snapshot"}}, false, false);
  EXPECT_EQ(m.banner(), "旧") << "untracked requests leave the banner";
  m.send_request({{"op", "snapshot"}}, true, false);
  EXPECT_EQ(m.banner(), std::nullopt);
}

// A reply replaces the snapshot and runs the success callback if its data is an object with a vpn
// key. Anything else leaves the state as it was, without showing an error.
TEST(AppModelReplies, OnlyStateDocumentsReplaceTheSnapshot) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  const json::Value before = m.snapshot();
  int successes = 0, finishes = 0;
  // An object without vpn, an array and a reply with no data at all.
  for (const json::Value& reply : {ok({{"alipay_plans", json::Value::object()}}), ok(json::Value::array()),
                                   json::Value({{"ok", true}})}) {
    m.send_request({{"op", "snapshot"}}, true, false, [&](const json::Value&) { ++successes; }, [&] { ++finishes; });
    f.client->answer(reply);
  }
  EXPECT_EQ(m.snapshot(), before);
  EXPECT_EQ(successes, 0);
  EXPECT_EQ(finishes, 3) << "onFinish runs after every reply";
  EXPECT_EQ(m.banner(), std::nullopt);

  // "vpn" with any value makes a state document.
  json::Value odd = state_doc();
  odd["vpn"] = nullptr;
  // The success callback receives the data of the reply, compared here with the whole document.
  m.send_request({{"op", "snapshot"}}, true, false, [&](const json::Value& data) {
    ++successes;
    EXPECT_EQ(data, odd);
  });
  f.client->answer(ok(odd));
  EXPECT_EQ(m.snapshot(), odd);
  EXPECT_EQ(successes, 1);
}

// The filtered list is worked out again when the lines change, not on every snapshot, which spares
// the filtering on replies that touch other fields.
TEST(AppModelReplies, UnchangedLinesKeepTheFilteredList) {
  ModelFixture f;
  AppModel& m = *f.model;
  json::Value doc = state_doc();
  doc["lines"] = json::Value::array({line_json("hk-1", "香港", "HK"), line_json("us-1", "美西", "US")});
  f.boot(doc);
  m.set_query("hk");
  ASSERT_EQ(m.filtered_lines().size(), 1u);
  // A filtered list set by hand survives a reply with the same lines.
  m.set_filtered_lines({});
  // Another field changes, so the snapshot is really replaced while the lines stay equal.
  doc["agreed"] = false;
  m.send_request({{"op", "snapshot"}}, true, false);
  f.client->answer(ok(doc));
  EXPECT_TRUE(m.filtered_lines().empty());
  EXPECT_EQ(m.snapshot()["agreed"], false);

  // Now the lines differ, the query hk is applied again and finds two of three: hk-1 and hk-2, in
  // document order.
  doc["lines"].push_back(line_json("hk-2", "沙田", "HK"));
  m.send_request({{"op", "refresh_lines"}}, true, false);
  f.client->answer(ok(doc));
  EXPECT_EQ(m.lines().size(), 3u);
  ASSERT_EQ(m.filtered_lines().size(), 2u);
  EXPECT_EQ(m.filtered_lines()[1].id, "hk-2");
}

// One row per error mapping: the request, the reply's error and what shows.
TEST(AppModelReplies, ErrorMapping) {
  struct Case {
    const char* name;
    json::Value request;
    bool errors_to_login;
    json::Value doc;  // the state before and in the failed reply
    json::Value error;
    // What each place shows afterwards; an empty optional means that nothing is shown there.
    std::optional<std::string> banner, login_error;
    bool show_notice = false, show_login = false, start_after_sign_in = false;
    AppModel::Section section = AppModel::Section::home;
  };
  json::Value no_privacy = state_doc();
  no_privacy["privacy_agreed"] = false;
  json::Value no_notice = state_doc();
  no_notice["agreed"] = false;
  auto err = [](const char* code, const char* message) { return json::Value({{"code", code}, {"message", message}}); };
  const json::Value connect = {{"op", "connect"}};

  // The same code can lead to different results. A missing notice opens its sheet only if privacy
  // is agreed to, and a missing session opens the login sheet only for connect with the notice
  // agreed to; otherwise the message goes to the banner. An expired or missing membership switches
  // to the membership section and uses the banner even when errors are aimed at the login sheet.
  // NEEDS_CONFIG is reworded for connect and CONFIG for refresh_lines, while PROTO and IO get the
  // general text.
  const std::vector<Case> cases = {
      {"unknown line", {{"op", "select_line"}, {"key", "x"}}, false, state_doc(), err("UNKNOWN_LINE", "没有这条线路"),
       "没有这条线路", std::nullopt},
      {"notice needed", connect, false, no_notice, err("NEED_NOTICE", "开启加速前需要确认使用须知"), std::nullopt,
       std::nullopt, true},
      {"notice needed without privacy", connect, false, no_privacy, err("NEED_NOTICE", "开启加速前需要确认使用须知"),
       "开启加速前需要确认使用须知", std::nullopt},
      {"session for connect", connect, false, state_doc(), err("NEED_SESSION", "请先匿名登录"), std::nullopt,
       std::nullopt, false, true, true},
      {"session for connect, no notice", connect, false, no_notice, err("NEED_SESSION", "请先匿名登录"),
       "请先匿名登录", std::nullopt},
      {"session for status", {{"op", "refresh_status"}}, false, state_doc(), err("NEED_SESSION", "请先登录"),
       "请先登录", std::nullopt},
      {"expired", {{"op", "refresh_status"}}, false, state_doc(), err("EXPIRED", "会员已到期。"), "会员已到期。",
       std::nullopt, false, false, false, AppModel::Section::membership},
      {"membership, to login error target", {{"op", "login_sms"}}, true, state_doc(),
       err("NEED_MEMBERSHIP", "开通会员后即可使用加速。"), "开通会员后即可使用加速。", std::nullopt, false, false,
       false, AppModel::Section::membership},
      {"needs config", connect, false, state_doc(), err("NEEDS_CONFIG", "服务器地址无效"),
       "当前线路暂时不可用，请更换线路后重试。", std::nullopt},
      {"needs config elsewhere", {{"op", "select_line"}}, false, state_doc(), err("NEEDS_CONFIG", "服务器地址无效"),
       "服务器地址无效", std::nullopt},
      {"config for lines", {{"op", "refresh_lines"}}, false, state_doc(), err("CONFIG", "线路文档没有线路"),
       "暂时无法加载线路，请稍后重试。", std::nullopt},
      {"config elsewhere", {{"op", "request_sms"}}, true, state_doc(), err("CONFIG", "配置无效"), std::nullopt,
       "配置无效"},
      {"proto", {{"op", "anonymous_sign_in"}}, true, state_doc(), err("PROTO", "匿名响应没有用户"), std::nullopt,
       "暂时无法完成请求，请稍后重试。"},
      {"io", {{"op", "logout_local"}}, false, state_doc(), err("IO", "无法移除本机登录会话：x"),
       "暂时无法完成请求，请稍后重试。", std::nullopt},
      {"no message", {{"op", "refresh_status"}}, false, state_doc(), json::Value({{"code", "RPC_-1"}}), "请求失败",
       std::nullopt},
      {"message not text", {{"op", "refresh_status"}}, false, state_doc(),
       json::Value({{"code", "RPC_-1"}, {"message", 5}}), "请求失败", std::nullopt},
      {"no code", {{"op", "refresh_status"}}, false, state_doc(), json::Value({{"message", "坏了"}}), "坏了",
       std::nullopt},
      {"error not an object", {{"op", "refresh_status"}}, false, state_doc(), json::Value("坏了"), "请求失败",
       std::nullopt},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    AppModel& m = *f.model;
    f.boot(c.doc);
    json::Value reply = {{"ok", false}, {"error", c.error}, {"data", c.doc}};
    // The marker is in the reply but not in the booted document, so finding it in the snapshot
    // proves that the state of a failed reply was taken over.
    reply["data"]["marker"] = c.name;
    m.send_request(c.request, true, c.errors_to_login);
    f.client->answer(reply);
    EXPECT_EQ(m.snapshot()["marker"], c.name) << "the failed reply's state is applied first";
    EXPECT_EQ(m.banner(), c.banner) << c.name;
    EXPECT_EQ(m.login_error(), c.login_error) << c.name;
    EXPECT_EQ(m.show_notice(), c.show_notice) << c.name;
    EXPECT_EQ(m.show_login(), c.show_login) << c.name;
    EXPECT_EQ(m.start_after_sign_in(), c.start_after_sign_in) << c.name;
    EXPECT_EQ(m.section(), c.section) << c.name;
  }
}

// A captcha opens only if the form still holds the country code and number that the request was
// sent with. If the form has moved on, the demand is dropped silently; if the ids are unusable,
// its message becomes the login error.
TEST(AppModelReplies, CaptchaRule) {
  struct Case {
    const char* name;
    const char* form_code;
    const char* form_phone;
    json::Value request_code;
    json::Value error;
    bool challenge;
    std::optional<std::string> login_error;
  };
  const json::Value good = {{"code", "NEED_CAPTCHA"}, {"message", "请完成安全验证后再发送验证码"},
                            {"challenge_id", "ch-1"}, {"app_id", "190012345"}};
  json::Value empty_id = good;
  empty_id["challenge_id"] = "";
  json::Value number_app = good;
  // A number where text is expected, to show that the model does not convert it.
  number_app["app_id"] = 190012345;
  // The country code is compared as a number, so +86 in the form equals 86. 4294967382 is 2 to the
  // power of 32 plus 86: cut down to 32 bits it would become 86 and wrongly match the form, so the
  // range has to be checked first. A request code given as text does not match either.
  const std::vector<Case> cases = {
      {"opens the captcha", "86", "13800138000", 86, good, true, std::nullopt},
      {"+86 in the form is 86", "+86", "13800138000", 86, good, true, std::nullopt},
      {"phone edited meanwhile", "86", "13900139000", 86, good, false, std::nullopt},
      {"code edited meanwhile", "852", "13800138000", 86, good, false, std::nullopt},
      {"request code not an integer", "86", "13800138000", "86", good, false, std::nullopt},
      {"request code beyond 32 bits", "86", "13800138000", 4294967382LL, good, false, std::nullopt},
      {"empty challenge id", "86", "13800138000", 86, empty_id, false, "请完成安全验证后再发送验证码"},
      {"app id not text", "86", "13800138000", 86, number_app, false, "请完成安全验证后再发送验证码"},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    AppModel& m = *f.model;
    f.boot();
    m.set_country_code(c.form_code);
    m.set_phone_number(c.form_phone);
    // The error target of this request is the banner: the captcha rule still
    // writes the sign-in error.
    m.send_request({{"op", "request_sms"}, {"country_code", c.request_code}, {"mobile", "13800138000"}}, true, false);
    f.client->answer({{"ok", false}, {"error", c.error}, {"data", state_doc()}});
    EXPECT_EQ(m.captcha_challenge().has_value(), c.challenge) << c.name;
    if (c.challenge) {
      EXPECT_EQ(*m.captcha_challenge(), (AppModel::CaptchaChallenge{"ch-1", "190012345", 86, "13800138000"}));
    }
    EXPECT_EQ(m.login_error(), c.login_error) << c.name;
    EXPECT_EQ(m.banner(), std::nullopt) << c.name;
  }
}

// Tunnel reports are sent by the system and not by the user. Even a failed reply to one updates
// the status, but its message stays out of the banner.
TEST(AppModelReplies, UntrackedErrorsApplyStateButShowNothing) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  json::Value doc = state_doc();
  doc["vpn"]["status"] = "failed";
  m.handle_tunnel_event(TunnelEvent::failure("隧道失败", 3));
  f.client->answer(failed("LOCK", "核心锁已损坏", doc));
  EXPECT_EQ(m.vpn_status(), "failed");
  EXPECT_EQ(m.banner(), std::nullopt);
  EXPECT_FALSE(m.busy());
}

// Some errors come with null data instead of a state document. The snapshot must survive them, and
// the message still goes to the place the request asked for.
TEST(AppModelReplies, WrapperRepliesWithoutDataKeepTheState) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  const json::Value before = m.snapshot();
  m.send_request({{"op", "refresh_status"}}, true, false);
  f.client->answer(failed("NO_CLIENT", "无法读取或初始化 Tolvex 本地数据。请检查应用的数据目录。", nullptr));
  EXPECT_EQ(m.snapshot(), before);
  EXPECT_EQ(m.banner(), "无法读取或初始化 Tolvex 本地数据。请检查应用的数据目录。");
  m.send_request({{"op", "login_sms"}}, true, true);
  f.client->answer(failed("FFI", "核心没有返回结果", nullptr));
  EXPECT_EQ(m.login_error(), "核心没有返回结果");
}

// A reply may arrive after the model was destroyed with its request in flight. The finish callback
// must not run then, since it could refer to things that went away with the model.
TEST(AppModelReplies, ReplyAfterTheModelIsGone) {
  ModelFixture f;
  int finishes = 0;
  f.model->send_request({{"op", "snapshot"}}, true, false, {}, [&] { ++finishes; });
  f.model.reset();
  f.client->answer(ok(state_doc()));
  EXPECT_EQ(finishes, 0);
}

// Payment requests leave the whole reply to the caller. The model is not busy meanwhile, and a
// failure that brings a state document changes neither banner nor snapshot.
TEST(AppModelReplies, PaymentHandsBackTheRawReply) {
  ModelFixture f;
  AppModel& m = *f.model;
  f.boot();
  const json::Value before = m.snapshot();
  std::optional<json::Value> got;
  m.payment({{"op", "alipay_plans"}}, [&](json::Value r) { got = std::move(r); });
  EXPECT_FALSE(m.busy());
  const json::Value reply = failed("ALIPAY_PLANS", "暂时没有可购买的套餐，请稍后重试。", state_doc());
  f.client->answer(reply);
  EXPECT_EQ(got, reply);
  EXPECT_EQ(m.banner(), std::nullopt);
  EXPECT_EQ(m.snapshot(), before);
  EXPECT_EQ(f.client->sent.back(), json::Value({{"op", "alipay_plans"}}));
}

}  // namespace
}  // namespace tvx::app
