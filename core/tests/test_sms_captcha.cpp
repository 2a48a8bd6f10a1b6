// "request_sms" and "captcha_callback": the challenge the app is handed, the
// page's report, one use of a passed captcha and its lifetime on the Client's
// monotonic clock (a fake one here, so expiry needs no waiting).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "client/client.h"
#include "identity/identity.h"
#include "support/core_handle.h"
#include "support/local_core.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace tvx {
namespace {

using client::Client;
using client::ClientConfiguration;
using support::ServiceStandIn;
using testing::code_of;
using testing::message_of;
using testing::TempDir;

// Expected text of the general refusal. CAPTCHA_REJECTED also comes with the timeout and blocked
// texts, so the tests compare this message as well as the code to tell which refusal they got.
constexpr const char* kNotPassed = "安全验证没有完成，验证码未发送。请重新获取验证码。";
constexpr const char* kConsent = R"({"privacy_agreed":true,"privacy_consent_version":1,"no_auto_route":false})";

// The text must be valid strict JSON, because the parse result is dereferenced without a check.
json::Value parse(const std::string& text) { return *json::parse_strict(text); }

// Runs a Client in the test's own process. open() has to come first, since it fills client_; after
// that, requests go in as JSON text through invoke(), while the tests also read and overwrite the
// client's public captcha members to see or force a state that no request would show.
class SmsCaptcha : public ::testing::Test {
 protected:
  // A Client whose cached app config names the captcha app id, with consent.
  void open(const char* app_config = R"({"citys":[{"name":"a"}],"captcha_app_id":"2090001"})") {
    // Both files must be in the data directory before the Client is opened on it. With consent and
    // an app id already in place, request_sms can answer with a challenge straight away.
    dir_.write("lines.json", app_config);
    dir_.write("ui.json", kConsent);
    ClientConfiguration cfg;
    cfg.data_dir = dir_.path();
    client::Clock clock = client::Clock::system();
    // The lambda captures its own copy of the shared pointer, so the Client's clock reads the same
    // time point that advance_ms() changes later, and the time point lives as long as any holder
    // does.
    auto now = now_;
    clock.monotonic = [now] { return *now; };
    auto c = Client::open_with_advanced_network(cfg, clock);
    // ASSERT_TRUE leaves the function with a plain return, so this helper has to be void.
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }

  void advance_ms(std::int64_t ms) { *now_ += std::chrono::milliseconds(ms); }

  json::Value call(const std::string& request) { return parse(client_->invoke(request)); }
  json::Value call_json(const json::Value& request) { return call(json::write_compact(request)); }

  // Opens a challenge for the phone and returns its id.
  std::string challenge(std::int32_t cc = 86, const char* mobile = "13800138000") {
    // The reply is checked with EXPECT because a fatal assertion does not compile in a function
    // that returns a value. Starting a challenge always answers with an error reply: NEED_CAPTCHA
    // is the normal outcome here, and the id sits in its error object.
    json::Value reply = call_json(json::Value::object({{"op", "request_sms"}, {"country_code", cc}, {"mobile", mobile}}));
    EXPECT_EQ(code_of(reply), "NEED_CAPTCHA") << reply.dump();
    return reply["error"].value("challenge_id", "");
  }

  // The message is given as JSON text and parsed before it is nested in the request, so "null"
  // reaches the client as a JSON null rather than as a string. The phone defaults match those of
  // challenge(), which lets a test vary one field at a time.
  json::Value callback(const std::string& id, const char* message, std::int32_t cc = 86,
                       const char* mobile = "13800138000") {
    return call_json(json::Value::object(
        {{"op", "captcha_callback"}, {"country_code", cc}, {"mobile", mobile}, {"challenge_id", id},
         {"message", parse(message)}}));
  }

  static constexpr const char* kPassed = R"({"type":"success","errorCode":0,"ticket":"tk-1","randstr":"rs-1"})";

  TempDir dir_;
  // Ten hours is 36000000 ms, yet a first challenge is expected to expire at 120000. The nonzero
  // start therefore shows that the client counts from its own opening and not from the clock's
  // epoch.
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(10));
  // Optional because a Client comes out of a factory that can fail, so it cannot be built together
  // with the fixture.
  std::optional<Client> client_;
};

TEST_F(SmsCaptcha, NeedCaptchaCarriesThePagePayload) {
  open();
  // This number has ten digits although the country code is 86: the length is not checked against
  // the country.
  json::Value reply = call(R"({"op":"request_sms","country_code":86,"mobile":"1380013800"})");
  ASSERT_EQ(code_of(reply), "NEED_CAPTCHA");
  const json::Value& e = reply["error"];
  std::vector<std::string> keys;
  // The keys are gathered in iteration order and compared as a whole list, so a field added to the
  // challenge, or one dropped from it, fails here.
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "challenge_id", "code", "message", "page", "script_origin",
                                            "script_url"}));
  EXPECT_EQ(e["message"], "请完成安全验证后再发送验证码");
  EXPECT_EQ(e["app_id"], "2090001");
  EXPECT_TRUE(identity::is_uuid_text(e["challenge_id"].get<std::string>()));
  EXPECT_EQ(e["page"], "tencent_captcha.html");
  // The host is a build-time macro, so the expected address follows the build's setting instead of
  // repeating it.
  const std::string origin = std::string("https://") + TOLVEX_CAPTCHA_HOST;
  EXPECT_EQ(e["script_origin"], origin);
  EXPECT_EQ(e["script_url"], origin + "/TJCaptcha.js");

  // Fatal on purpose, since the lines below dereference the optional.
  ASSERT_TRUE(client_->pending_captcha);
  EXPECT_EQ(client_->pending_captcha->phone, "1380013800");
  EXPECT_EQ(client_->pending_captcha->country_code, 86);
  EXPECT_EQ(client_->pending_captcha->challenge_id, e["challenge_id"]);
  // The fake clock has not moved since open(), so this is the bare lifetime: 0 + 120000 ms.
  EXPECT_EQ(client_->pending_captcha->expires_at_ms, 120000u);
  // The failed reply still carries the state document.
  EXPECT_TRUE(reply["data"].contains("vpn"));
}

TEST_F(SmsCaptcha, MalformedPhoneInputIsRefusedBeforeAnyChallenge) {
  open();
  // The rows cover a fractional 86.0, zero, 2147483648 (one above the 32-bit maximum), a plus
  // sign, five digits, a leading space, full-width digits, a number in place of a string, and
  // absent fields. The last row has 21 digits: it is above 18446744073709551615, fits no 64-bit
  // integer, and gets a different message under the same code.
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"op":"request_sms","country_code":86.0,"mobile":"13800138000"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":0,"mobile":"13800138000"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":2147483648,"mobile":"13800138000"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","mobile":"13800138000"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86,"mobile":"+8613800138000"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86,"mobile":"12345"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86,"mobile":" 13800138000"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86,"mobile":"１３８００１３８０００"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86,"mobile":13800138000})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86,"mobile":"123456789012345678901"})", "手机号不是数字"},
  };
  // A valid challenge is opened before the loop so that there is state for the bad requests to
  // damage; the check afterwards compares its id.
  const std::string id = challenge();
  for (const Case& c : cases) {
    json::Value reply = call(c.request);
    EXPECT_EQ(code_of(reply), "PHONE") << c.request;
    EXPECT_EQ(message_of(reply), c.message) << c.request;
  }
  // Refused before the state is touched: the challenge is still open.
  ASSERT_TRUE(client_->pending_captcha);
  EXPECT_EQ(client_->pending_captcha->challenge_id, id);
  // The largest 32-bit code is a country code like any other.
  EXPECT_EQ(code_of(call(R"({"op":"request_sms","country_code":2147483647,"mobile":"123456"})")), "NEED_CAPTCHA");
}

TEST_F(SmsCaptcha, CallbackOutcomesAndWhatTheyLeave) {
  open();
  // pending_after and accepted_after tell whether the client still holds the open challenge and
  // whether it holds a passed captcha once the reply is back. "ready" keeps the challenge, a pass
  // turns it into an accepted captcha, and the other rows end with neither. A zero errorCode is
  // not enough for a pass: a ticket starting with "trerror_" or made of blanks is still refused.
  struct Case {
    const char* message;
    const char* code;  // "" for a plain success
    const char* text;
    bool pending_after;
    bool accepted_after;
  } cases[] = {
      {R"({"type":"ready"})", "", "", true, false},
      {kPassed, "", "", false, true},
      {R"({"type":"cancel"})", "CAPTCHA_CANCELLED", "已取消安全验证", false, false},
      {R"({"type":"error","reason":"timeout"})", "CAPTCHA_REJECTED", "安全验证加载超时。请重新获取验证码。", false,
       false},
      {R"({"type":"error","reason":"blocked"})", "CAPTCHA_REJECTED", "安全验证暂不可用。请检查网络后重试。", false,
       false},
      {R"({"type":"success","errorCode":0,"ticket":"trerror_x","randstr":"r"})", "CAPTCHA_REJECTED", kNotPassed,
       false, false},
      {R"({"type":"success","errorCode":0,"ticket":"   ","randstr":"r"})", "CAPTCHA_REJECTED", kNotPassed, false,
       false},
      {R"({"type":"close"})", "CAPTCHA_REJECTED", kNotPassed, false, false},
      {R"(null)", "CAPTCHA_REJECTED", kNotPassed, false, false},
  };
  for (const Case& c : cases) {
    // Each row opens its own challenge, because most rows close theirs. It also checks the
    // carry-over: the row after the passed one expects no accepted captcha, so the earlier pass
    // must not survive into it.
    const std::string id = challenge();
    json::Value reply = callback(id, c.message);
    EXPECT_EQ(code_of(reply), c.code) << c.message;
    if (*c.code) {
      EXPECT_EQ(message_of(reply), c.text) << c.message;
    }
    // The field must be absent, not false, in replies that report no pass. The "ready" row is a
    // success too and must not carry it.
    EXPECT_EQ(reply["data"].contains("captcha_accepted"), !*c.code && c.accepted_after) << c.message;
    if (!*c.code && c.accepted_after) {
      EXPECT_EQ(reply["data"]["captcha_accepted"], true);
    }
    EXPECT_EQ(client_->pending_captcha.has_value(), c.pending_after) << c.message;
    EXPECT_EQ(client_->accepted_captcha.has_value(), c.accepted_after) << c.message;
    // A closed challenge answers nothing more.
    if (!c.pending_after) {
      // Even the harmless "ready" is refused once the id is closed, so a late report from the page
      // cannot revive the challenge.
      EXPECT_EQ(message_of(callback(id, R"({"type":"ready"})")), kNotPassed) << c.message;
    }
  }

  // "ready" can come again and again without closing anything.
  const std::string id = challenge();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code_of(callback(id, R"({"type":"ready"})")), "");
  EXPECT_EQ(code_of(callback(id, kPassed)), "");
}

TEST_F(SmsCaptcha, CallbackPreconditionsChangeNothing) {
  open();
  const std::string first = challenge();
  // One challenge is held at a time, so from here on the first id no longer matches.
  const std::string id = challenge();  // replaces the first
  ASSERT_NE(first, id);
  // Three of these reports would pass but for one wrong field: the old id, country code 852, or a
  // phone with another last digit. The fourth has no id at all. They are sent before anything is
  // checked, so the challenge must outlast all four in a row.
  json::Value wrong_id = callback(first, kPassed);
  json::Value wrong_cc = callback(id, kPassed, 852);
  json::Value wrong_phone = callback(id, kPassed, 86, "13800138001");
  json::Value no_id = call(R"({"op":"captcha_callback","country_code":86,"mobile":"13800138000","message":{}})");
  for (const json::Value* r : {&wrong_id, &wrong_cc, &wrong_phone, &no_id}) {
    EXPECT_EQ(code_of(*r), "CAPTCHA_REJECTED");
    EXPECT_EQ(message_of(*r), kNotPassed);
  }
  ASSERT_TRUE(client_->pending_captcha);
  EXPECT_EQ(client_->pending_captcha->challenge_id, id);

  // The app id in force must still be the challenge's.
  client_->captcha_app_id = "2090002";
  // The report is otherwise correct, so the refusal comes from the app id: the challenge was
  // opened under 2090001.
  EXPECT_EQ(message_of(callback(id, kPassed)), kNotPassed);
  // No app id at all counts as a mismatch as well, and the challenge still stays open.
  client_->captcha_app_id.reset();
  EXPECT_EQ(message_of(callback(id, kPassed)), kNotPassed);
  EXPECT_TRUE(client_->pending_captcha);
  EXPECT_FALSE(client_->accepted_captcha);
}

TEST_F(SmsCaptcha, ChallengeLifetimeOnTheMonotonicClock) {
  open();
  std::string id = challenge();
  // One millisecond before the deadline the challenge still answers. The next step brings the age
  // to exactly 120000 ms, which already counts as expired, so the limit itself is outside the
  // lifetime.
  advance_ms(119999);
  EXPECT_EQ(code_of(callback(id, R"({"type":"ready"})")), "");
  advance_ms(1);
  json::Value late = callback(id, kPassed);
  EXPECT_EQ(code_of(late), "CAPTCHA_EXPIRED");
  EXPECT_EQ(message_of(late), "安全验证已过期，请重新完成。");
  // An expired report also removes the challenge, unlike the mismatched reports, which leave it
  // open.
  EXPECT_FALSE(client_->pending_captcha);

  // A passed captcha expires with its challenge, not with the callback.
  id = challenge();
  // The pass comes at 100000 ms and the request at 100000 + 20000 = 120000 ms. The captcha is then
  // only 20 seconds old, but its challenge has reached the limit.
  advance_ms(100000);
  ASSERT_EQ(code_of(callback(id, kPassed)), "");
  advance_ms(20000);
  json::Value request = call_json(json::Value::object(
      {{"op", "request_sms"}, {"country_code", 86}, {"mobile", "13800138000"}, {"challenge_id", id}}));
  EXPECT_EQ(code_of(request), "CAPTCHA_EXPIRED");
  EXPECT_EQ(message_of(request), "安全验证已过期，请重新完成。");
  // The expired captcha is dropped by the request that found it, not merely refused.
  EXPECT_FALSE(client_->accepted_captcha);
}

TEST_F(SmsCaptcha, TicketRequestsThatNeverReachTheService) {
  open();
  const std::string id = challenge();
  ASSERT_EQ(code_of(callback(id, kPassed)), "");
  // The id is taken as a JSON value, not as a string, so that null and a number can be sent in its
  // place.
  auto sms = [&](const json::Value& challenge_id, const char* mobile = "13800138000") {
    return call_json(json::Value::object(
        {{"op", "request_sms"}, {"country_code", 86}, {"mobile", mobile}, {"challenge_id", challenge_id}}));
  };
  // A challenge_id that is present but unusable, null included, is refused and not treated as
  // absent. Treating it as absent would open a new challenge and answer NEED_CAPTCHA.
  for (const json::Value& bad : {json::Value(nullptr), json::Value(""), json::Value(7), json::Value("other")}) {
    json::Value reply = sms(bad);
    EXPECT_EQ(code_of(reply), "CAPTCHA_REJECTED") << bad.dump();
    EXPECT_EQ(message_of(reply), kNotPassed);
  }
  // Another phone is refused and the passed captcha stays for the right one.
  EXPECT_EQ(code_of(sms(id, "13900139000")), "CAPTCHA_REJECTED");
  // A wrong phone does not spend the captcha, so a user who mistyped can correct the number
  // without solving the challenge again.
  EXPECT_TRUE(client_->accepted_captcha);
  // Neither refusal opened a new challenge.
  EXPECT_FALSE(client_->pending_captcha);

  // Without an app id nothing is fetched on this path.
  client_->captcha_app_id.reset();
  EXPECT_EQ(code_of(sms(id)), "CAPTCHA_APP_ID_MISSING");
  EXPECT_EQ(message_of(sms(id)), "安全验证配置暂不可用，验证码未发送。请稍后重试。");
  // Still empty after two tries: on the ticket path the missing id is reported and not filled in.
  EXPECT_FALSE(client_->captcha_app_id);
  // A changed app id drops the passed captcha.
  client_->captcha_app_id = "2090002";
  EXPECT_EQ(code_of(sms(id)), "CAPTCHA_REJECTED");
  EXPECT_FALSE(client_->accepted_captcha);
}

TEST_F(SmsCaptcha, ConsentWithdrawalClearsTheCaptchaState) {
  open();
  const char* withdraw = R"({"op":"agree_privacy","agreed":false})";
  const char* agree = R"({"op":"agree_privacy","agreed":true})";
  // The first half withdraws consent while a passed captcha is held, the second while a challenge
  // is still open, because the two are kept in separate members.
  ASSERT_EQ(code_of(callback(challenge(), kPassed)), "");
  ASSERT_TRUE(client_->accepted_captcha);
  ASSERT_EQ(code_of(call(withdraw)), "");
  EXPECT_FALSE(client_->accepted_captcha);

  ASSERT_EQ(code_of(call(agree)), "");
  const std::string id = challenge();
  ASSERT_EQ(code_of(call(withdraw)), "");
  EXPECT_FALSE(client_->pending_captcha);
  ASSERT_EQ(code_of(call(agree)), "");
  // Consent has been given again by now, so the refusal shows that agreeing does not bring the old
  // challenge back.
  EXPECT_EQ(message_of(callback(id, kPassed)), kNotPassed);
}

// Against the stand-in, through a recording transport: the whole road to a
// sent SMS.
class SmsService : public ::testing::Test {
 protected:
  // A null pointer means that the document is not written, so the service has nothing to serve
  // under that name.
  void write_docs(const char* zh, const char* fallback) {
    if (zh) docs_.write("appconfig_zh.json", zh);
    if (fallback) docs_.write("appconfig_default.json", fallback);
  }

  // Consent is given through the request itself and not by a prepared ui.json. The core is a local
  // of the calling test and is destroyed before the fixture's directories, which it works in.
  std::unique_ptr<testing::LocalCore> consenting_core() {
    auto core = std::make_unique<testing::LocalCore>(dir_.path());
    EXPECT_TRUE(core->ok());
    EXPECT_EQ(code_of(core->call_text(R"({"op":"agree_privacy","agreed":true})")), "");
    return core;
  }

  TempDir dir_;
  TempDir docs_;
};

TEST_F(SmsService, CaptchaThenSmsSendsTheTicketOnce) {
  // The app id is a JSON number here, while the challenge below must carry it as the string
  // "2090001".
  write_docs(nullptr, R"({"citys":[{"name":"x"}],"captcha_app_id":2090001})");
  support::LocalService svc(json::Value::object({{"sms_delay", 60}}), docs_.path());
  auto core = consenting_core();

  json::Value need = core->call_text(R"({"op":"request_sms","country_code":86,"mobile":"13800138000"})");
  ASSERT_EQ(code_of(need), "NEED_CAPTCHA") << need.dump();
  // No app id was cached: the zh document is missing, the default one names it.
  EXPECT_EQ(need["error"]["app_id"], "2090001");
  const std::string id = need["error"]["challenge_id"].get<std::string>();
  // The log is reduced to the paths of its "get" entries, in order, which proves that the zh
  // document is asked for first and the default one after it.
  std::vector<std::string> fetched;
  for (const auto& e : svc.log()) {
    if (e.value("kind", "") == "get") fetched.push_back(e.value("path", ""));
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"/appconfig_zh.json", "/appconfig_default.json"}));
  // Only the app id is taken: lines and their cache stay as they were.
  EXPECT_TRUE(need["data"]["lines"].empty());
  EXPECT_FALSE(dir_.has("lines.json"));
  // Opening a challenge must not send anything yet: the SMS call needs a ticket.
  EXPECT_TRUE(svc.calls("signup.SignupSendSmsCode").empty());

  // The callback and the SMS request are both copies of this object, so the phone and the id are
  // certain to agree between them.
  json::Value request = json::Value::object({{"country_code", 86}, {"mobile", "13800138000"}, {"challenge_id", id}});
  json::Value cb = request;
  cb["op"] = "captcha_callback";
  // The leading blank in the ticket is deliberate. The service must receive "t-Ab+/=": trimmed,
  // but with the plus, slash and equals signs unchanged.
  cb["message"] = json::Value::object({{"type", "success"}, {"errorCode", 0}, {"ticket", " t-Ab+/="},
                                       {"randstr", "@rS9"}});
  json::Value accepted = core->call(cb);
  ASSERT_EQ(code_of(accepted), "") << accepted.dump();
  EXPECT_EQ(accepted["data"]["captcha_accepted"], true);

  json::Value sms = request;
  sms["op"] = "request_sms";
  // A mistyped phone is refused without spending the passed captcha.
  json::Value other = sms;
  other["mobile"] = "13900139000";
  EXPECT_EQ(code_of(core->call(other)), "CAPTCHA_REJECTED");
  json::Value sent = core->call(sms);
  ASSERT_EQ(code_of(sent), "") << sent.dump();
  // The delay is the sms_delay of 60 that the service was set up with, passed through to the app.
  EXPECT_EQ(sent["data"]["sms"], json::Value::object({{"delay", 60}}));
  auto calls = svc.calls("signup.SignupSendSmsCode");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["ticket"], "t-Ab+/=");
  EXPECT_EQ(calls[0]["request"]["randstr"], "@rS9");
  EXPECT_EQ(calls[0]["request"]["country_code"], 86);
  // The phone travels as a number, and 13800138000 is above 4294967295, so it would not survive a
  // 32-bit field.
  EXPECT_EQ(calls[0]["request"]["phone"], 13800138000ull);
  // Nobody is signed in during this test, so the envelope must leave the token out altogether.
  EXPECT_FALSE(calls[0]["envelope"].contains("token"));

  // The same challenge again: refused here, the service never hears of it.
  json::Value replay = core->call(sms);
  EXPECT_EQ(code_of(replay), "CAPTCHA_REJECTED");
  EXPECT_EQ(message_of(replay), kNotPassed);
  EXPECT_EQ(svc.calls("signup.SignupSendSmsCode").size(), 1u);
}

TEST_F(SmsService, SmsReplyWithoutDelayAndServiceRefusal) {
  // The app id is padded with blanks, and the challenge must carry it as "77".
  write_docs(R"({"captcha_app_id":" 77 "})", nullptr);
  support::LocalService svc(*json::parse_strict(R"({"methods":{"signup.SignupSendSmsCode":[
      {"reply":{"delay":null}}, {"reply":{"ret":411}}]}})"),
                     docs_.path());
  auto core = consenting_core();
  // The two rounds take the two scripted replies in order: the first has a null delay and
  // succeeds, the second has ret 411 and must come back as RPC. Each round solves a new challenge,
  // because a passed captcha serves one request.
  for (const char* want : {"", "RPC"}) {
    json::Value need = core->call_text(R"({"op":"request_sms","country_code":1,"mobile":"5550100"})");
    ASSERT_EQ(code_of(need), "NEED_CAPTCHA") << need.dump();
    EXPECT_EQ(need["error"]["app_id"], "77");
    json::Value req = json::Value::object(
        {{"country_code", 1}, {"mobile", "5550100"}, {"challenge_id", need["error"]["challenge_id"]}});
    json::Value cb = req;
    cb["op"] = "captcha_callback";
    cb["message"] = json::Value::object({{"type", "success"}, {"errorCode", 0}, {"ticket", "t"}, {"randstr", "r"}});
    ASSERT_EQ(code_of(core->call(cb)), "");
    req["op"] = "request_sms";
    json::Value reply = core->call(req);
    EXPECT_EQ(code_of(reply), want);
    if (!*want) {
      // A missing delay is reported as null and not as 0, so the app can tell "not given" from "no
      // wait".
      EXPECT_EQ(reply["data"]["sms"], json::Value::object({{"delay", nullptr}}));
    }
    if (*want) {
      EXPECT_EQ(message_of(reply), "短信发送太频繁，请稍后再试。");
    }
  }
  // The app id came from the zh document once and is kept for the handle.
  EXPECT_EQ(testing::requests(svc.log()).size() - svc.calls("signup.SignupSendSmsCode").size(), 1u);
}

TEST_F(SmsService, NoAppIdAnywhereSendsNoChallenge) {
  // Neither value is usable: "000" consists of digits but is still refused as an app id, and the
  // other one is null.
  write_docs(R"({"captcha_app_id":"000"})", R"({"captcha_app_id":null})");
  support::LocalService svc(json::Value::object(), docs_.path());
  auto core = consenting_core();
  for (int i = 0; i < 2; ++i) {
    json::Value reply = core->call_text(R"({"op":"request_sms","country_code":86,"mobile":"13800138000"})");
    EXPECT_EQ(code_of(reply), "CAPTCHA_APP_ID_MISSING");
    EXPECT_EQ(message_of(reply), "安全验证配置暂不可用，验证码未发送。请稍后重试。");
  }
  // Each try without an app id looks again.
  EXPECT_EQ(testing::requests(svc.log()).size(), 4u);
}

TEST_F(SmsService, ExpiredCaptchaNeverReachesTheService) {
  write_docs(nullptr, R"({"captcha_app_id":"2090001"})");
  support::LocalService svc(json::Value::object(), docs_.path());
  // The Client is opened directly here because the test needs its own clock, so consent comes from
  // the file instead of a request.
  dir_.write("ui.json", kConsent);
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
  client::Clock clock = client::Clock::system();
  clock.monotonic = [now] { return *now; };
  ClientConfiguration cfg;
  cfg.data_dir = dir_.path();
  auto c = Client::open_with_advanced_network(
      cfg, clock, testing::recorded(std::make_shared<testing::RecordingTransport>(testing::to_loopback_stand_in)));
  ASSERT_TRUE(c) << c.error();

  json::Value need = parse(c->invoke(R"({"op":"request_sms","country_code":86,"mobile":"13800138000"})"));
  ASSERT_EQ(code_of(need), "NEED_CAPTCHA") << need.dump();
  json::Value req = json::Value::object(
      {{"country_code", 86}, {"mobile", "13800138000"}, {"challenge_id", need["error"]["challenge_id"]}});
  json::Value cb = req;
  cb["op"] = "captcha_callback";
  cb["message"] = json::Value::object({{"type", "success"}, {"errorCode", 0}, {"ticket", "t"}, {"randstr", "r"}});
  ASSERT_EQ(code_of(parse(c->invoke(json::write_compact(cb)))), "");
  *now += std::chrono::milliseconds(120000);
  req["op"] = "request_sms";
  json::Value late = parse(c->invoke(json::write_compact(req)));
  // The captcha was passed at age 0 and is exactly 120000 ms old now, so the expiry check must
  // come before the call to the service.
  EXPECT_EQ(code_of(late), "CAPTCHA_EXPIRED");
  EXPECT_TRUE(svc.calls("signup.SignupSendSmsCode").empty());
}

}  // namespace
}  // namespace tvx
