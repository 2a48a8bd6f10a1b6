// What the user and the system tunnel ask of the model: each action checks
// its guards, sends at most one command and says what follows its reply.
#include "model/app_model.h"
#include "model/sign_in_form.h"

#include <utility>

namespace tvx::app {
namespace {

json::Value op(const char* name) { return json::Value::object({{"op", name}}); }

// These statuses mean a requested stop needs no more watching. "disconnecting" is among them, so
// the watchdog covers the wait until the system reacts, not the time the tunnel takes to go down.
bool ends_a_stop(const std::string& status) {
  return status == "disconnecting" || status == "disconnected" || status == "invalid" || status == "failed";
}

}  // namespace

// Handlers hold the model weakly and do nothing once it is gone.
template <class F>
auto weakly(std::weak_ptr<AppModel> weak, F f) {
  // The locked pointer keeps the model alive for the whole call, so f can take a plain reference.
  return [weak = std::move(weak), f = std::move(f)](auto&&... args) {
    if (auto self = weak.lock()) f(*self, std::forward<decltype(args)>(args)...);
  };
}

void AppModel::bootstrap() {
  if (!snapshot_.empty() || busy_) return;
  // A tunnel left running by an earlier app is learned only after the reply.
  if (deps_.tunnel && deps_.tunnel->answers_refresh()) awaiting_first_status_ = true;
  send_request(op("bootstrap"), true, false, weakly(weak_from_this(), [](AppModel& m, const json::Value&) { m.did_bootstrap(); }),
               weakly(weak_from_this(), [](AppModel& m) {
                 // Without a state document nothing asks the system: do not wait for it.
                 if (m.snapshot_.empty()) m.first_status_known();
               }));
}

bool AppModel::hold_until_first_status(Held action, std::optional<std::string> key) {
  if (!awaiting_first_status_) return false;
  // The last command wins, as it would have once the status was known.
  held_ = action;
  held_key_ = std::move(key);
  if (!held_timeout_) {
    held_timeout_ = deps_.main_queue->after(kFirstStatusWait, weakly(weak_from_this(), [](AppModel& m) { m.first_status_known(); }));
  }
  return true;
}

void AppModel::first_status_known() {
  if (!awaiting_first_status_) return;
  awaiting_first_status_ = false;
  if (held_timeout_) held_timeout_->cancel();
  held_timeout_.reset();
  const Held action = std::exchange(held_, Held::none);
  if (action == Held::connect) connect(std::exchange(held_key_, std::nullopt));
  if (action == Held::disconnect) disconnect();
}

void AppModel::did_bootstrap() {
  // The lines section may have been opened before the first snapshot arrived. section_did_change()
  // loads nothing while the snapshot is empty, so that load is made up for here.
  if (privacy_agreed() && section_ == Section::lines && lines_.empty()) refresh_lines();
  if (deps_.tunnel) {
    deps_.tunnel->set_handler(weakly(weak_from_this(), [](AppModel& m, const TunnelEvent& event) { m.handle_tunnel_event(event); }));
    deps_.tunnel->refresh();
  }
  // stop_system_tunnel() passes the stop on even when the snapshot says disconnected, so a tunnel
  // the core does not know of is also told to stop.
  if (!privacy_agreed()) stop_system_tunnel();
  if (deps_.activator) deps_.activator->set_on_approval(weakly(weak_from_this(), [](AppModel& m) { m.resume_after_approval(); }));
}

void AppModel::refresh_lines() {
  if (loading_lines_) return;
  set_loading_lines(true);
  // The flag is cleared in the finish slot, which also runs after a failure; in the success slot,
  // one failed load would block every later one. The success slot stays empty because
  // handle_reply() stores the lines itself.
  send_request(op("refresh_lines"), true, false, {}, weakly(weak_from_this(), [](AppModel& m) { m.set_loading_lines(false); }));
}

void AppModel::refresh_status() {
  if (!session() || busy_) return;
  send_request(op("refresh_status"), true, false);
}

void AppModel::select_line(const std::string& key) {
  if (!privacy_agreed() || busy_ || is_transitioning() || is_connected() || vpn_status() == "not_activated") return;
  if (auto selected = selected_line(); selected && selected->id == key) return;
  json::Value request = op("select_line");
  request["key"] = key;
  send_request(std::move(request), true, false);
}

void AppModel::connect(std::optional<std::string> key) {
  if (hold_until_first_status(Held::connect, key)) return;
  if (!privacy_agreed() || show_notice_ || show_login_) return;
  set_requesting_connection(notice_agreed() && session().has_value());
  json::Value request = op("connect");
  if (key) request["key"] = *key;
  const std::uint64_t ticket = ++connect_ticket_;
  send_request(std::move(request), true, false,
               weakly(weak_from_this(), [ticket](AppModel& m, const json::Value& data) { m.connect_succeeded(data, ticket); }),
               weakly(weak_from_this(), [](AppModel& m) { m.connect_finished(); }));
}

void AppModel::connect_succeeded(const json::Value& data, std::uint64_t ticket) {
  if (stopped_ticket_ >= ticket) {
    // Stopped after this connect was sent: its reply must not start the
    // tunnel again, and what it prepared is dismissed unless a newer connect
    // is on its way.
    if (ticket == connect_ticket_) send_request(op("disconnect"), true, false);
    return;
  }
  if (!privacy_agreed() || !notice_agreed()) return;
  const json::Value* vpn = json::get_member(data, "vpn");
  const json::Value* provider = vpn && vpn->is_object() ? json::get_member(*vpn, "provider") : nullptr;
  if (provider == nullptr || !provider->is_object() || !deps_.tunnel) return;
  activating_system_tunnel_ = true;
  const std::uint64_t start = ++system_start_;
  auto client = deps_.client;
  auto login_provider = [client](std::uint64_t uid, std::function<void(std::optional<json::Value>)> completion) {
    client->copy_tunnel_login(uid, std::move(completion));
  };
  auto weak = weak_from_this();
  deps_.tunnel->start(*provider, login_provider, [weak, start, ticket](const TunnelEvent& event) {
    auto self = weak.lock();
    if (!self) return;
    auto done = [weak, start] {
      // A start that a newer one replaced leaves that one's flags alone.
      if (auto model = weak.lock(); model && model->system_start_ == start) {
        model->activating_system_tunnel_ = false;
        model->set_requesting_connection(false);
      }
    };
    // A start the user stopped meanwhile ends as asked: its cancellation is
    // no failure to show, the stop's own statuses tell what became of it.
    if (event.kind == TunnelEvent::Kind::failure && self->stopped_ticket_ >= ticket) return done();
    self->handle_tunnel_event(event, done);
  });
}

void AppModel::connect_finished() {
  if (!activating_system_tunnel_) set_requesting_connection(false);
}

void AppModel::disconnect() {
  if (hold_until_first_status(Held::disconnect)) return;
  stopped_ticket_ = connect_ticket_;
  // A tunnel on its way up (or logging in again) is stopped like a connected
  // one: resetting only the core's state would leave it running.
  const std::string status = vpn_status();
  if (is_connected() || status == "connecting" || status == "reasserting" || activating_system_tunnel_) {
    stop_system_tunnel();
    return;
  }
  send_request(op("disconnect"), true, false);
}

void AppModel::perform_primary_action() {
  if (!privacy_agreed() || busy_ || is_transitioning()) return;
  std::string action = primary_action();
  if (action == "disconnect" || action == "dismiss") {
    disconnect();
  } else if (action == "configure" || action == "recover" || action == "connect") {
    connect();
  }
}

void AppModel::cancel_connecting() {
  // is_connecting() is false while a request or a local start or stop is pending, so this acts
  // only on an attempt the snapshot itself reports.
  if (!is_connecting()) return;
  stop_system_tunnel();
}

void AppModel::stop_system_tunnel() {
  stopped_ticket_ = connect_ticket_;
  if (requesting_disconnect_) return;
  std::string status = vpn_status();
  if (is_connected() || status == "connecting" || status == "reasserting") {
    set_requesting_disconnect(true);
    start_disconnect_watchdog();
  }
  if (!deps_.tunnel) return;
  deps_.tunnel->stop([weak = weak_from_this()](const std::string& message) {
    if (auto self = weak.lock()) {
      self->cancel_disconnect_watchdog();
      self->set_banner(message);
    }
  });
}

void AppModel::start_disconnect_watchdog() {
  if (disconnect_timeout_) disconnect_timeout_->cancel();
  disconnect_timeout_ = deps_.main_queue->after(kDisconnectWatchdog, weakly(weak_from_this(), [](AppModel& m) { m.disconnect_watchdog_fired(); }));
}

void AppModel::disconnect_watchdog_fired() {
  // Clearing requesting_disconnect_ is what makes a retry possible, since stop_system_tunnel()
  // returns early while it is set.
  cancel_disconnect_watchdog();
  set_banner(std::string("系统尚未确认断开，请检查 VPN 状态后重试。"));
  if (deps_.tunnel) deps_.tunnel->refresh();
}

void AppModel::cancel_disconnect_watchdog() {
  // Without a pending stop this does nothing, so callers need not check first. The flag and the
  // timer end together.
  if (!requesting_disconnect_) return;
  if (disconnect_timeout_) disconnect_timeout_->cancel();
  disconnect_timeout_.reset();
  set_requesting_disconnect(false);
}

void AppModel::handle_tunnel_event(const TunnelEvent& event, Finish completion) {
  json::Value request;
  if (event.kind == TunnelEvent::Kind::failure) {
    request = op("report_tunnel_failure");
    request["message"] = event.message;
    request["seq"] = event.seq;
  } else {
    request = op("apply_system_status");
    request["code"] = event.code;
    request["seq"] = event.seq;
    if (event.since_ms) request["connected_since_ms"] = *event.since_ms;
  }
  auto weak = weak_from_this();
  send_request(std::move(request), false, false, {}, [weak, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    if (ends_a_stop(self->vpn_status())) self->cancel_disconnect_watchdog();
    if (completion) completion();
    self->first_status_known();
  });
}

void AppModel::resume_after_approval() {
  // Approval can arrive at any moment. Without a session, connect() could bring up the sign-in
  // form unasked, so the attempt is resumed only for a signed-in, idle model.
  if (!session() || is_connected() || !privacy_agreed() || busy_ || is_transitioning()) return;
  connect();
}

void AppModel::agree_privacy() {
  json::Value request = op("agree_privacy");
  request["agreed"] = true;
  send_request(std::move(request), true, false, [weak = weak_from_this()](const json::Value&) {
    auto self = weak.lock();
    if (!self) return;
    // While this flag is set, privacy_agreed() is false whatever the snapshot says, so it must
    // fall once the core has accepted the consent.
    self->set_withdrawing_privacy_consent(false);
    if (self->section_ == Section::lines && self->lines_.empty()) self->refresh_lines();
  });
}

void AppModel::withdraw_privacy_consent() {
  // Raised first, this makes privacy_agreed() false at once, without waiting for the core, and a
  // failed reply does not lower it again. The start_after flags are cleared before the dialogs
  // close, so that closing them does not set off a connection.
  set_withdrawing_privacy_consent(true);
  start_after_notice_dismissal_ = false;
  start_after_sign_in_ = false;
  set_show_login(false);
  set_show_notice(false);
  set_captcha_challenge(std::nullopt);
  stop_system_tunnel();
  json::Value request = op("agree_privacy");
  request["agreed"] = false;
  send_request(std::move(request), true, false);
}

void AppModel::agree_notice() {
  if (!show_notice_ || !privacy_agreed() || busy_) return;
  json::Value request = op("agree_notice");
  request["agreed"] = true;
  send_request(std::move(request), true, false, [weak = weak_from_this()](const json::Value&) {
    auto self = weak.lock();
    if (!self) return;
    if (self->show_notice_ && self->privacy_agreed() && self->notice_agreed()) {
      // Set before the notice is hidden: hiding it notifies observers at once, and they must
      // already find the flag.
      self->start_after_notice_dismissal_ = true;
      self->set_show_notice(false);
    }
  });
}

void AppModel::sign_in_anonymously() {
  if (busy_ || session()) return;
  // With the form open, an error belongs in it; otherwise it goes to the banner.
  send_request(op("anonymous_sign_in"), true, show_login_, weakly(weak_from_this(), [](AppModel& m, const json::Value&) { m.did_sign_in(); }));
}

void AppModel::request_sms() {
  if (busy_ || session() || captcha_challenge_ || !can_request_sms()) return;
  auto code = parse_calling_code(country_code_);
  if (!code) return;
  // A request is allowed again from the exact retry moment on, not only after it.
  if (sms_retry_date_ && *sms_retry_date_ > now()) return;
  json::Value request = op("request_sms");
  request["country_code"] = *code;
  request["mobile"] = phone_number_;
  // A NEED_CAPTCHA reply becomes a challenge in handle_reply(). From there the path runs through
  // handle_captcha_message() and request_sms_after_captcha() to code_sent().
  send_request(std::move(request), true, true);
}

void AppModel::handle_captcha_message(const json::Value& message, const CaptchaChallenge& challenge) {
  if (const std::string* type = json::get_string(message, "type"); type && *type == "ready") return;
  // Messages of a replaced challenge are dropped. Clearing the challenge before sending also makes
  // a second answer to the same one fall out here.
  if (!captcha_challenge_ || captcha_challenge_->id != challenge.id) return;
  set_captcha_challenge(std::nullopt);
  json::Value request = op("captcha_callback");
  request["country_code"] = challenge.country_code;
  request["mobile"] = challenge.mobile;
  request["challenge_id"] = challenge.id;
  request["message"] = message;
  send_request(std::move(request), true, true, [weak = weak_from_this(), challenge](const json::Value& data) {
    auto self = weak.lock();
    if (!self) return;
    const bool* accepted = json::get_bool(data, "captcha_accepted");
    if (accepted && *accepted) self->request_sms_after_captcha(challenge);
  });
}

// The form can be edited while a captcha or a request is under way; this tells whether it still
// holds the number the challenge was issued for.
bool AppModel::form_matches(const CaptchaChallenge& challenge) const {
  auto code = parse_calling_code(country_code_);
  return code && *code == challenge.country_code && phone_number_ == challenge.mobile;
}

void AppModel::request_sms_after_captcha(const CaptchaChallenge& challenge) {
  if (session() || !form_matches(challenge)) return;
  json::Value request = op("request_sms");
  request["country_code"] = challenge.country_code;
  request["mobile"] = challenge.mobile;
  request["challenge_id"] = challenge.id;
  send_request(std::move(request), true, true, [weak = weak_from_this(), challenge](const json::Value& data) {
    if (auto self = weak.lock()) self->code_sent(challenge, data);
  });
}

void AppModel::code_sent(const CaptchaChallenge& challenge, const json::Value& data) {
  if (!form_matches(challenge)) return;
  const json::Value* sms = json::get_member(data, "sms");
  if (sms == nullptr || !sms->is_object()) return;
  set_sms_code("");
  set_sms_hint("验证码已发送");
  // The wait is never under 60 seconds: a delay of 90 gives 90, while 30, a negative, a non-number
  // or a missing delay gives 60.
  std::int64_t interval = 60;
  if (const json::Value* delay = json::get_member(*sms, "delay")) {
    if (auto d = json::as_i64(*delay); d && *d >= 61) interval = *d;
  }
  set_sms_retry_date(now() + std::chrono::seconds(interval));
}

void AppModel::sign_in_with_sms() {
  if (busy_ || session() || !can_sign_in()) return;
  auto code = parse_calling_code(country_code_);
  if (!code) return;
  json::Value request = op("login_sms");
  request["country_code"] = *code;
  request["mobile"] = phone_number_;
  request["sms_code"] = sms_code_;
  send_request(std::move(request), true, true, weakly(weak_from_this(), [](AppModel& m, const json::Value&) { m.did_sign_in(); }));
}

void AppModel::did_sign_in() {
  if (!session()) return;
  if (start_after_sign_in_ && show_login_ && privacy_agreed()) {
    bool notice = notice_agreed();
    start_after_sign_in_ = false;
    // The form must be closed before connect(), which returns early while show_login_ is set.
    set_show_login(false);
    set_phone_number("");
    // set_phone_number() resets the progress only when the number changes. After an anonymous
    // sign-in it may have been empty already, so the reset is made explicitly.
    reset_login_progress();
    if (notice) connect();
    return;
  }
  start_after_sign_in_ = false;
  set_show_login(false);
  set_phone_number("");
  reset_login_progress();
}

void AppModel::log_out() {
  if (!session() || !privacy_agreed() || busy_ || is_transitioning()) return;
  // The tunnel is stopped only once the core has confirmed the logout; a failed one leaves the
  // connection as it was.
  send_request(op("logout_local"), true, false, weakly(weak_from_this(), [](AppModel& m, const json::Value&) { m.stop_system_tunnel(); }));
}

void AppModel::delete_account() {
  if (!session() || !privacy_agreed() || busy_ || is_transitioning()) return;
  send_request(op("delete_account"), true, false, weakly(weak_from_this(), [](AppModel& m, const json::Value&) { m.stop_system_tunnel(); }));
}

}  // namespace tvx::app
