// Sign-in by SMS code or anonymously, the account status refresh and account
// deletion.
#include <unistd.h>

#include <cerrno>

#include "client/arguments.h"
#include "client/client.h"
#include "client/reply.h"
#include "common/fs.h"
#include "common/secret.h"
#include "common/text.h"
#include "proto/account.h"

namespace tvx::client {

namespace {

// The fields every sign-in takes from the account record alike.
// The profile's token moves into the session; its copy is wiped.
StoredSession session_from_profile(proto::UserProfile& p, std::int32_t login_type) {
  StoredSession s;
  s.uid = p.uid;
  if (p.token) s.token = SecretText(std::move(*p.token));
  wipe(p.token);
  s.login_type = login_type;
  s.is_expire = p.user_status == 2;
  s.expire_time = p.expiretime;
  s.vip_type = p.vip_type.value_or(0);
  s.email = p.email;
  return s;
}

}  // namespace

CoreResult<json::Value> Client::login_sms(const json::Value& request) {
  const std::int32_t country_code = read_country_code(request);
  const std::string mobile = read_text(request, "mobile");
  const std::string sms_code = read_text(request, "sms_code");
  if (country_code <= 0 || !is_digits(mobile, 6) || !is_digits(sms_code, 4)) {
    return fail_with("PHONE", "手机号或验证码不完整");
  }
  // Digits alone don't guarantee a number: twenty nines, for instance, exceed 64 bits.
  auto phone = text::parse_u64(mobile);
  if (!phone) return fail_with("PHONE", "手机号不是数字");

  proto::SignupBySmsCodeRequest req;
  req.country_code = country_code;
  req.phone = *phone;
  req.sms_code = sms_code;
  auto reply = handle_reply<proto::SignupBySmsCodeResponse>(call_rpc("signup.SignupBySmsCode", req.encode(), false));
  if (!reply) return fail(std::move(reply).error());
  // A refused code returns above and leaves the captcha state alone; from here on the service has
  // accepted it.
  clear_captcha_state();
  if (!reply->profile) return fail_with("PROTO", "登录响应没有用户");

  StoredSession next = session_from_profile(*reply->profile, 1);
  // Number and country code are kept as the user entered them, not read from the profile as in
  // anonymous sign-in.
  next.country_code = std::to_string(country_code);
  next.phone = mobile;
  // save_session takes no argument, so the new session must be in place before the call.
  session = std::move(next);
  if (auto saved = save_session(); !saved) return fail(std::move(saved).error());
  return snapshot();
}

CoreResult<json::Value> Client::anonymous_sign_in() {
  proto::AnonymousRegistRequest req;
  req.kind = 1;
  auto reply = handle_reply<proto::AnonymousRegistResponse>(call_rpc("signup.ActiveAnonymous", req.encode(), false));
  if (!reply) return fail(std::move(reply).error());
  if (!reply->profile) {
    wipe(reply->password);
    return fail_with("PROTO", "匿名响应没有用户");
  }

  proto::UserProfile& p = *reply->profile;
  StoredSession next = session_from_profile(p, 3);
  if (p.country_code) next.country_code = std::to_string(*p.country_code);
  if (p.phone) next.phone = std::to_string(*p.phone);
  session = std::move(next);
  if (auto saved = save_session(); !saved) {
    wipe(reply->password);
    return fail(std::move(saved).error());
  }

  auto secret = check_session_secret(reply->password);
  wipe(reply->password);
  if (!secret) {
    // A session whose file holds the password is not kept anywhere.
    session.reset();
    ::unlink(fs::join(config.data_dir, kSessionFile).c_str());
    return fail(std::move(secret).error());
  }
  clear_captcha_state();
  return snapshot();
}

CoreResult<void> Client::check_session_secret(const std::optional<std::string>& password) const {
  // An empty password is no secret; as a substring it would match every file.
  if (!password || password->empty()) return {};
  auto text = fs::read_file(fs::join(config.data_dir, kSessionFile));
  std::string contents = text ? std::move(*text) : std::string();
  bool leaked = contents.find(*password) != std::string::npos;
  wipe(contents);
  if (leaked) return fail_with("SECRET_LEAK", "session.json 不应包含密码");
  return {};
}

CoreResult<void> Client::refresh_status() {
  if (!session) return fail_with("NEED_SESSION", "请先匿名登录");
  proto::Writer w;
  w.uint64(2, session->uid);
  auto reply = handle_reply<proto::GetUserStatusResponse>(call_rpc("account.GetUserStatus", w.take(), true));
  if (!reply) return fail(std::move(reply).error());
  if (!reply->profile) return {};

  proto::UserProfile& p = *reply->profile;
  if (p.token) session->token = SecretText(std::move(*p.token));
  wipe(p.token);
  session->is_expire = p.user_status == 2;
  session->expire_time = p.expiretime;
  if (p.vip_type) session->vip_type = *p.vip_type;
  return save_session();
}

CoreResult<json::Value> Client::delete_account() {
  if (!session) return fail_with("NEED_SESSION", "请先登录");
  proto::LogoutDeviceRequest req;
  req.uid = session->uid;
  req.kind = 1;
  auto reply = handle_reply<proto::LogoutDeviceResponse>(call_rpc("account.LogoutDevice", req.encode(), true));
  if (!reply) return fail(std::move(reply).error());
  // Local sign-out follows only a confirmed deletion. If the call fails, the session stays and the
  // user can try again.
  return logout_local();
}

}  // namespace tvx::client
