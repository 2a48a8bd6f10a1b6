// The app's side of the system VPN: the packet-tunnel profile in the VPN
// preferences, starting and stopping its connection and watching its status.
// It decides nothing about accounts or lines; every outcome goes back to the
// model as a TunnelEvent with a rising sequence number.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/vpn.h"
#include "system/tunnel_controlling.h"

namespace tvx::app {

// The tunnel's error domain; the app has its own texts for 1003 to 1006.
inline constexpr const char* kTunnelErrorDomain = "TolvexMacKelm.Tunnel";
inline constexpr const char* kTunnelProviderBundleIdentifierKey = "TolvexTunnelProviderBundleIdentifier";

class SystemTunnelController : public TunnelControlling, public std::enable_shared_from_this<SystemTunnelController> {
 public:
  // Fixed texts of the start, stop and refresh outcomes.
  static constexpr const char* kMissingIdentifierText = "当前安装包暂时无法启动加速。";
  static constexpr const char* kStartFallbackText = "暂时无法启动加速，请重试。";
  static constexpr const char* kAccountOrServerText = "请重新登录或更换线路后重试。";
  static constexpr const char* kCancelledText = "已取消启动加速。";
  static constexpr const char* kNoLoginText = "登录会话已失效，请重新登录后连接";
  static constexpr const char* kRefreshFallbackText = "暂时无法获取加速状态，请重试。";
  static constexpr const char* kStopFallbackText = "暂时无法停止加速，请重试。";

  // `extension_bundle_identifier`: the tunnel's bundle id from the app's Info,
  // read once by whoever builds the controller (nullopt when it is not text).
  static std::shared_ptr<SystemTunnelController> create(std::shared_ptr<platform::VpnPreferences> preferences,
                                                        std::shared_ptr<ExtensionActivating> activator,
                                                        std::shared_ptr<platform::Queue> main_queue,
                                                        std::optional<std::string> extension_bundle_identifier);

  // The process-wide controller over the system's VPN preferences and the
  // shared activator, with the tunnel's bundle id from the main bundle; built
  // by the first call, whose queue must be the app's main queue.
  static std::shared_ptr<SystemTunnelController> shared(std::shared_ptr<platform::Queue> main_queue);

  ~SystemTunnelController() override;

  void start(json::Value provider_configuration, LoginProvider login_provider, EventHandler completion) override;
  void stop(std::function<void(const std::string& message)> completion) override;
  void refresh() override;
  void set_handler(EventHandler handler) override;
  bool answers_refresh() const override { return true; }

  const std::optional<std::string>& extension_bundle_identifier() const { return bundle_id_; }

  // The app's text for a system or tunnel error; logs its domain and code.
  std::string user_message(const platform::Error& error, const std::string& fallback) const;

 private:
  using Managers = platform::VpnPreferences::Managers;
  using ManagerPtr = std::shared_ptr<platform::TunnelProviderManager>;
  using ConnectionPtr = std::shared_ptr<platform::VpnConnection>;

  // What one call of start carries through its steps.
  struct StartRequest {
    json::Value configuration;
    LoginProvider login_provider;
    EventHandler completion;
  };

  SystemTunnelController(std::shared_ptr<platform::VpnPreferences> preferences,
                         std::shared_ptr<ExtensionActivating> activator, std::shared_ptr<platform::Queue> main_queue,
                         std::optional<std::string> extension_bundle_identifier);

  void activation_finished(std::uint64_t id, std::shared_ptr<StartRequest> request,
                           const std::optional<std::string>& message);
  void managers_loaded(std::uint64_t id, std::shared_ptr<StartRequest> request, std::uint64_t uid,
                       std::optional<Managers> managers, std::optional<platform::Error> error);
  void profile_saved(std::uint64_t id, std::shared_ptr<StartRequest> request, std::uint64_t uid, ManagerPtr manager,
                     std::optional<platform::Error> error);
  void profile_reloaded(std::uint64_t id, std::shared_ptr<StartRequest> request, std::uint64_t uid,
                        ManagerPtr manager, std::optional<platform::Error> error);
  void launch(std::uint64_t id, std::shared_ptr<StartRequest> request, ManagerPtr manager,
              std::optional<json::Value> login);
  void stop_managers(std::uint64_t id, std::function<void(const std::string&)> completion,
                     std::optional<Managers> managers, std::optional<platform::Error> error);
  void status_did_change(platform::VpnConnection& connection);

  void emit(TunnelEvent event);
  void deliver(TunnelEvent event, const EventHandler& completion);
  long next_seq();
  bool is_current_activation(std::uint64_t id, const EventHandler& completion);
  bool is_own_manager(const platform::TunnelProviderManager& manager) const;
  ManagerPtr preferred_manager(const Managers& managers) const;
  static TunnelEvent status_event(platform::VpnConnection* connection, long seq);
  void observe(ConnectionPtr connection);
  void fail_start(const std::string& reason, const std::string& text, const EventHandler& completion);

  const std::shared_ptr<platform::VpnPreferences> preferences_;
  const std::shared_ptr<ExtensionActivating> activator_;
  const std::shared_ptr<platform::Queue> main_queue_;
  const std::optional<std::string> bundle_id_;
  const platform::Logger log_;

  // Guards the fields below; held only for short reads and writes.
  mutable std::mutex lock_;
  long seq_ = 0;
  std::shared_ptr<void> observer_;
  EventHandler handler_;
  ConnectionPtr starting_connection_;
  // Identity of the current start or stop; every start and stop takes a new one.
  std::uint64_t activation_request_ = 0;
  std::uint64_t last_activation_id_ = 0;
};

}  // namespace tvx::app
