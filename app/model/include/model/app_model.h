// The app's one observable model: the core's last state document, the lines
// read from it, and what exists only while the app runs (requests in flight,
// banner, sign-in form). Used only on the main queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core_client.h"
#include "common/json.h"
#include "lines/speed_line.h"
#include "platform/queue.h"
#include "system/tunnel_controlling.h"
#include "system/tunnel_event.h"

namespace tvx::app {

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  // In sidebar order.
  enum class Section { home, lines, membership, profile };
  static constexpr Section kSections[] = {Section::home, Section::lines, Section::membership, Section::profile};
  static const char* raw_value(Section s);
  static std::optional<Section> section_from_raw(std::string_view raw);
  // The localised title ("首页", "线路", "会员", "我的" through tr()).
  static std::string title(Section s);

  struct CaptchaChallenge {
    std::string id;
    std::string app_id;
    std::int32_t country_code = 0;
    std::string mobile;
    bool operator==(const CaptchaChallenge&) const = default;
  };

  using Time = std::chrono::system_clock::time_point;
  using WallClock = std::function<Time()>;

  // client and main_queue are required; without a tunnel or an activator
  // the model simply has no system side.
  struct Dependencies {
    std::shared_ptr<CoreClient> client;
    // Replies, tunnel events and the disconnect watchdog all run here.
    std::shared_ptr<platform::Queue> main_queue;
    std::shared_ptr<TunnelControlling> tunnel;
    std::shared_ptr<ExtensionActivating> activator;
    // Now, for the SMS retry date; the system clock when empty.
    WallClock wall_clock;
  };

  static std::shared_ptr<AppModel> create(Dependencies deps);
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // Runs `on_change` after any published property changed; keep the token,
  // dropping it ends the observation.
  std::shared_ptr<void> observe(std::function<void()> on_change);

  // --- Published properties ---
  const json::Value& snapshot() const { return snapshot_; }
  void set_snapshot(json::Value v);
  const std::vector<SpeedLine>& lines() const { return lines_; }
  void set_lines(std::vector<SpeedLine> v);
  const std::vector<SpeedLine>& filtered_lines() const { return filtered_lines_; }
  void set_filtered_lines(std::vector<SpeedLine> v);
  bool busy() const { return busy_; }
  void set_busy(bool v);
  bool loading_lines() const { return loading_lines_; }
  void set_loading_lines(bool v);
  bool requesting_connection() const { return requesting_connection_; }
  void set_requesting_connection(bool v);
  bool requesting_disconnect() const { return requesting_disconnect_; }
  void set_requesting_disconnect(bool v);
  const std::optional<std::string>& banner() const { return banner_; }
  void set_banner(std::optional<std::string> v);
  bool show_notice() const { return show_notice_; }
  void set_show_notice(bool v);
  bool show_logout_confirmation() const { return show_logout_confirmation_; }
  void set_show_logout_confirmation(bool v);
  const std::string& query() const { return query_; }
  void set_query(std::string v);  // refilters when it changes
  Section section() const { return section_; }
  void set_section(Section v);  // may load the lines, see section_did_change
  bool show_login() const { return show_login_; }
  void set_show_login(bool v);
  const std::string& country_code() const { return country_code_; }
  void set_country_code(std::string v);  // resets the sign-in progress when it changes
  const std::string& phone_number() const { return phone_number_; }
  void set_phone_number(std::string v);  // likewise
  const std::string& sms_code() const { return sms_code_; }
  void set_sms_code(std::string v);
  const std::string& sms_hint() const { return sms_hint_; }
  void set_sms_hint(std::string v);
  const std::optional<Time>& sms_retry_date() const { return sms_retry_date_; }
  void set_sms_retry_date(std::optional<Time> v);
  const std::optional<std::string>& login_error() const { return login_error_; }
  void set_login_error(std::optional<std::string> v);
  const std::optional<CaptchaChallenge>& captcha_challenge() const { return captcha_challenge_; }
  void set_captcha_challenge(std::optional<CaptchaChallenge> v);
  bool withdrawing_privacy_consent() const { return withdrawing_privacy_consent_; }
  void set_withdrawing_privacy_consent(bool v);

  // --- Bookkeeping the main window reads and clears ---
  bool start_after_notice_dismissal() const { return start_after_notice_dismissal_; }
  void set_start_after_notice_dismissal(bool v) { start_after_notice_dismissal_ = v; }
  bool start_after_sign_in() const { return start_after_sign_in_; }
  void set_start_after_sign_in(bool v) { start_after_sign_in_ = v; }
  bool activating_system_tunnel() const { return activating_system_tunnel_; }
  std::int64_t pending_requests() const { return pending_requests_; }
  bool disconnect_watchdog_running() const { return disconnect_timeout_ != nullptr; }

  // --- Readers of the state document ---
  std::optional<json::Value> session() const;
  json::Value vpn() const;
  std::optional<SpeedLine> selected_line() const;
  std::string vpn_status() const;
  std::string primary_action() const;
  bool is_connected() const;
  std::optional<std::int64_t> connected_since_ms() const;
  bool privacy_agreed() const;
  bool notice_agreed() const;
  bool membership_active() const;
  bool is_transitioning() const;
  bool can_start_with_line() const;
  bool is_connecting() const;
  bool can_request_sms() const;
  bool can_sign_in() const;
  // A localisation key: "停止加速", "正在加速", "结束准备" or "启动加速".
  std::string primary_action_title() const;

  // --- Requests ---
  using DataHandler = std::function<void(const json::Value& data)>;
  using Finish = std::function<void()>;
  void send_request(json::Value request, bool tracks_busy, bool errors_to_login_error, DataHandler on_success = {},
                    Finish on_finish = {});
  // The payment commands: the reply as received, touching no model state.
  void payment(json::Value request, CoreClient::ReplyHandler completion);

  // --- Actions ---
  void bootstrap();
  void refresh_lines();
  void refresh_status();
  void select_line(const std::string& key);
  void connect(std::optional<std::string> key = std::nullopt);
  void disconnect();
  void perform_primary_action();
  void cancel_connecting();
  void stop_system_tunnel();
  void handle_tunnel_event(const TunnelEvent& event, Finish completion = {});
  void resume_after_approval();
  void agree_privacy();
  void withdraw_privacy_consent();
  void agree_notice();
  void sign_in_anonymously();
  void request_sms();
  void handle_captcha_message(const json::Value& message, const CaptchaChallenge& challenge);
  void request_sms_after_captcha(const CaptchaChallenge& challenge);
  void sign_in_with_sms();
  void log_out();
  void delete_account();

  void reset_login_progress();
  void refilter_lines();

  // The model's wall clock: what the SMS retry date is measured against (a
  // countdown view reads it too, so both move together in tests).
  Time now() const;

  // How long a requested stop may go unconfirmed.
  static constexpr std::chrono::seconds kDisconnectWatchdog{8};
  // How long a connect or disconnect asked before the system's first status
  // since the bootstrap waits for it.
  static constexpr std::chrono::seconds kFirstStatusWait{4};
  bool awaiting_first_status() const { return awaiting_first_status_; }

 private:
  explicit AppModel(Dependencies deps);
  struct Context;
  class Observers;

  void notify();
  template <class T>
  bool assign(T& field, T value);

  void finish_request(json::Value reply, const Context& context);
  void handle_reply(const json::Value& reply, const Context& context);
  void apply_captcha_rule(const json::Value& error, const json::Value& request, const std::string& message);

  void section_did_change(Section old_section);
  void did_bootstrap();
  void connect_succeeded(const json::Value& data, std::uint64_t ticket);
  void connect_finished();
  void did_sign_in();
  void code_sent(const CaptchaChallenge& challenge, const json::Value& data);
  bool form_matches(const CaptchaChallenge& challenge) const;
  void start_disconnect_watchdog();
  void cancel_disconnect_watchdog();
  void disconnect_watchdog_fired();
  // A connect or disconnect while the first status is awaited runs once it came.
  enum class Held { none, connect, disconnect };
  bool hold_until_first_status(Held action, std::optional<std::string> key = std::nullopt);
  void first_status_known();

  Dependencies deps_;
  std::shared_ptr<Observers> observers_;

  json::Value snapshot_ = json::Value::object();
  std::vector<SpeedLine> lines_;
  std::vector<SpeedLine> filtered_lines_;
  bool busy_ = false;
  bool loading_lines_ = false;
  bool requesting_connection_ = false;
  bool requesting_disconnect_ = false;
  std::optional<std::string> banner_;
  bool show_notice_ = false;
  bool show_logout_confirmation_ = false;
  std::string query_;
  Section section_ = Section::home;
  bool show_login_ = false;
  std::string country_code_ = "86";
  std::string phone_number_;
  std::string sms_code_;
  std::string sms_hint_;
  std::optional<Time> sms_retry_date_;
  std::optional<std::string> login_error_;
  std::optional<CaptchaChallenge> captcha_challenge_;
  bool withdrawing_privacy_consent_ = false;

  std::int64_t pending_requests_ = 0;
  bool start_after_notice_dismissal_ = false;
  bool start_after_sign_in_ = false;
  bool activating_system_tunnel_ = false;
  std::uint64_t system_start_ = 0;  // the latest system start; only its end clears the flags
  // From the bootstrap until the system's first status reached the core: what
  // the model believes of the tunnel until then may be wrong.
  bool awaiting_first_status_ = false;
  Held held_ = Held::none;
  std::optional<std::string> held_key_;
  std::shared_ptr<platform::Scheduled> held_timeout_;
  // Every connect takes a ticket; a stop or disconnect marks the tickets
  // taken before it, whose replies then start no tunnel (the later word wins).
  std::uint64_t connect_ticket_ = 0;
  std::uint64_t stopped_ticket_ = 0;
  std::shared_ptr<platform::Scheduled> disconnect_timeout_;
};

}  // namespace tvx::app
