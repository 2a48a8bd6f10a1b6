/*
 * Takes one captcha run from loading the page to its final message. load_page starts the load and
 * keeps its identity; the callbacks then open one gate after another: the main document is allowed
 * once, its finish at the origin's URL starts the script, and only then are script messages heard.
 * Load failures, script failures and the page's own results meet in pass_terminal, where an atomic
 * flag lets the first through. Queued work and script callbacks hold the coordinator weakly, so
 * they do nothing once it is gone.
 */
#include "captcha/captcha_coordinator.h"

#include <QUrl>

namespace tvx::ui {

CaptchaOrigin captcha_origin_for_host(const std::string& host) { return {"https://" + host + "/", host}; }

const CaptchaOrigin& captcha_provider_origin() {
  static const CaptchaOrigin origin = captcha_origin_for_host(TOLVEX_CAPTCHA_HOST);
  return origin;
}

bool valid_captcha_app_id(std::string_view app_id) {
  if (app_id.empty() || app_id.size() > 32) return false;
  // Leading zeros are accepted: "0012" passes because of its "1", "000" does not.
  bool nonzero = false;
  for (char c : app_id) {
    if (c < '0' || c > '9') return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

bool is_allowed_subframe_url(const std::string& url, const std::string& provider_host) {
  if (url == "about:blank") return true;
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.scheme() != QStringLiteral("https")) return false;
  // Compared in the encoded (ASCII) form and for equality, so provider_host must be given in that
  // form and a subdomain of it does not match.
  if (u.host(QUrl::FullyEncoded).toStdString() != provider_host) return false;
  // QUrl answers -1 when the URL names no port.
  return u.port() == -1 || u.port() == 443;
}

CaptchaMessage captcha_error(std::string_view reason) {
  return CaptchaMessage{{"type", "error"}, {"reason", std::string(reason)}};
}

std::shared_ptr<CaptchaCoordinator> CaptchaCoordinator::create(std::string app_id, CaptchaMessageAction on_message,
                                                               std::function<std::optional<std::string>()> read_page,
                                                               std::shared_ptr<platform::Queue> main,
                                                               CaptchaOrigin origin) {
  // std::make_shared could not reach the private constructor.
  return std::shared_ptr<CaptchaCoordinator>(new CaptchaCoordinator(
      std::move(app_id), std::move(on_message), std::move(read_page), std::move(main), std::move(origin)));
}

CaptchaCoordinator::CaptchaCoordinator(std::string app_id, CaptchaMessageAction on_message,
                                       std::function<std::optional<std::string>()> read_page,
                                       std::shared_ptr<platform::Queue> main, CaptchaOrigin origin)
    : app_id_(std::move(app_id)),
      on_message_(std::move(on_message)),
      read_page_(std::move(read_page)),
      main_(std::move(main)),
      origin_(std::move(origin)) {}

void CaptchaCoordinator::post_fail(std::string reason) {
  // Queued so that the failure arrives after the web view is set up.
  main_->async([weak = weak_from_this(), reason = std::move(reason)] {
    if (auto self = weak.lock()) self->fail(reason);
  });
}

void CaptchaCoordinator::load_page(CaptchaWebHost* host, const void* web_view_identity) {
  host_ = host;
  web_view_ = web_view_identity;
  if (!valid_captcha_app_id(app_id_)) {
    post_fail("app-id");
    return;
  }
  std::optional<std::string> html = read_page_ ? read_page_() : std::nullopt;
  if (!html) {
    post_fail("missing-page");
    return;
  }
  // Kept so that the navigation callbacks can tell this load from any other.
  page_navigation_ = host_->load_html(*html, origin_.url);
  if (!page_navigation_) post_fail("missing-page");
}

void CaptchaCoordinator::pass_terminal(CaptchaMessage message) {
  // exchange reads the old value and sets the new one in a single step, so a second terminal
  // message, even one raised from inside the action, stops here.
  if (finished_.exchange(true)) return;
  // Taken out before the call: the action may end this coordinator.
  auto action = on_message_;
  if (action) action(message);
}

void CaptchaCoordinator::fail(std::string_view reason) { pass_terminal(captcha_error(reason)); }

bool CaptchaCoordinator::decide_navigation_action(const NavigationAction& action) {
  if (finished_) return false;
  if (!action.has_target_frame) return false;
  if (!action.url) return false;
  if (!action.main_frame) return is_allowed_subframe_url(*action.url, origin_.host);
  // The main frame gets one grant: the first request, made by the program, for exactly the
  // origin's URL. A link click, a reload or a second request fails one of these tests. Subframes
  // were answered above and may navigate repeatedly.
  if (allowed_document_ || action.type != NavigationType::other || *action.url != origin_.url) return false;
  allowed_document_ = true;
  return true;
}

bool CaptchaCoordinator::decide_navigation_response(bool main_frame, const std::optional<std::string>& url) const {
  if (finished_) return false;
  if (!url) return false;
  // Once the page has loaded, no further main-frame document is accepted in its place.
  if (main_frame) return !loaded_document_ && *url == origin_.url;
  return is_allowed_subframe_url(*url, origin_.host);
}

void CaptchaCoordinator::did_finish_navigation(std::optional<int> navigation) {
  if (finished_ || !navigation || loaded_document_ || !page_navigation_ || *navigation != *page_navigation_) return;
  if (!host_) return;
  auto url = host_->current_url();
  if (!url || *url != origin_.url) return;
  // Set before the script starts, because did_receive_script_message drops whatever arrives while
  // this is false.
  loaded_document_ = true;
  host_->run_start_script(app_id_, [weak = weak_from_this()](bool ok) {
    auto self = weak.lock();
    // A true result only means that the captcha was started; its outcome comes later as a script
    // message.
    if (self && !ok) self->fail("script");
  });
}

void CaptchaCoordinator::did_fail_navigation(std::optional<int> navigation) {
  // A failure without an identity is taken as the page's own; with one it must equal
  // page_navigation_, so a failure of load 2 is ignored when the page was load 1.
  if (!navigation || navigation == page_navigation_) fail("navigation");
}

void CaptchaCoordinator::web_content_process_terminated() { fail("web-process"); }

void CaptchaCoordinator::did_receive_script_message(const ScriptSender& sender, const json::Value& body) {
  if (finished_ || !loaded_document_) return;
  if (sender.handler_name != kCaptchaHandlerName) return;
  if (sender.web_view != web_view_) return;
  if (!sender.main_frame) return;
  if (!sender.frame_url || *sender.frame_url != origin_.url) return;
  if (sender.origin_protocol != "https" || sender.origin_host != origin_.host) return;

  // A wrong sender was ignored above and the run goes on; from here a malformed body ends it with
  // "callback".
  const std::string* type = body.is_object() ? json::get_string(body, "type") : nullptr;
  if (!type) {
    fail("callback");
    return;
  }
  if (*type == "ready") {
    // "ready" is passed on once and leaves finished_ unset, so a terminal message can still
    // follow.
    if (rendered_) return;
    rendered_ = true;
    auto action = on_message_;
    if (action) action(CaptchaMessage{{"type", "ready"}});
    return;
  }
  if (*type == "success") {
    const std::string* ticket = json::get_string(body, "ticket");
    const std::string* randstr = json::get_string(body, "randstr");
    const json::Value* code = json::get_member(body, "errorCode");
    // A ticket "t1" with randstr "r" and errorCode 0 passes; errorCode "0" as text, or a ticket
    // "trerror_1", ends as "callback".
    bool ok = ticket && !ticket->empty() && !ticket->starts_with("trerror_") && randstr && !randstr->empty() &&
              code && code->is_number() && code->get<double>() == 0.0;
    if (!ok) {
      fail("callback");
      return;
    }
    // Built anew from the checked fields, so other keys of the body are not handed on.
    pass_terminal(CaptchaMessage{{"type", "success"}, {"ticket", *ticket}, {"randstr", *randstr}, {"errorCode", 0}});
    return;
  }
  if (*type == "cancel") {
    pass_terminal(CaptchaMessage{{"type", "cancel"}});
    return;
  }
  if (*type == "error") {
    fail("provider");
    return;
  }
  fail("callback");
}

void CaptchaCoordinator::tear_down() {
  // Set directly, not through pass_terminal, so the run ends without a message.
  finished_ = true;
  host_ = nullptr;
}

}  // namespace tvx::ui
