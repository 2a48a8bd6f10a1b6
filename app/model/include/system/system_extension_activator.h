// Has the host install the tunnel as a system extension and turns the
// request's outcome into one answer: no message when the extension is active,
// a user-facing message otherwise. Used only on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/sysext.h"
#include "system/tunnel_controlling.h"

namespace tvx::app {

class SystemExtensionActivator : public ExtensionActivating,
                                 public std::enable_shared_from_this<SystemExtensionActivator> {
 public:
  static constexpr const char* kCancelledText = "已取消启动加速。";
  static constexpr const char* kApprovalNeededText =
      "Tolvex 的加速组件需要网络权限。请在终端里运行打开的窗口中的授权命令，授权后会自动启动加速。";
  static constexpr const char* kRestartNeededText = "重新启动这台电脑后即可使用加速。";
  static constexpr const char* kWrongLocationText = "找不到 Tolvex 随附的加速组件。请重新安装 Tolvex，再从安装位置打开。";
  static constexpr const char* kGenericFailureText = "无法安装加速组件，请重试。";
  // The help topic shown where the user grants the tunnel its network privilege.
  static constexpr const char* kApprovalHelpTopic = "network-privilege";

  using Completion = std::function<void(const std::optional<std::string>& message)>;
  using BringToFrontHook = std::function<void()>;
  using OpenHelpHook = std::function<void(const std::string& topic)>;

  static std::shared_ptr<SystemExtensionActivator> create(std::shared_ptr<platform::SystemExtensionManager> manager,
                                                          std::shared_ptr<platform::Queue> main_queue);

  // The process-wide activator over the system's extension installer; built
  // by the first call, whose queue must be the app's main queue.
  static std::shared_ptr<SystemExtensionActivator> shared(std::shared_ptr<platform::Queue> main_queue);

  bool ready() const override { return ready_; }
  void activate(const std::string& identifier, Completion completion) override;
  void set_on_approval(std::function<void()> on_approval) override { on_approval_ = std::move(on_approval); }

  bool waits_for_approval() const { return waits_for_approval_; }
  // The window installs these; neither does anything until then.
  void set_bring_to_front(BringToFrontHook hook) { bring_to_front_ = std::move(hook); }
  void set_open_help(OpenHelpHook hook) { open_help_ = std::move(hook); }
  // Shows the user where to grant the approval (the help topic above); the
  // approval path does so once per wait for the user.
  void open_system_settings();

  // The request's delegate calls, on the main queue.
  void request_needs_user_approval();
  void request_finished(platform::ExtensionRequestResult result);
  void request_failed(const platform::Error& error);

 private:
  class Delegate;

  SystemExtensionActivator(std::shared_ptr<platform::SystemExtensionManager> manager,
                           std::shared_ptr<platform::Queue> main_queue);
  void require_main_queue(const char* what) const;
  void answer(const std::optional<std::string>& message);

  const std::shared_ptr<platform::SystemExtensionManager> manager_;
  const std::shared_ptr<platform::Queue> main_queue_;
  const platform::Logger log_;
  std::shared_ptr<Delegate> delegate_;

  bool ready_ = false;
  Completion completion_;
  std::function<void()> on_approval_;
  bool waits_for_approval_ = false;
  BringToFrontHook bring_to_front_;
  OpenHelpHook open_help_;
};

}  // namespace tvx::app
