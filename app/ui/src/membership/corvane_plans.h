// The plans that can be bought, by tier, each with a purchase button that
// creates an order and opens its payment sheet. Every reply is read here:
// the payment path has no common handling, no busy flag and no banner.
#pragma once

#include <QGridLayout>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "membership/plan.h"
#include "payment/alipay_sheet.h"
#include "payment/payment_context.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

class CorvanePlans : public QWidget {
 public:
  CorvanePlans(std::shared_ptr<app::AppModel> model, PaymentContext context, QWidget* parent = nullptr);

  const std::vector<Plan>& vip() const { return vip_; }
  const std::vector<Plan>& svip() const { return svip_; }
  bool loading() const { return loading_; }
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<std::string>& creating() const { return creating_; }
  const std::optional<AlipayOrder>& order() const { return order_; }
  // The open payment sheet, or nullptr.
  AlipaySheet* sheet() const { return sheet_; }

  // A purchase button's action.
  void purchase(const Plan& plan, const QString& tier_title);
  // The retry button's action: loads the plans again.
  void retry();

  static constexpr int kMinimumColumnWidth = 340;

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void load_plans();
  // The reply changes nothing once `self` is gone.
  static void create_order(QPointer<CorvanePlans> self, const std::shared_ptr<app::AppModel>& model, const Plan& plan,
                           const QString& tier_title);
  void render();
  void place_panels();
  QWidget* tier_panel(const char* tier, const char* title_key, const char* symbol, const std::vector<Plan>& plans);

  std::shared_ptr<app::AppModel> model_;
  PaymentContext context_;
  std::vector<Plan> vip_;
  std::vector<Plan> svip_;
  bool loading_ = true;
  std::optional<std::string> failure_;
  std::optional<std::string> creating_;
  std::optional<AlipayOrder> order_;
  // Identity of the current load; a reply for another one changes nothing.
  unsigned reload_ = 0;
  bool shown_ = false;

  QWidget* content_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::vector<QWidget*> panels_;
  int columns_ = 0;
  QPointer<AlipaySheet> sheet_;
};

}  // namespace tvx::ui
