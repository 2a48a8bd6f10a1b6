// In-memory stand-ins for the host's VPN preferences and extension manager.
// Like the host, they answer every call asynchronously on the queue they were
// given, hand out one connection object per stored profile, and notify status
// observers asynchronously for as long as their token is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/log_testing.h"
#include "platform/queue.h"
#include "platform/sysext.h"
#include "platform/vpn.h"

namespace tvx::fakes {

class FakeVpnConnection : public platform::VpnConnection, public std::enable_shared_from_this<FakeVpnConnection> {
 public:
  explicit FakeVpnConnection(std::shared_ptr<platform::Queue> queue,
                             platform::VpnStatus status = platform::VpnStatus::invalid)
      : queue_(std::move(queue)), status_(status) {}

  platform::VpnStatus status() const override { return status_; }
  std::optional<std::int64_t> connected_date_ms() const override;
  std::optional<platform::Error> start_tunnel(const json::Value& options) override;
  void stop_tunnel() override;
  void fetch_last_disconnect_error(ErrorHandler handler) override;
  std::shared_ptr<void> observe_status(StatusObserver observer) override;

  // Changes the status and posts a notification to every live observer.
  void set_status(platform::VpnStatus status, std::optional<std::int64_t> connected_ms = std::nullopt);
  std::size_t live_observers() const;

  // Test controls and records.
  std::optional<platform::Error> next_start_error;
  std::optional<platform::Error> last_error;
  std::vector<json::Value> starts;
  int stop_calls = 0;
  int fetch_calls = 0;

 private:
  struct Observation {
    StatusObserver observer;
  };
  std::shared_ptr<platform::Queue> queue_;
  platform::VpnStatus status_;
  std::optional<std::int64_t> connected_ms_;
  std::vector<std::weak_ptr<Observation>> observers_;
};

class FakeTunnelProviderManager : public platform::TunnelProviderManager {
 public:
  std::optional<platform::ProviderProtocol> protocol_configuration() const override { return protocol; }
  void set_protocol_configuration(platform::ProviderProtocol p) override { protocol = std::move(p); }
  std::string localized_description() const override { return description; }
  void set_localized_description(std::string text) override { description = std::move(text); }
  bool enabled() const override { return is_enabled; }
  void set_enabled(bool on) override { is_enabled = on; }
  bool on_demand_enabled() const override { return on_demand; }
  void set_on_demand_enabled(bool on) override { on_demand = on; }
  std::shared_ptr<platform::VpnConnection> connection() override { return conn; }

  std::uint64_t profile_id = 0;  // 0 until saved
  std::optional<platform::ProviderProtocol> protocol;
  std::string description;
  bool is_enabled = false;
  bool on_demand = false;
  std::shared_ptr<FakeVpnConnection> conn;
};

class FakeVpnPreferences : public platform::VpnPreferences {
 public:
  struct Profile {
    std::uint64_t id = 0;
    std::optional<platform::ProviderProtocol> protocol;
    std::string description;
    bool enabled = false;
    bool on_demand = false;
    std::shared_ptr<FakeVpnConnection> connection;
  };

  explicit FakeVpnPreferences(std::shared_ptr<platform::Queue> queue) : queue_(std::move(queue)) {}

  // Every load hands out fresh manager objects that share the profile's connection.
  void load_all(LoadAllHandler handler) override;
  std::shared_ptr<platform::TunnelProviderManager> make_manager() override;
  void save(std::shared_ptr<platform::TunnelProviderManager> manager, ErrorHandler handler) override;
  void load(std::shared_ptr<platform::TunnelProviderManager> manager, ErrorHandler handler) override;

  // Stores a profile of this provider with this configuration and status.
  std::shared_ptr<FakeVpnConnection> add_profile(const std::string& bundle_id,
                                                 std::optional<json::Value> configuration,
                                                 platform::VpnStatus status = platform::VpnStatus::disconnected);

  std::vector<Profile> profiles;
  // Called as each call arrives ("load_all", "save", "load"), before its answer is posted.
  std::function<void(const std::string& call)> on_call;
  // Errors for the next call of each kind (taken once).
  std::optional<platform::Error> load_all_error;
  std::optional<platform::Error> save_error;
  std::optional<platform::Error> load_error;
  // Answers an empty store with no list at all, as the host may.
  bool absent_list_when_empty = false;
  // New profiles come without a connection object.
  bool new_managers_without_connection = false;
  int load_all_calls = 0;
  int save_calls = 0;
  int load_calls = 0;

 private:
  Profile* find(std::uint64_t id);
  std::shared_ptr<platform::Queue> queue_;
  std::uint64_t next_id_ = 1;
};

class FakeSystemExtensionManager : public platform::SystemExtensionManager {
 public:
  struct Submission {
    std::string identifier;
    std::shared_ptr<platform::ExtensionRequestDelegate> delegate;
    std::shared_ptr<platform::Queue> queue;
  };

  void submit_activation(const std::string& identifier, std::shared_ptr<platform::ExtensionRequestDelegate> delegate,
                         std::shared_ptr<platform::Queue> delegate_queue) override {
    submissions.push_back({identifier, std::move(delegate), std::move(delegate_queue)});
  }

  // The host's answers to the last submission (or `index`), posted on its delegate queue.
  void needs_approval(std::size_t index = npos);
  void finish(platform::ExtensionRequestResult result, std::size_t index = npos);
  void fail(platform::Error error, std::size_t index = npos);

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<Submission> submissions;

 private:
  Submission& at(std::size_t index);
};

// Collects log entries while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<platform::LogEntry> entries;
  // Messages only, in order.
  std::vector<std::string> messages() const;

 private:
  platform::LogSink previous_;
};

}  // namespace tvx::fakes
