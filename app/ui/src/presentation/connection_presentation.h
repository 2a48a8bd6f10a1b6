// The one reading of the model's connection state that every surface draws:
// the state title, its detail line, the primary action's title, a symbol and
// a tone. Rebuilt on every redraw, so two surfaces never disagree.
#pragma once

#include <QString>

#include <optional>
#include <string>

#include "common/json.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

class ConnectionPresentation {
 public:
  enum class Tone { idle, working, connected, attention, failure };

  // Exactly what the decision reads from the model.
  struct Inputs {
    std::string vpn_status = "disconnected";
    // A localisation key ("停止加速", "正在加速", "结束准备", "启动加速").
    std::string primary_action_title = "启动加速";
    bool requesting_disconnect = false;
    bool is_connected = false;
    bool requesting_connection = false;
    std::string primary_action = "connect";
    // The "blocker" entry of the model's "vpn" object; null when absent.
    json::Value blocker;
    bool has_session = false;
    bool membership_active = false;

    static Inputs from(const app::AppModel& model);
  };

  explicit ConnectionPresentation(const app::AppModel& model);
  explicit ConnectionPresentation(const Inputs& in);

  // Localisation keys of the default table; a failure's detail may be the
  // core's own message, looked up like any key.
  std::string title_key;
  std::optional<std::string> detail_key;
  // Already localised.
  QString action;
  // Symbol name (see look/symbols).
  std::string symbol;
  Tone tone = Tone::idle;

  QString title() const;
  // nullopt in the connected state: nothing is drawn in its place.
  std::optional<QString> detail() const;

  bool operator==(const ConnectionPresentation&) const = default;
};

const char* tone_name(ConnectionPresentation::Tone tone);
// The menu-bar icon of each tone.
const char* menu_bar_symbol(ConnectionPresentation::Tone tone);
// The menu-bar icon's accessible name: the app's display name and the title.
QString menu_bar_label(const QString& display_name, const ConnectionPresentation& p);

}  // namespace tvx::ui
