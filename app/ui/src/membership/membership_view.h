// The membership section's page: heading, the two legal links, the plans.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "membership/corvane_plans.h"
#include "payment/payment_context.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

// The heading's detail from the "Corvane" table, read once. (The purchase
// line of the privacy consent lives with the consent sheets.)
const std::string& membership_detail_text();

class MembershipView : public QWidget {
 public:
  explicit MembershipView(std::shared_ptr<app::AppModel> model, QWidget* parent = nullptr);
  MembershipView(std::shared_ptr<app::AppModel> model, PaymentContext context, QWidget* parent = nullptr);

  CorvanePlans* plans() const { return plans_; }

 private:
  CorvanePlans* plans_;
};

}  // namespace tvx::ui
