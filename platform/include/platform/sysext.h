// Activation of the tunnel as a system extension: the host installs (always
// replacing an installed copy) and the user approves it before a tunnel can start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/queue.h"

namespace tvx::platform {

// Error codes of kSystemExtensionErrorDomain.
inline constexpr const char* kSystemExtensionErrorDomain = "Tolvex.SystemExtension";
inline constexpr long kSystemExtensionUnknown = 1;
inline constexpr long kSystemExtensionUnsupportedParentBundleLocation = 3;
inline constexpr long kSystemExtensionValidationFailed = 9;
inline constexpr long kSystemExtensionRequestCanceled = 11;

enum class ExtensionRequestResult : long { completed = 0, will_complete_after_reboot = 1 };
enum class ExtensionReplacementAction : long { cancel = 0, replace = 1 };

// Receives one request's outcome, on the delegate queue given with the request.
class ExtensionRequestDelegate {
 public:
  virtual ~ExtensionRequestDelegate() = default;
  virtual ExtensionReplacementAction action_for_replacing(const std::string& installed_version,
                                                          const std::string& new_version) = 0;
  virtual void request_needs_user_approval() = 0;
  virtual void request_finished(ExtensionRequestResult result) = 0;
  virtual void request_failed(const Error& error) = 0;
};

class SystemExtensionManager {
 public:
  virtual ~SystemExtensionManager() = default;
  virtual void submit_activation(const std::string& identifier, std::shared_ptr<ExtensionRequestDelegate> delegate,
                                 std::shared_ptr<Queue> delegate_queue) = 0;
};

}  // namespace tvx::platform
