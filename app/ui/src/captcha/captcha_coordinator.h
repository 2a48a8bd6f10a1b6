// Polices the captcha page's web view: loads the bundled page in the
// provider's origin, allows only that one main-frame document and the
// provider's subframes, checks who posts a message and what it says, and lets
// exactly one terminal message through. Runs on the main queue; the web view
// adapter calls it from its callbacks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/queue.h"

namespace tvx::ui {

// {"type": ...} and the keys of its kind.
using CaptchaMessage = json::Value;
using CaptchaMessageAction = std::function<void(const CaptchaMessage&)>;

inline constexpr const char* kCaptchaHandlerName = "captchaHandler";
inline constexpr const char* kCaptchaPageName = "tencent_captcha";

struct CaptchaOrigin {
  std::string url;   // "https://<host>/"
  std::string host;
};
// The provider's origin from the build's captcha host, made once.
const CaptchaOrigin& captcha_provider_origin();
CaptchaOrigin captcha_origin_for_host(const std::string& host);

// 1 to 32 ASCII digits, not all "0".
bool valid_captcha_app_id(std::string_view app_id);
// "about:blank", or https on the provider's host with no port or port 443.
bool is_allowed_subframe_url(const std::string& url, const std::string& provider_host);
CaptchaMessage captcha_error(std::string_view reason);

// What the coordinator asks of the web view it serves.
class CaptchaWebHost {
 public:
  virtual ~CaptchaWebHost() = default;
  // Starts loading `html` with `base_url`; an identity for the load, or
  // nullopt when it did not start.
  virtual std::optional<int> load_html(const std::string& html, const std::string& base_url) = 0;
  // The main frame's current URL; nullopt when there is none.
  virtual std::optional<std::string> current_url() const = 0;
  // Runs "window.showCaptcha(appId);" in the page's main frame; `done(false)`
  // when it threw or its promise was rejected.
  virtual void run_start_script(const std::string& app_id, std::function<void(bool ok)> done) = 0;
};

enum class NavigationType { other, link_activated, form_submitted, back_forward, reload, form_resubmitted };

struct NavigationAction {
  bool has_target_frame = true;
  bool main_frame = true;
  std::optional<std::string> url;
  NavigationType type = NavigationType::other;
};

// Where a script message came from.
struct ScriptSender {
  std::string handler_name;
  const void* web_view = nullptr;
  bool main_frame = true;
  std::optional<std::string> frame_url;
  std::string origin_protocol;
  std::string origin_host;
};

class CaptchaCoordinator : public std::enable_shared_from_this<CaptchaCoordinator> {
 public:
  // `read_page` yields the page's text, nullopt when it is missing or not
  // UTF-8; `main` is the queue early failures are posted on.
  static std::shared_ptr<CaptchaCoordinator> create(std::string app_id, CaptchaMessageAction on_message,
                                                    std::function<std::optional<std::string>()> read_page,
                                                    std::shared_ptr<platform::Queue> main,
                                                    CaptchaOrigin origin = captcha_provider_origin());

  // `host` must outlive the coordinator's use of it (until tear_down).
  void load_page(CaptchaWebHost* host, const void* web_view_identity);

  bool decide_navigation_action(const NavigationAction& action);
  bool decide_navigation_response(bool main_frame, const std::optional<std::string>& url) const;
  void did_finish_navigation(std::optional<int> navigation);
  void did_fail_navigation(std::optional<int> navigation);
  void web_content_process_terminated();
  void did_receive_script_message(const ScriptSender& sender, const json::Value& body);
  // The web view is going away: nothing more is passed on.
  void tear_down();

  void fail(std::string_view reason);

  bool allowed_document() const { return allowed_document_; }
  bool loaded_document() const { return loaded_document_; }
  bool rendered() const { return rendered_; }
  bool finished() const { return finished_.load(); }
  const CaptchaOrigin& origin() const { return origin_; }

 private:
  CaptchaCoordinator(std::string app_id, CaptchaMessageAction on_message,
                     std::function<std::optional<std::string>()> read_page, std::shared_ptr<platform::Queue> main,
                     CaptchaOrigin origin);
  void pass_terminal(CaptchaMessage message);
  void post_fail(std::string reason);

  std::string app_id_;
  CaptchaMessageAction on_message_;
  std::function<std::optional<std::string>()> read_page_;
  std::shared_ptr<platform::Queue> main_;
  CaptchaOrigin origin_;
  CaptchaWebHost* host_ = nullptr;
  const void* web_view_ = nullptr;
  std::optional<int> page_navigation_;
  bool allowed_document_ = false;
  bool loaded_document_ = false;
  bool rendered_ = false;
  // Read by the request interceptor too.
  std::atomic<bool> finished_{false};
};

}  // namespace tvx::ui
