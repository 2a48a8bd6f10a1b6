// Sign-in, status refresh and account deletion against the service stand-in,
// reached through a recording transport; later handles open through the C ABI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/core_handle.h"
#include "support/local_core.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace tvx {
namespace {

using support::ServiceStandIn;
using testing::code_of;
using testing::CoreHandle;
using testing::message_of;
using testing::TempDir;

// The text must be valid strict JSON, because the parsed value is dereferenced directly.
json::Value scenario(const char* text) { return *json::parse_strict(text); }

// The core is held in an optional so that a test can close it and open another handle on the same
// directory, which shows what was really saved. It is declared after the directory and is
// therefore destroyed before it.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.emplace(dir_.path());
    ASSERT_TRUE(core_->ok());
    ASSERT_EQ(code_of(call(R"({"op":"agree_privacy","agreed":true})")), "");
  }

  json::Value call(const char* request) { return core_->call_text(request); }

  // Signs in and returns the uid, which replies carry as decimal text and not as a number. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::uint64_t anonymous(ServiceStandIn& svc) {
    json::Value reply = core_->op("anonymous_sign_in");
    EXPECT_EQ(code_of(reply), "") << reply.dump();
    auto sent = svc.calls("signup.ActiveAnonymous");
    EXPECT_FALSE(sent.empty());
    return std::stoull(reply["data"]["session"]["uid"].get<std::string>());
  }

  TempDir dir_;
  std::optional<testing::LocalCore> core_;
};

TEST_F(SignIn, AnonymousSessionIsOwnerOnlyInFieldOrderWithoutThePassword) {
  // The reply includes a password that the later checks look for. The uid, country code and phone
  // are numbers here and must come out as text in the session.
  support::LocalService svc(scenario(R"({"methods":{"signup.ActiveAnonymous":{"reply":{
      "password":"pw-7f3a9c","profile":{"uid":800777,"token":"tok-anon-1","user_status":1,
      "expiretime":1900000000,"vip_type":0,"country_code":86,"phone":13800138000}}}}})"));
  json::Value reply = core_->op("anonymous_sign_in");
  ASSERT_EQ(code_of(reply), "") << reply.dump();
  const json::Value& s = reply["data"]["session"];
  EXPECT_EQ(s["uid"], "800777");
  EXPECT_EQ(s["login_type"], 3);
  EXPECT_EQ(s["login_type_name"], "匿名用户");
  EXPECT_EQ(s["has_token"], true);
  EXPECT_EQ(s["country_code"], "86");
  EXPECT_EQ(s["phone"], "13800138000");
  // The reply has no email, and the session shows that as null rather than as an empty string.
  EXPECT_EQ(s["email"], nullptr);

  struct stat st{};
  ASSERT_EQ(::stat(dir_.file("session.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Python keeps the keys of an object in file order, so joining them shows the order in which
  // they were written. The list is complete, so an additional key would fail too.
  EXPECT_EQ(testing::run_python("import json,sys\n"
                                 "print(\"\\n\".join(json.load(open(sys.argv[1]))), end=\"\")\n",
                                 dir_.file("session.json")),
            "uid\ntoken\nlogin_type\nis_expire\nexpire_time\nvip_type\nemail\ncountry_code\nphone");
  std::string file = dir_.read("session.json");
  // The raw text is searched, so the password would be found under any key or inside another
  // value.
  EXPECT_EQ(file.find("pw-7f3a9c"), std::string::npos);
  EXPECT_NE(file.find("\"token\": \"tok-anon-1\""), std::string::npos);

  // A sign-up call carries no session, and asks for one anonymous account.
  auto sent = svc.calls("signup.ActiveAnonymous");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]["envelope"].contains("uid"));
  EXPECT_FALSE(sent[0]["envelope"].contains("token"));
  EXPECT_EQ(sent[0]["request"]["kind"], 1);
  // The client asked its own API host, as the desktop client.
  const auto asked = core_->sent();
  // Signing in takes exactly one request, so nothing else is fetched along the way.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].url, std::string("https://") + TOLVEX_API_HOST + "/rpcproxy");
  EXPECT_EQ(asked[0].user_agent, "mac");
  EXPECT_EQ(asked[0].body.rfind("rpcbody=", 0), 0u);

  // The next handle on the directory starts signed in.
  core_.reset();
  // The first handle is closed before this one opens, so the uid can only have come from the saved
  // session file.
  CoreHandle again(dir_.path());
  EXPECT_EQ(again.op("snapshot")["data"]["session"]["uid"], "800777");
}

TEST_F(SignIn, PasswordFoundInTheSessionFileDropsTheSession) {
  // The service hands out the token as the password: the file would hold it.
  support::LocalService svc(scenario(R"({"methods":{"signup.ActiveAnonymous":{"reply":{
      "password":"same-secret-42","profile":{"token":"same-secret-42"}}}}})"));
  // The token is a normal part of the file, so the check finds the password there although it was
  // never stored as such. The sign-in then fails as a whole: no session in the reply, no file, and
  // nothing for the next handle to load.
  json::Value reply = core_->op("anonymous_sign_in");
  EXPECT_EQ(code_of(reply), "SECRET_LEAK");
  EXPECT_EQ(message_of(reply), "session.json 不应包含密码");
  EXPECT_EQ(reply["data"]["session"], nullptr);
  EXPECT_FALSE(dir_.has("session.json"));
  core_.reset();
  CoreHandle again(dir_.path());
  EXPECT_EQ(again.op("snapshot")["data"]["session"], nullptr);
}

TEST_F(SignIn, AnonymousReplyEdges) {
  // A list gives one answer per call, in order. The first entry signs in, and the four after it
  // match the rows of wants below.
  support::LocalService svc(scenario(R"({"methods":{"signup.ActiveAnonymous":[
      {"reply":{"password":""}},
      {"reply":{"profile":null}},
      {"payload_b64":"AA=="},
      {"reply":{"ret":203}},
      {"proxy_ret":204}]}})"));
  // An empty password is no secret to look for.
  json::Value first = core_->op("anonymous_sign_in");
  ASSERT_EQ(code_of(first), "") << first.dump();
  // The session and the file text are kept from the one good sign-in, to be compared after each
  // failure.
  const json::Value kept = first["data"]["session"];
  const std::string file = dir_.read("session.json");

  // "AA==" decodes to a single zero byte, which reads as a tag with field number 0. The last two
  // rows differ in where the refusal sits: 203 in the method's reply gives "RPC", while 204 from
  // the proxy gives "RPC_204".
  struct Want {
    const char* code;
    const char* message;
  } wants[] = {
      {"PROTO", "匿名响应没有用户"},
      {"PROTO", "field number 0"},
      {"RPC", "此账号暂时无法登录，请稍后重试。"},
      {"RPC_204", "尝试次数过多，请稍后再试。"},
  };
  for (const Want& w : wants) {
    json::Value reply = core_->op("anonymous_sign_in");
    EXPECT_EQ(code_of(reply), w.code);
    EXPECT_EQ(message_of(reply), w.message);
    // A failure before the new session leaves the old one as it was.
    EXPECT_EQ(reply["data"]["session"], kept) << w.code;
    EXPECT_EQ(dir_.read("session.json"), file);
  }
}

TEST_F(SignIn, MalformedPhoneInputSendsNothing) {
  support::LocalService svc;
  // The number rows aim at overflow. Country code 4294967382 is 2^32 + 86 and would turn into 86
  // if cut to 32 bits. Mobile 18446744073709551616 is 2^64, one more than 64 bits can hold, and
  // 184467440737095516160 is ten times that, so both would wrap to 0. These two are all digits, so
  // they pass the first check and get the other message.
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"op":"login_sms","country_code":86,"mobile":"13800138000","sms_code":"123"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":86,"mobile":"13800138000","sms_code":"12a4"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":86,"mobile":"13800138000","sms_code":1234})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":86,"mobile":"12345","sms_code":"1234"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":86,"mobile":"+8613800138000","sms_code":"1234"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":86,"mobile":13800138000,"sms_code":"1234"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":0,"mobile":"13800138000","sms_code":"1234"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":-86,"mobile":"13800138000","sms_code":"1234"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":86.0,"mobile":"13800138000","sms_code":"1234"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":"86","mobile":"13800138000","sms_code":"1234"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":4294967382,"mobile":"13800138000","sms_code":"1234"})",
       "手机号或验证码不完整"},
      {R"({"op":"login_sms","mobile":"13800138000","sms_code":"1234"})", "手机号或验证码不完整"},
      {R"({"op":"login_sms","country_code":86,"mobile":"184467440737095516160","sms_code":"1234"})",
       "手机号不是数字"},
      {R"({"op":"login_sms","country_code":86,"mobile":"18446744073709551616","sms_code":"1234"})",
       "手机号不是数字"},
      // The SMS request checks the same input before any captcha or app-config fetch.
      {R"({"op":"request_sms","country_code":86,"mobile":"+8613800138000"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86.0,"mobile":"13800138000"})", "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86,"mobile":"13800138000x","challenge_id":"c"})",
       "国家码和手机号不正确"},
      {R"({"op":"request_sms","country_code":86,"mobile":"123456789012345678901"})", "手机号不是数字"},
  };
  for (const Case& c : cases) {
    json::Value reply = call(c.request);
    EXPECT_EQ(code_of(reply), "PHONE") << c.request;
    EXPECT_EQ(message_of(reply), c.message) << c.request;
  }
  // Checked once after the loop, so it covers the rows of both commands.
  EXPECT_TRUE(testing::requests(svc.log()).empty());
}

TEST_F(SignIn, SmsLoginStoresThePhoneSession) {
  support::LocalService svc(scenario(R"({"sms_code":"246810","methods":{"signup.SignupBySmsCode":[
      {},
      {"reply":{"profile":{"uid":510001,"token":"tok-sms","user_status":2,"expiretime":1700000000,
                           "vip_type":2,"email":"a@example.com","country_code":1,"phone":5}}}]}})"));
  // This mobile is 2^64 - 1, the largest value that fits. It must be accepted and sent in full,
  // which the first logged request confirms below.
  json::Value wrong = call(R"({"op":"login_sms","country_code":86,"mobile":"18446744073709551615","sms_code":"1357"})");
  EXPECT_EQ(code_of(wrong), "RPC");
  EXPECT_EQ(wrong["error"]["rpc_code"], 410);
  EXPECT_EQ(message_of(wrong), "短信验证码不正确，请检查后重试。");
  EXPECT_EQ(wrong["data"]["session"], nullptr);
  EXPECT_FALSE(dir_.has("session.json"));

  // The leading zero tells the two forms apart: the service is sent the number 13800138000, while
  // the session and its file keep the text as typed.
  json::Value reply = call(R"({"op":"login_sms","country_code":86,"mobile":"013800138000","sms_code":"246810"})");
  ASSERT_EQ(code_of(reply), "") << reply.dump();
  const json::Value& s = reply["data"]["session"];
  EXPECT_EQ(s["uid"], "510001");
  EXPECT_EQ(s["login_type"], 1);
  EXPECT_EQ(s["login_type_name"], "手机登录");
  // The reply's user_status of 2 is what the session shows as expired.
  EXPECT_EQ(s["is_expire"], true);
  EXPECT_EQ(s["expire_time"], 1700000000);
  EXPECT_EQ(s["vip_type"], 2);
  EXPECT_EQ(s["email"], "a@example.com");
  // The request's country code and phone text, not the account's fields.
  EXPECT_EQ(s["country_code"], "86");
  EXPECT_EQ(s["phone"], "013800138000");

  auto sent = svc.calls("signup.SignupBySmsCode");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["request"]["phone"], 18446744073709551615ull);
  EXPECT_EQ(sent[1]["request"]["country_code"], 86);
  EXPECT_EQ(sent[1]["request"]["phone"], 13800138000ull);
  EXPECT_EQ(sent[1]["request"]["sms_code"], "246810");
  // A sign-up call sends no token, and the failed attempt before it must not have left one behind
  // either.
  EXPECT_FALSE(sent[1]["envelope"].contains("token"));
  EXPECT_NE(dir_.read("session.json").find("\"phone\": \"013800138000\""), std::string::npos);
}

TEST_F(SignIn, UnsavedSessionStillTakesEffect) {
  support::LocalService svc(scenario(R"({"methods":{"signup.SignupBySmsCode":{"reply":{"profile":{"uid":42}}},
      "signup.ActiveAnonymous":{"reply":{"profile":{"uid":43}}}}})"));
  // A directory in the file's place makes every save fail, even for root.
  std::filesystem::create_directories(dir_.file("session.json/keep"));
  // The service has already created the account when the save fails. The error is therefore
  // reported together with the new session, which stays in use in memory.
  json::Value sms = call(R"({"op":"login_sms","country_code":86,"mobile":"13800138000","sms_code":"123456"})");
  EXPECT_EQ(code_of(sms), "IO");
  // Only the start of the system error is matched, because its number depends on which file
  // operation fails.
  EXPECT_NE(message_of(sms).find("(os error "), std::string::npos) << message_of(sms);
  EXPECT_EQ(sms["data"]["session"]["uid"], "42");
  json::Value anon = core_->op("anonymous_sign_in");
  EXPECT_EQ(code_of(anon), "IO");
  // The second sign-in replaces uid 42 in memory although neither session could be saved.
  EXPECT_EQ(anon["data"]["session"]["uid"], "43");
  EXPECT_EQ(anon["data"]["session"]["login_type"], 3);
}

TEST_F(SignIn, SmsLoginReplyWithoutAccount) {
  support::LocalService svc(scenario(R"({"methods":{"signup.SignupBySmsCode":{"reply":{"profile":null}}}})"));
  json::Value reply = call(R"({"op":"login_sms","country_code":86,"mobile":"13800138000","sms_code":"123456"})");
  // The call itself succeeded and the reply could be decoded, so the missing account counts as a
  // protocol error and not as a refusal by the service.
  EXPECT_EQ(code_of(reply), "PROTO");
  EXPECT_EQ(message_of(reply), "登录响应没有用户");
}

TEST_F(SignIn, RefreshStatusUpdatesTheStoredAccount) {
  EXPECT_EQ(message_of(core_->op("refresh_status")), "请先匿名登录");
  support::LocalService svc(scenario(R"({"methods":{
      "signup.ActiveAnonymous":{"reply":{"profile":{"uid":300,"token":"tok-a","vip_type":0,"phone":139}}},
      "account.GetUserStatus":[
        {"reply":{"profile":{"uid":999,"token":"tok-b","user_status":2,"expiretime":1800000000,"vip_type":2,
                             "phone":1,"email":"x@y"}}},
        {"reply":{"profile":{"uid":300,"user_status":1,"expiretime":1900000000,"vip_type":null}}},
        {"reply":{"profile":null}},
        {"payload_b64":"CA=="},
        {"reply":{"ret":208}}]}})"));
  EXPECT_EQ(anonymous(svc), 300u);

  // The first reply differs from the session in every field it holds. Only the token, the expiry
  // state and time, and the vip type are taken over. The uid stays 300, the phone stays 139 and
  // the email stays null, although the reply says 999, 1 and x@y.
  json::Value first = core_->op("refresh_status");
  ASSERT_EQ(code_of(first), "") << first.dump();
  json::Value s = first["data"]["session"];
  EXPECT_EQ(s["uid"], "300");
  EXPECT_EQ(s["is_expire"], true);
  EXPECT_EQ(s["expire_time"], 1800000000);
  EXPECT_EQ(s["vip_type"], 2);
  EXPECT_EQ(s["phone"], "139");
  EXPECT_EQ(s["email"], nullptr);
  EXPECT_NE(dir_.read("session.json").find("\"token\": \"tok-b\""), std::string::npos);

  // Without a token or vip type in the reply, both stay as they were.
  s = core_->op("refresh_status")["data"]["session"];
  // A user_status of 1 clears the expired flag set by the reply before, so the flag follows the
  // latest status in both directions.
  EXPECT_EQ(s["is_expire"], false);
  EXPECT_EQ(s["expire_time"], 1900000000);
  EXPECT_EQ(s["vip_type"], 2);
  EXPECT_NE(dir_.read("session.json").find("\"token\": \"tok-b\""), std::string::npos);

  // No account in the reply: nothing changes and nothing is written.
  std::filesystem::remove(dir_.file("session.json"));
  json::Value none = core_->op("refresh_status");
  EXPECT_EQ(code_of(none), "");
  EXPECT_EQ(none["data"]["session"], s);
  // The file was removed just before the call, so a save would have brought it back.
  EXPECT_FALSE(dir_.has("session.json"));

  // "CA==" is the single byte 08, the tag of field 1 with no value after it, so decoding runs out
  // of input.
  json::Value bad = core_->op("refresh_status");
  EXPECT_EQ(code_of(bad), "PROTO");
  EXPECT_EQ(message_of(bad), "truncated varint");
  json::Value refused = core_->op("refresh_status");
  EXPECT_EQ(code_of(refused), "RPC");
  EXPECT_EQ(refused["error"]["rpc_code"], 208);

  // The session travels with the call; the request is field 2 holding the uid.
  auto sent = svc.calls("account.GetUserStatus");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0]["envelope"]["uid"], 300);
  EXPECT_EQ(sent[0]["envelope"]["token"], "tok-a");
  // Byte 10 is the tag of field 2 as a varint. In ac 02 the low seven bits of ac give 44 and 02
  // adds 2 * 128, which makes 300.
  EXPECT_EQ(sent[0]["request"]["hex"], "10ac02");
  // The token from the first refresh is already used by the second call, without a restart or a
  // new sign-in.
  EXPECT_EQ(sent[1]["envelope"]["token"], "tok-b");
}

TEST_F(SignIn, IssuedTokenOpensTheAccountCallsUntilTheDeviceLogsOut) {
  // The stand-in refuses account calls (proxy 208) unless uid and token are its own.
  support::LocalService svc(scenario(R"({"check_sessions":true})"));
  anonymous(svc);
  EXPECT_EQ(code_of(core_->op("refresh_status")), "");
  ASSERT_EQ(code_of(core_->op("delete_account")), "");
  // A new sign-in works the same; a token the service never issued does not.
  ASSERT_EQ(code_of(core_->op("anonymous_sign_in")), "");
  EXPECT_EQ(code_of(core_->op("refresh_status")), "");
  std::string old = dir_.read("session.json");
  core_.reset();
  std::string forged = old;
  // The searched text is 10 characters long, so the offset lands on the first character of the
  // token. Changing that one keeps the file well formed and leaves the uid correct.
  forged.replace(forged.find("\"token\": \"") + 10, 1, "X");
  dir_.write("session.json", forged);
  testing::LocalCore again(dir_.path());
  json::Value refused = again.op("refresh_status");
  // The proxy refuses before the method runs, so the number is part of the code. The same 208
  // inside a method reply gives plain "RPC", as in the refresh test.
  EXPECT_EQ(code_of(refused), "RPC_208");
  EXPECT_EQ(message_of(refused), "登录已失效，请重新登录。");
}

TEST_F(SignIn, DeleteAccountLogsTheDeviceOutAndForgetsTheSession) {
  EXPECT_EQ(message_of(core_->op("delete_account")), "请先登录");
  // The first logout is refused with 4 and the second, an empty entry, is answered normally, so
  // one sign-in covers both outcomes.
  support::LocalService svc(scenario(R"({"methods":{"account.LogoutDevice":[{"reply":{"ret":4}},{}]}})"));
  EXPECT_TRUE(svc.calls("account.LogoutDevice").empty());
  std::uint64_t uid = anonymous(svc);

  json::Value refused = core_->op("delete_account");
  // The service is asked before anything is removed locally. After a refusal both the file and the
  // session in memory are still there, so the user can try again.
  EXPECT_EQ(code_of(refused), "RPC");
  EXPECT_EQ(refused["error"]["rpc_code"], 4);
  EXPECT_TRUE(dir_.has("session.json"));
  EXPECT_NE(refused["data"]["session"], nullptr);

  json::Value reply = core_->op("delete_account");
  ASSERT_EQ(code_of(reply), "") << reply.dump();
  // Only after the service has agreed does the session disappear, from memory and from disk.
  EXPECT_EQ(reply["data"]["session"], nullptr);
  EXPECT_FALSE(dir_.has("session.json"));
  auto sent = svc.calls("account.LogoutDevice");
  // Both attempts reached the service. The second still carries the uid in its envelope, so the
  // session is dropped only after the call.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["request"]["uid"], uid);
  EXPECT_EQ(sent[1]["request"]["kind"], 1);
  EXPECT_EQ(sent[1]["envelope"]["uid"], uid);
}

}  // namespace
}  // namespace tvx
