// "request_sms" and "captcha_callback": no SMS code is asked for without a
// passed captcha bound to the same challenge, phone and app id.
#include "captcha/app_id.h"
#include "captcha/challenge.h"
#include "client/app_config.h"
#include "client/arguments.h"
#include "client/client.h"
#include "client/reply.h"
#include "client/web.h"
#include "common/text.h"
#include "identity/identity.h"
#include "proto/account.h"

namespace tvx::client {

namespace {

constexpr const char* kNotPassed = "安全验证没有完成，验证码未发送。请重新获取验证码。";
constexpr const char* kExpired = "安全验证已过期，请重新完成。";

Unexpected<CoreError> app_id_missing() {
  return fail_with("CAPTCHA_APP_ID_MISSING", "安全验证配置暂不可用，验证码未发送。请稍后重试。");
}

// The first step of an SMS request ends in this error by design: its further members are what the
// caller needs to show the captcha page and to name the challenge later.
CoreError need_captcha(const captcha::PendingChallenge& c) {
  const std::string origin = std::string("https://") + TOLVEX_CAPTCHA_HOST;
  CoreError e("NEED_CAPTCHA", "请完成安全验证后再发送验证码");
  e.with("challenge_id", c.challenge_id)
      .with("app_id", c.app_id)
      .with("page", std::string(captcha::kPage))
      .with("script_origin", origin)
      .with("script_url", origin + std::string(captcha::kScriptPath));
  return e;
}

// Only the app id is taken from the document; the line list stays as it is.
std::optional<std::string> fetch_app_id(const http::Transport& web, const std::string& language) {
  AppConfigUrls urls = app_config_urls(language);
  // The fallback document is also tried when the first one loads but holds no app id, not only
  // when loading fails.
  for (const std::string* url : {&urls.language, &urls.fallback}) {
    auto doc = get_json(web, *url);
    if (!doc) continue;
    if (auto id = captcha::configured_app_id(&*doc)) return id;
  }
  return std::nullopt;
}

}  // namespace

// Runs in two steps. Without challenge_id it opens a challenge and fails with NEED_CAPTCHA;
// captcha_callback then turns the pending challenge into an accepted one; a second call with that
// challenge_id uses the ticket to ask for the code. Phone and country code must be sent again and
// be the same.
CoreResult<json::Value> Client::request_sms(const json::Value& request) {
  const std::int32_t country_code = read_country_code(request);
  const std::string* mobile = json::get_string(request, "mobile");
  if (mobile == nullptr || country_code <= 0 || !is_digits(*mobile, 6)) {
    return fail_with("PHONE", "国家码和手机号不正确");
  }
  auto phone = text::parse_u64(*mobile);
  if (!phone) return fail_with("PHONE", "手机号不是数字");

  const json::Value* challenge = json::get_member(request, "challenge_id");
  if (challenge == nullptr) {
    clear_captcha_state();
    // An app id already known, for example from refresh_lines, is reused without a download.
    if (!captcha_app_id) captcha_app_id = fetch_app_id(*transports.web, config.language);
    if (!captcha_app_id) return app_id_missing();
    auto id = identity::random_uuid();
    if (!id) return fail_with("CAPTCHA_REJECTED", "无法开始安全验证，请重试");
    pending_captcha = captcha::open_challenge(std::move(*id), country_code, *mobile, *captcha_app_id, now_ms());
    return fail(need_captcha(*pending_captcha));
  }

  // Only a missing member starts a new challenge. An empty or non-text id is an error and leaves
  // the captcha state untouched.
  if (!challenge->is_string() || challenge->get_ref<const std::string&>().empty()) {
    return fail_with("CAPTCHA_REJECTED", kNotPassed);
  }
  // Not fetched here, unlike in the first step: the ticket was accepted for the app id already
  // held.
  if (!captcha_app_id) return app_id_missing();
  auto ticket = captcha::take_ticket(accepted_captcha, challenge->get_ref<const std::string&>(), country_code,
                                     *mobile, *captcha_app_id, now_ms());
  if (!ticket) {
    if (ticket.error().expired) return fail_with("CAPTCHA_EXPIRED", kExpired);
    return fail_with("CAPTCHA_REJECTED", kNotPassed);
  }

  proto::SignupSendSmsCodeRequest req;
  req.country_code = country_code;
  req.phone = *phone;
  req.ticket = std::move(ticket->ticket);
  req.randstr = std::move(ticket->randstr);
  auto reply =
      handle_reply<proto::SignupSendSmsCodeResponse>(call_rpc("signup.SignupSendSmsCode", req.encode(), false));
  if (!reply) return fail(std::move(reply).error());

  json::Value out = snapshot();
  // delay is null when the service names none, so the member is present either way.
  out["sms"] = json::Value::object({{"delay", reply->delay ? json::Value(*reply->delay) : json::Value(nullptr)}});
  return out;
}

CoreResult<json::Value> Client::captcha_callback(const json::Value& request) {
  const std::int32_t country_code = read_country_code(request);
  const std::string mobile = read_text(request, "mobile");
  const json::Value* member = json::get_member(request, "message");
  // A missing message is passed on as null, leaving the verdict to accept_callback.
  const json::Value message = member ? *member : json::Value(nullptr);
  const std::uint64_t now = now_ms();

  const std::string* challenge = json::get_string(request, "challenge_id");
  // The presence tests come first because the comparisons dereference both optionals. A mismatch
  // clears nothing: if challenge A was replaced by B, a late message for A is refused while B
  // stays pending.
  bool matches = pending_captcha && challenge && *challenge == pending_captcha->challenge_id && captcha_app_id &&
                 *captcha_app_id == pending_captcha->app_id && country_code == pending_captcha->country_code &&
                 mobile == pending_captcha->phone;
  if (!matches) return fail_with("CAPTCHA_REJECTED", kNotPassed);

  captcha::CallbackOutcome outcome = captcha::accept_callback(*pending_captcha, message, country_code, mobile, now);
  // Must come before the clearing below: the challenge stays pending so that a later message can
  // still finish it.
  if (std::holds_alternative<captcha::Waiting>(outcome)) return snapshot();
  if (auto* accepted = std::get_if<captcha::Accepted>(&outcome)) {
    // The challenge moves from pending to accepted, so a repeated callback for it no longer
    // matches. The caller now has to repeat request_sms with the same challenge_id.
    pending_captcha.reset();
    accepted_captcha = std::move(accepted->record);
    json::Value out = snapshot();
    out["captcha_accepted"] = true;
    return out;
  }

  // The remaining outcomes all end the challenge, and the user has to start over with a new one.
  clear_captcha_state();
  if (std::holds_alternative<captcha::Cancelled>(outcome)) return fail_with("CAPTCHA_CANCELLED", "已取消安全验证");
  if (std::holds_alternative<captcha::Expired>(outcome)) return fail_with("CAPTCHA_EXPIRED", kExpired);
  // Waiting, Accepted, Cancelled and Expired are dealt with above, which leaves Rejected. A
  // further alternative in the variant needs its own branch before this line, or std::get throws.
  const std::string& reason = std::get<captcha::Rejected>(outcome).reason;
  if (reason == "page") return fail_with("CAPTCHA_REJECTED", "安全验证暂不可用。请检查网络后重试。");
  if (reason == "timeout") return fail_with("CAPTCHA_REJECTED", "安全验证加载超时。请重新获取验证码。");
  return fail_with("CAPTCHA_REJECTED", kNotPassed);
}

}  // namespace tvx::client
