// The app's side of the host system's VPN: stored tunnel-provider profiles and
// their connections. Completions and status notifications run on the queue the
// preferences were made with (the app's main queue).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/error.h"
#include "platform/provider.h"
#include "platform/queue.h"

namespace tvx::platform {

enum class VpnStatus : long {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// A live connection of one profile. The same object is handed out for a
// profile for as long as the preferences live, so observers can compare it.
class VpnConnection {
 public:
  using ErrorHandler = std::function<void(std::optional<Error> error)>;
  using StatusObserver = std::function<void(VpnConnection& connection)>;
  virtual ~VpnConnection() = default;

  virtual VpnStatus status() const = 0;
  // When the tunnel became connected, in ms since 1970; only while connected.
  virtual std::optional<std::int64_t> connected_date_ms() const = 0;
  // Starts the tunnel with these start options; an error when the system
  // refuses at once (the call "throws").
  virtual std::optional<Error> start_tunnel(const json::Value& options) = 0;
  virtual void stop_tunnel() = 0;
  // The error that ended the last run of the tunnel, if any.
  virtual void fetch_last_disconnect_error(ErrorHandler handler) = 0;
  // Calls `observer` on every status change until the returned token is released.
  virtual std::shared_ptr<void> observe_status(StatusObserver observer) = 0;
};

// A tunnel-provider profile as stored in the VPN preferences.
class TunnelProviderManager {
 public:
  virtual ~TunnelProviderManager() = default;
  // nullopt when the stored protocol is not a tunnel-provider protocol.
  virtual std::optional<ProviderProtocol> protocol_configuration() const = 0;
  virtual void set_protocol_configuration(ProviderProtocol protocol) = 0;
  virtual std::string localized_description() const = 0;
  virtual void set_localized_description(std::string text) = 0;
  virtual bool enabled() const = 0;
  virtual void set_enabled(bool on) = 0;
  virtual bool on_demand_enabled() const = 0;
  virtual void set_on_demand_enabled(bool on) = 0;
  virtual std::shared_ptr<VpnConnection> connection() = 0;
};

class VpnPreferences {
 public:
  using Managers = std::vector<std::shared_ptr<TunnelProviderManager>>;
  using LoadAllHandler = std::function<void(std::optional<Managers> managers, std::optional<Error> error)>;
  using ErrorHandler = std::function<void(std::optional<Error> error)>;
  virtual ~VpnPreferences() = default;

  // Every stored tunnel-provider profile, in stored order.
  virtual void load_all(LoadAllHandler handler) = 0;
  // A profile that is not stored yet.
  virtual std::shared_ptr<TunnelProviderManager> make_manager() = 0;
  // Stores the profile (adding it when new).
  virtual void save(std::shared_ptr<TunnelProviderManager> manager, ErrorHandler handler) = 0;
  // Rereads the profile from the store.
  virtual void load(std::shared_ptr<TunnelProviderManager> manager, ErrorHandler handler) = 0;
};

}  // namespace tvx::platform
