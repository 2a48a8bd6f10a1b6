/*
 * Reduces the sheet's messages to one terminal message. Received messages and the render timeout
 * meet in finish, where a flag lets the first through. The timer runs from appeared to disappeared
 * and holds the latch weakly.
 */
#include "captcha/captcha_sheet_latch.h"

namespace tvx::ui {

std::shared_ptr<CaptchaSheetLatch> CaptchaSheetLatch::create(CaptchaMessageAction on_message) {
  return std::shared_ptr<CaptchaSheetLatch>(new CaptchaSheetLatch(std::move(on_message)));
}

CaptchaSheetLatch::~CaptchaSheetLatch() { disappeared(); }

void CaptchaSheetLatch::receive(const CaptchaMessage& message) {
  const std::string* type = message.is_object() ? json::get_string(message, "type") : nullptr;
  if (type && *type == "ready") {
    rendered_ = true;
    return;
  }
  finish(message);
}

void CaptchaSheetLatch::finish(const CaptchaMessage& message) {
  if (finished_) return;
  // Set before the action runs, so a finish called from inside it returns at once.
  finished_ = true;
  auto action = on_message_;
  if (action) action(message);
}

void CaptchaSheetLatch::appeared(platform::Queue& main) {
  // Showing the sheet again starts a full new timeout instead of leaving two running.
  disappeared();
  // A "ready" does not stop the timer; it only makes it harmless.
  timeout_ = main.after(kCaptchaRenderTimeout, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->rendered_) self->finish(captcha_error("timeout"));
  });
}

void CaptchaSheetLatch::disappeared() {
  if (timeout_) timeout_->cancel();
  timeout_.reset();
}

}  // namespace tvx::ui
