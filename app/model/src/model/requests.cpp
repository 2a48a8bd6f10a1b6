// One road for every command: count it, send it, take the state document of
// its reply and turn its error into what the user sees.
#include "model/app_model.h"
#include "model/sign_in_form.h"

namespace tvx::app {

// What a reply needs once it arrives. The request is kept as a copy because the error rules depend
// on its op and form fields; the weak model lets a pending request outlive it.
struct AppModel::Context {
  std::weak_ptr<AppModel> model;
  bool tracks_busy = false;
  json::Value request;
  bool errors_to_login_error = false;
  DataHandler on_success;
  Finish on_finish;
};

void AppModel::send_request(json::Value request, bool tracks_busy, bool errors_to_login_error, DataHandler on_success,
                            Finish on_finish) {
  if (tracks_busy) {
    ++pending_requests_;
    set_busy(true);
    // Only the place where this request's own error would appear is cleared.
    if (errors_to_login_error) {
      set_login_error(std::nullopt);
    } else {
      set_banner(std::nullopt);
    }
  }
  auto context = std::make_shared<Context>(
      Context{weak_from_this(), tracks_busy, request, errors_to_login_error, std::move(on_success), std::move(on_finish)});
  deps_.client->invoke(std::move(request), [context](json::Value reply) {
    if (auto model = context->model.lock()) model->finish_request(std::move(reply), *context);
  });
}

void AppModel::finish_request(json::Value reply, const Context& context) {
  if (context.tracks_busy) {
    // Requests can overlap: with two in flight the first reply leaves 1 and busy_ stays true, the
    // second leaves 0. The count drops before the handlers run, so a request does not block its
    // own follow-up.
    --pending_requests_;
    set_busy(pending_requests_ > 0);
  }
  handle_reply(reply, context);
  if (context.on_finish) context.on_finish();
}

void AppModel::handle_reply(const json::Value& reply, const Context& context) {
  const std::string* op_text = json::get_string(context.request, "op");
  const std::string op = op_text ? *op_text : std::string();
  const bool* ok_flag = json::get_bool(reply, "ok");
  const bool ok = ok_flag && *ok_flag;

  const json::Value* data = json::get_member(reply, "data");
  // A "vpn" member marks the data as a state document. It is taken from failed replies too, before
  // the error is looked at.
  if (data && data->is_object() && data->contains("vpn")) {
    set_snapshot(*data);
    std::vector<SpeedLine> fresh = lines_of_document(*data);
    if (fresh != lines_) {
      set_lines(std::move(fresh));
      refilter_lines();
    }
    // The success handler runs only when the reply carries a state document; an ok reply without
    // one ends quietly.
    if (ok) {
      // The handler gets its own copy: it may replace the snapshot.
      if (context.on_success) context.on_success(json::Value(*data));
      return;
    }
  } else if (ok) {
    return;
  }
  // Untracked requests, such as forwarded tunnel events, update the state but show no error.
  if (!context.tracks_busy) return;

  const json::Value* error = json::get_member(reply, "error");
  std::optional<std::string> code;
  std::string message = "请求失败";
  if (error && error->is_object()) {
    if (const std::string* c = json::get_string(*error, "code")) code = *c;
    if (code == "PROTO" || code == "IO") {
      message = "暂时无法完成请求，请稍后重试。";
    } else if (code == "CONFIG" && op == "refresh_lines") {
      message = "暂时无法加载线路，请稍后重试。";
    } else if (const std::string* m = json::get_string(*error, "message")) {
      message = *m;
    }
  }

  // If consent was withdrawn meanwhile, no dialog opens and the error ends as a banner below.
  if (code == "NEED_NOTICE" && op == "connect" && privacy_agreed()) {
    set_show_notice(true);
    return;
  }
  if (code == "NEED_SESSION" && op == "connect" && privacy_agreed() && notice_agreed()) {
    start_after_sign_in_ = true;
    set_show_login(true);
    return;
  }
  if (code == "NEED_CAPTCHA" && op == "request_sms") {
    // The error cannot be null here, since the code was read from it.
    apply_captcha_rule(*error, context.request, message);
    return;
  }
  if (code == "EXPIRED" || code == "NEED_MEMBERSHIP") {
    set_section(Section::membership);
    set_banner(message);
    return;
  }
  if (code == "NEEDS_CONFIG" && op == "connect") {
    set_banner(std::string("当前线路暂时不可用，请更换线路后重试。"));
    return;
  }
  if (context.errors_to_login_error) {
    set_login_error(message);
  } else {
    set_banner(message);
  }
}

void AppModel::apply_captcha_rule(const json::Value& error, const json::Value& request, const std::string& message) {
  const json::Value* code_value = json::get_member(request, "country_code");
  std::optional<std::int64_t> code = code_value ? json::as_i64(*code_value) : std::nullopt;
  // The range is checked before the cast below: 2147483648 would not fit an int32 and is dropped.
  if (!code || *code < INT32_MIN || *code > INT32_MAX) return;
  auto form_code = parse_calling_code(country_code_);
  // A challenge for a number no longer in the form is dropped silently.
  if (!form_code || *form_code != *code) return;
  const std::string* mobile = json::get_string(request, "mobile");
  if (!mobile || *mobile != phone_number_) return;

  const std::string* app_id = json::get_string(error, "app_id");
  const std::string* challenge_id = json::get_string(error, "challenge_id");
  if (app_id && !app_id->empty() && challenge_id && !challenge_id->empty()) {
    set_captcha_challenge(CaptchaChallenge{*challenge_id, *app_id, static_cast<std::int32_t>(*code), *mobile});
    return;
  }
  // Without both ids no challenge can be shown, so the error text goes to the form.
  set_login_error(message);
}

void AppModel::payment(json::Value request, CoreClient::ReplyHandler completion) {
  deps_.client->invoke(std::move(request), std::move(completion));
}

}  // namespace tvx::app
