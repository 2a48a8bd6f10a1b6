#include "system/system_extension_activator.h"

#include <cstdlib>
#include <utility>

namespace tvx::app {

// Every request reports to the activator through this one delegate; it holds
// the activator weakly so a pending request does not keep it alive.
class SystemExtensionActivator::Delegate : public platform::ExtensionRequestDelegate {
 public:
  explicit Delegate(std::weak_ptr<SystemExtensionActivator> owner) : owner_(std::move(owner)) {}

  platform::ExtensionReplacementAction action_for_replacing(const std::string&, const std::string&) override {
    // Each run ships the extension it was built with, older or newer.
    return platform::ExtensionReplacementAction::replace;
  }
  void request_needs_user_approval() override {
    if (auto a = owner_.lock()) a->request_needs_user_approval();
  }
  void request_finished(platform::ExtensionRequestResult result) override {
    if (auto a = owner_.lock()) a->request_finished(result);
  }
  void request_failed(const platform::Error& error) override {
    if (auto a = owner_.lock()) a->request_failed(error);
  }

 private:
  std::weak_ptr<SystemExtensionActivator> owner_;
};

std::shared_ptr<SystemExtensionActivator> SystemExtensionActivator::create(
    std::shared_ptr<platform::SystemExtensionManager> manager, std::shared_ptr<platform::Queue> main_queue) {
  std::shared_ptr<SystemExtensionActivator> a(new SystemExtensionActivator(std::move(manager), std::move(main_queue)));
  a->delegate_ = std::make_shared<Delegate>(a);
  return a;
}

SystemExtensionActivator::SystemExtensionActivator(std::shared_ptr<platform::SystemExtensionManager> manager,
                                                   std::shared_ptr<platform::Queue> main_queue)
    : manager_(std::move(manager)), main_queue_(std::move(main_queue)), log_(platform::kLogSubsystem, platform::kLogSystemExtension) {}

void SystemExtensionActivator::require_main_queue(const char* what) const {
  if (main_queue_->is_current()) return;
  // The state here has no lock; a call from another thread is a bug of the caller.
  log_.log(platform::LogLevel::fault, std::string(what) + "_off_main_queue");
  std::abort();
}

void SystemExtensionActivator::answer(const std::optional<std::string>& message) {
  // Out of the slot first, so nothing the completion does can answer it twice.
  Completion c = std::exchange(completion_, nullptr);
  if (c) c(message);
}

void SystemExtensionActivator::activate(const std::string& identifier, Completion completion) {
  if (completion_) answer(std::string(kCancelledText));
  completion_ = std::move(completion);
  manager_->submit_activation(identifier, delegate_, main_queue_);
}

void SystemExtensionActivator::request_needs_user_approval() {
  require_main_queue("system_extension_needs_approval");
  log_.notice("system_extension_needs_approval");
  // Every further start while the user has not granted it asks again; the
  // help they already have open is enough.
  const bool first_ask = !waits_for_approval_;
  waits_for_approval_ = true;
  answer(std::string(kApprovalNeededText));
  if (first_ask) open_system_settings();
}

void SystemExtensionActivator::request_finished(platform::ExtensionRequestResult result) {
  require_main_queue("system_extension_finished");
  log_.notice("system_extension_finished result=" + std::to_string(static_cast<long>(result)));
  ready_ = result == platform::ExtensionRequestResult::completed;
  if (ready_) answer(std::nullopt);
  else answer(std::string(kRestartNeededText));
  if (ready_ && waits_for_approval_) {
    waits_for_approval_ = false;
    if (bring_to_front_) bring_to_front_();
    if (on_approval_) on_approval_();
  }
}

void SystemExtensionActivator::request_failed(const platform::Error& error) {
  require_main_queue("system_extension_failed");
  const bool wrong_location =
      error.domain == platform::kSystemExtensionErrorDomain &&
      error.code == platform::kSystemExtensionUnsupportedParentBundleLocation;
  log_.error("system_extension_failed code=" + std::to_string(error.code));
  answer(std::string(wrong_location ? kWrongLocationText : kGenericFailureText));
}

void SystemExtensionActivator::open_system_settings() {
  if (open_help_) open_help_(kApprovalHelpTopic);
}

}  // namespace tvx::app
