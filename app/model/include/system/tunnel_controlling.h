// The model's view of the system tunnel controller and of the extension
// activator, so the model's tests can stand in for both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "system/tunnel_event.h"

namespace tvx::app {

class TunnelControlling {
 public:
  // Fetches the tunnel login for an account id: a JSON object of the three
  // login texts, or nullopt.
  using LoginProvider =
      std::function<void(std::uint64_t uid, std::function<void(std::optional<json::Value> login)> completion)>;
  using EventHandler = std::function<void(const TunnelEvent& event)>;

  virtual ~TunnelControlling() = default;
  // Starts the tunnel with the core's provider configuration; `completion`
  // runs once, on the main queue.
  virtual void start(json::Value provider_configuration, LoginProvider login_provider, EventHandler completion) = 0;
  // Stops every own profile; `completion` runs only when loading the profiles fails.
  virtual void stop(std::function<void(const std::string& message)> completion) = 0;
  // Reports the preferred profile's status (or a failure) to the handler.
  virtual void refresh() = 0;
  // Status changes and refresh/stop results go here, on the main queue.
  virtual void set_handler(EventHandler handler) = 0;
  // True when every refresh is answered by an event (status or failure), so
  // the model may wait for that answer before acting on a user's command.
  virtual bool answers_refresh() const { return false; }
};

class ExtensionActivating {
 public:
  virtual ~ExtensionActivating() = default;
  virtual bool ready() const = 0;
  // Answers once, on the main queue: nullopt when active, else a message.
  virtual void activate(const std::string& identifier,
                        std::function<void(const std::optional<std::string>& message)> completion) = 0;
  // Called after an activation that needed the user's approval completed.
  virtual void set_on_approval(std::function<void()> on_approval) = 0;
};

}  // namespace tvx::app
