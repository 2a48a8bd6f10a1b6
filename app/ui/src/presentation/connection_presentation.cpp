/*
 * Turns the model's connection state into the text keys, symbol and tone that the interface draws.
 * Inputs::from() takes a snapshot of the model, and the constructor runs it through a chain of
 * cases in which the first match wins, so their order is part of the result. Titles and details
 * stay keys until title() or detail() is called, while the action is translated at once.
 */
#include "presentation/connection_presentation.h"

#include "model/app_model.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

constexpr const char* kNotAccelerating = "未加速";

std::string failure_detail(const json::Value& blocker) {
  // An empty message is still the core's word on it.
  if (blocker.is_object()) {
    auto it = blocker.find("message");
    if (it != blocker.end() && it->is_string()) return it->get<std::string>();
  }
  return "暂时无法加速，请重试或更换线路。";
}

std::string idle_detail(const ConnectionPresentation::Inputs& in) {
  // The session is tested first, so a signed-out user is asked to log in whatever the membership
  // flag says.
  if (!in.has_session) return "登录 Tolvex 后即可开启加速。";
  return in.membership_active ? "使用当前线路启动加速。" : "开通会员后即可使用加速。";
}

}  // namespace

ConnectionPresentation::Inputs ConnectionPresentation::Inputs::from(const app::AppModel& model) {
  Inputs in;
  in.vpn_status = model.vpn_status();
  in.primary_action_title = model.primary_action_title();
  in.requesting_disconnect = model.requesting_disconnect();
  in.is_connected = model.is_connected();
  in.requesting_connection = model.requesting_connection();
  in.primary_action = model.primary_action();
  // The iterator below points into this local copy, which has to live until the entry is copied
  // into blocker.
  json::Value vpn = model.vpn();
  if (auto it = vpn.find("blocker"); it != vpn.end()) in.blocker = *it;
  in.has_session = model.session().has_value();
  in.membership_active = model.membership_active();
  return in;
}

ConnectionPresentation::ConnectionPresentation(const app::AppModel& model)
    : ConnectionPresentation(Inputs::from(model)) {}

ConnectionPresentation::ConnectionPresentation(const Inputs& in) {
  action = tr(in.primary_action_title);
  const std::string& status = in.vpn_status;
  // Stopping outranks being connected, because the tunnel can still be up while it is shut down:
  // the title then stays "加速中" and the detail says that it is stopping.
  if (in.requesting_disconnect || status == "disconnecting") {
    title_key = in.is_connected ? "加速中" : kNotAccelerating;
    detail_key = "正在停止加速…";
    symbol = "power";
    tone = Tone::working;
  } else if (in.is_connected) {
    // No detail_key is set here, which is how detail() comes to return nullopt. Standing ahead of
    // the status tests, this case also wins over a status such as "failed".
    title_key = "加速中";
    symbol = "checkmark.shield.fill";
    tone = Tone::connected;
  } else if (in.requesting_connection || in.primary_action == "wait") {
    title_key = "正在加速";
    detail_key = status == "reasserting" ? "正在恢复连接…" : "请稍候。";
    symbol = "paperplane.fill";
    tone = Tone::working;
  } else if (status == "not_activated") {
    title_key = kNotAccelerating;
    detail_key = "准备完成，尚未开始加速。";
    symbol = "slider.horizontal.3";
    tone = Tone::attention;
  } else if (status == "needs_config") {
    title_key = kNotAccelerating;
    detail_key = "当前线路暂不可用。请重试或更换线路。";
    symbol = "slider.horizontal.3";
    tone = Tone::attention;
  } else if (status == "failed" || status == "invalid" || status == "blocked") {
    title_key = kNotAccelerating;
    detail_key = failure_detail(in.blocker);
    symbol = "exclamationmark.shield.fill";
    tone = Tone::failure;
  } else {
    // Takes "disconnected" and also any status string not named above, so an unfamiliar status
    // reads as idle rather than as a failure.
    title_key = kNotAccelerating;
    detail_key = idle_detail(in);
    symbol = "paperplane";
    tone = Tone::idle;
  }
}

QString ConnectionPresentation::title() const { return tr(title_key); }

std::optional<QString> ConnectionPresentation::detail() const {
  if (!detail_key) return std::nullopt;
  return tr(*detail_key);
}

const char* tone_name(ConnectionPresentation::Tone tone) {
  switch (tone) {
    case ConnectionPresentation::Tone::idle: return "idle";
    case ConnectionPresentation::Tone::working: return "working";
    case ConnectionPresentation::Tone::connected: return "connected";
    case ConnectionPresentation::Tone::attention: return "attention";
    case ConnectionPresentation::Tone::failure: return "failure";
  }
  return "idle";
}

// Chosen by tone alone, not from the presentation's own symbol: stopping and starting have
// different symbols there but share the clock here.
const char* menu_bar_symbol(ConnectionPresentation::Tone tone) {
  switch (tone) {
    case ConnectionPresentation::Tone::idle: return "paperplane";
    case ConnectionPresentation::Tone::working: return "clock.arrow.circlepath";
    case ConnectionPresentation::Tone::connected: return "checkmark.shield.fill";
    case ConnectionPresentation::Tone::attention: return "exclamationmark.circle";
    case ConnectionPresentation::Tone::failure: return "exclamationmark.triangle.fill";
  }
  // Reached only by a value outside the enum. With no default case in the switch, compilers can
  // warn when a new tone is left out.
  return "paperplane";
}

QString menu_bar_label(const QString& display_name, const ConnectionPresentation& p) {
  return display_name + QLatin1Char(' ') + p.title();
}

}  // namespace tvx::ui
