/*
 * Holds the model's state and tells observers about each change that goes through a setter.
 * Setters pass through assign(), which stores a value, notifies synchronously and reports whether
 * anything changed, so that dependent state can follow: the query refilters the lines, and the
 * phone number resets the sign-in progress. The readers compute their answers from the snapshot
 * document on each call and fall back to a disconnected, unconsented state while it is empty. Some
 * also weigh in the local request flags, which run ahead of the core's document.
 */
#include "model/app_model.h"

#include <list>

#include "model/localization.h"
#include "model/sign_in_form.h"

namespace tvx::app {

// Observers live in a list shared with their tokens, so a token outliving the
// model, or dropped while notifications run, is harmless.
class AppModel::Observers {
 public:
  using List = std::list<std::shared_ptr<std::function<void()>>>;

  // The token owns no object: it is a null shared_ptr whose deleter, which shared_ptr runs even
  // for null, removes the entry. A valid token therefore tests as false.
  std::shared_ptr<void> add(std::shared_ptr<Observers> self, std::function<void()> f) {
    auto entry = std::make_shared<std::function<void()>>(std::move(f));
    list_.push_back(entry);
    auto it = std::prev(list_.end());
    std::weak_ptr<Observers> weak = self;
    // The entry is emptied before it leaves the list, so a notify() already walking its copy skips
    // it. List iterators survive the removal of other entries, which keeps the stored one valid.
    return std::shared_ptr<void>(nullptr, [weak, it, entry](void*) {
      *entry = nullptr;
      if (auto o = weak.lock()) o->list_.erase(it);
    });
  }
  void notify() {
    // Copied: an observer may add or drop observers.
    std::vector<std::shared_ptr<std::function<void()>>> now(list_.begin(), list_.end());
    // An observer added during this round is first called in the next one.
    for (auto& f : now) {
      if (*f) (*f)();
    }
  }

 private:
  List list_;
};

const char* AppModel::raw_value(Section s) {
  switch (s) {
    case Section::home: return "home";
    case Section::lines: return "lines";
    case Section::membership: return "membership";
    case Section::profile: return "profile";
  }
  return "home";
}

std::optional<AppModel::Section> AppModel::section_from_raw(std::string_view raw) {
  for (Section s : kSections) {
    if (raw == raw_value(s)) return s;
  }
  return std::nullopt;
}

std::string AppModel::title(Section s) {
  switch (s) {
    case Section::home: return tr("首页");
    case Section::lines: return tr("线路");
    case Section::membership: return tr("会员");
    case Section::profile: return tr("我的");
  }
  return {};
}

AppModel::AppModel(Dependencies deps) : deps_(std::move(deps)), observers_(std::make_shared<Observers>()) {
  // Filled in here so that now() can call the clock without checking it.
  if (!deps_.wall_clock) deps_.wall_clock = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<AppModel> AppModel::create(Dependencies deps) {
  // The constructor is private, so make_shared cannot reach it. The model must be owned by a
  // shared_ptr, or weak_from_this() would yield handlers that never run.
  return std::shared_ptr<AppModel>(new AppModel(std::move(deps)));
}

std::shared_ptr<void> AppModel::observe(std::function<void()> on_change) {
  return observers_->add(observers_, std::move(on_change));
}

void AppModel::notify() { observers_->notify(); }

// An equal value is not announced, so an observer that writes back the same value does not cause
// endless rounds. Observers run before this returns and may re-enter the model; they already see
// the new field, but not yet what the setter updates afterwards.
template <class T>
bool AppModel::assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  notify();
  return true;
}

AppModel::Time AppModel::now() const { return deps_.wall_clock(); }

// --- Setters ---

void AppModel::set_snapshot(json::Value v) { assign(snapshot_, std::move(v)); }
void AppModel::set_lines(std::vector<SpeedLine> v) { assign(lines_, std::move(v)); }
void AppModel::set_filtered_lines(std::vector<SpeedLine> v) { assign(filtered_lines_, std::move(v)); }
void AppModel::set_busy(bool v) { assign(busy_, v); }
void AppModel::set_loading_lines(bool v) { assign(loading_lines_, v); }
void AppModel::set_requesting_connection(bool v) { assign(requesting_connection_, v); }
void AppModel::set_requesting_disconnect(bool v) { assign(requesting_disconnect_, v); }
void AppModel::set_banner(std::optional<std::string> v) { assign(banner_, std::move(v)); }
void AppModel::set_show_notice(bool v) { assign(show_notice_, v); }
void AppModel::set_show_logout_confirmation(bool v) { assign(show_logout_confirmation_, v); }
void AppModel::set_show_login(bool v) { assign(show_login_, v); }
void AppModel::set_sms_code(std::string v) { assign(sms_code_, std::move(v)); }
void AppModel::set_sms_hint(std::string v) { assign(sms_hint_, std::move(v)); }
void AppModel::set_sms_retry_date(std::optional<Time> v) { assign(sms_retry_date_, v); }
void AppModel::set_login_error(std::optional<std::string> v) { assign(login_error_, std::move(v)); }
void AppModel::set_captcha_challenge(std::optional<CaptchaChallenge> v) { assign(captcha_challenge_, std::move(v)); }
void AppModel::set_withdrawing_privacy_consent(bool v) { assign(withdrawing_privacy_consent_, v); }

void AppModel::set_query(std::string v) {
  if (assign(query_, std::move(v))) refilter_lines();
}

void AppModel::set_country_code(std::string v) {
  if (assign(country_code_, std::move(v))) reset_login_progress();
}

void AppModel::set_phone_number(std::string v) {
  if (assign(phone_number_, std::move(v))) reset_login_progress();
}

void AppModel::set_section(Section v) {
  Section old = section_;
  assign(section_, v);
  // Called even when the section stays the same; the old value lets it tell the difference.
  section_did_change(old);
}

// The challenge, code, hint, retry date and error all belong to one country code and number, so
// none may outlive a change of either.
void AppModel::reset_login_progress() {
  set_captcha_challenge(std::nullopt);
  set_sms_code("");
  set_sms_hint("");
  set_sms_retry_date(std::nullopt);
  set_login_error(std::nullopt);
}

void AppModel::section_did_change(Section old_section) {
  // An empty snapshot means bootstrap has not finished; did_bootstrap() then does the loading.
  if (section_ == Section::lines && old_section != section_ && !snapshot_.empty() && lines_.empty() &&
      !loading_lines_) {
    refresh_lines();
  }
}

void AppModel::refilter_lines() { set_filtered_lines(filter_lines(lines_, query_)); }

// --- Readers ---

namespace {

// The result points into v and is valid only while that document is unchanged. A missing member
// and one of another type both give null.
const json::Value* object_member(const json::Value& v, std::string_view key) {
  const json::Value* m = json::get_member(v, key);
  return m && m->is_object() ? m : nullptr;
}

// A missing or non-boolean member counts as false, so consent is never assumed from an incomplete
// document.
bool bool_member(const json::Value& v, std::string_view key) {
  const bool* b = json::get_bool(v, key);
  return b && *b;
}

}  // namespace

std::optional<json::Value> AppModel::session() const {
  if (const json::Value* s = object_member(snapshot_, "session")) return *s;
  return std::nullopt;
}

json::Value AppModel::vpn() const {
  if (const json::Value* v = object_member(snapshot_, "vpn")) return *v;
  return json::Value::object();
}

std::optional<SpeedLine> AppModel::selected_line() const {
  if (const json::Value* line = object_member(snapshot_, "selected_line")) return SpeedLine::from_json(*line);
  return std::nullopt;
}

std::string AppModel::vpn_status() const {
  const json::Value* v = object_member(snapshot_, "vpn");
  const std::string* s = v ? json::get_string(*v, "status") : nullptr;
  return s ? *s : "disconnected";
}

std::string AppModel::primary_action() const {
  const json::Value* v = object_member(snapshot_, "vpn");
  const std::string* s = v ? json::get_string(*v, "primary_action") : nullptr;
  return s ? *s : "connect";
}

bool AppModel::is_connected() const {
  const json::Value* v = object_member(snapshot_, "vpn");
  return v && bool_member(*v, "connected");
}

std::optional<std::int64_t> AppModel::connected_since_ms() const {
  if (!is_connected()) return std::nullopt;
  // The dereference relies on is_connected(), which is true only when "vpn" is an object.
  const json::Value* since = json::get_member(*object_member(snapshot_, "vpn"), "connected_since_ms");
  return since ? json::as_i64(*since) : std::nullopt;
}

bool AppModel::privacy_agreed() const {
  // A withdrawal counts at once, even while the snapshot still records the consent.
  if (withdrawing_privacy_consent_) return false;
  return bool_member(snapshot_, "privacy_agreed");
}

bool AppModel::notice_agreed() const { return bool_member(snapshot_, "agreed"); }

bool AppModel::membership_active() const {
  const json::Value* m = object_member(snapshot_, "membership");
  return m && bool_member(*m, "active");
}

bool AppModel::is_transitioning() const {
  // The local flags cover the time before the core's document itself says "wait".
  return requesting_connection_ || requesting_disconnect_ || primary_action() == "wait";
}

bool AppModel::can_start_with_line() const {
  return privacy_agreed() && !busy_ && !is_transitioning() && !is_connected() && vpn_status() != "not_activated";
}

bool AppModel::is_connecting() const {
  // Pending local work is excluded, so that cancelling applies only to an attempt that the
  // snapshot reports and nothing else is handling.
  if (busy_ || requesting_connection_ || requesting_disconnect_) return false;
  std::string status = vpn_status();
  return status == "connecting" || status == "reasserting";
}

// The app:: qualifier is needed: the member of the same name hides the free function.
bool AppModel::can_request_sms() const { return app::can_request_sms(country_code_, phone_number_); }

bool AppModel::can_sign_in() const { return app::can_sign_in(country_code_, phone_number_, sms_code_); }

std::string AppModel::primary_action_title() const {
  // The order matters: a stop under way outranks the core's action, so a pending disconnect with
  // "wait" still shows "停止加速" and not "正在加速".
  if (requesting_disconnect_) return "停止加速";
  if (vpn_status() == "disconnecting") return "停止加速";
  if (is_connected()) return "停止加速";
  if (requesting_connection_) return "正在加速";
  std::string action = primary_action();
  if (action == "wait") return "正在加速";
  if (action == "disconnect") return "停止加速";
  if (action == "dismiss") return "结束准备";
  return "启动加速";
}

}  // namespace tvx::app
