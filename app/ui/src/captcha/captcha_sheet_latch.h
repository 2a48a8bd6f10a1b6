// The captcha sheet's own bookkeeping: "ready" marks the page rendered, the
// first other message leaves the sheet and nothing after it, and a page that
// has not rendered 25 s after the sheet appeared ends with "timeout".
#pragma once

#include <chrono>
#include <memory>

#include "captcha/captcha_coordinator.h"
#include "platform/queue.h"

namespace tvx::ui {

inline constexpr std::chrono::seconds kCaptchaRenderTimeout{25};

class CaptchaSheetLatch : public std::enable_shared_from_this<CaptchaSheetLatch> {
 public:
  static std::shared_ptr<CaptchaSheetLatch> create(CaptchaMessageAction on_message);
  ~CaptchaSheetLatch();

  void receive(const CaptchaMessage& message);
  void finish(const CaptchaMessage& message);
  // Starts the render timeout on `main`'s clock.
  void appeared(platform::Queue& main);
  // Cancels a pending timeout.
  void disappeared();

  bool rendered() const { return rendered_; }
  bool finished() const { return finished_; }

 private:
  explicit CaptchaSheetLatch(CaptchaMessageAction on_message) : on_message_(std::move(on_message)) {}

  CaptchaMessageAction on_message_;
  bool rendered_ = false;
  bool finished_ = false;
  std::shared_ptr<platform::Scheduled> timeout_;
};

}  // namespace tvx::ui
