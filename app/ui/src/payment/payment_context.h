// What the payment views need beyond the model: the main queue their timers
// run on, the domains the gateway page is held to, and the wall clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "payment/payment_policy.h"
#include "platform/queue.h"

namespace tvx::ui {

struct PaymentContext {
  std::shared_ptr<platform::Queue> main;  // a queue over Qt's event loop when empty
  PaymentDomains domains = PaymentDomains::configured();
  std::function<std::chrono::system_clock::time_point()> wall_clock;  // the model's when empty
  // Off in tests that have no use for the gateway's page.
  bool web_page = true;
};

}  // namespace tvx::ui
