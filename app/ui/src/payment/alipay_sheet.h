// The sheet an order is paid in: the gateway's page, a watch that asks the
// core every 3 seconds whether the order is paid, a check on demand, and
// the success state. It never closes by itself; until paid only "取消" (or
// Escape) closes it. Whenever it goes away it asks for a status refresh.
#pragma once

#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <memory>

#include "membership/plan.h"
#include "payment/alipay_page.h"
#include "payment/payment_context.h"
#include "payment/payment_watch.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

class AlipaySheet : public QDialog {
 public:
  AlipaySheet(std::shared_ptr<app::AppModel> model, AlipayOrder order, PaymentContext context,
              QWidget* parent = nullptr);
  ~AlipaySheet() override;

  const AlipayOrder& order() const { return order_; }
  bool paid() const { return watch_->paid(); }
  bool checking() const { return watch_->checking(); }
  // The shown status line.
  QString footer_text() const;

  // A check as "我已付款" asks for it.
  void check_payment();
  // "取消" and "完成".
  void close_sheet();

  AlipayPage* alipay_page() const { return page_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* paid_button() const { return paid_button_; }
  QPushButton* done_button() const { return done_; }
  QStackedWidget* page_area() const { return area_; }

  static constexpr int kPageWidth = 860;
  static constexpr int kPageHeight = 520;

  // Escape is "取消" before payment and a plain dismissal after it.
  void reject() override;
  void done(int r) override;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void update_view();

  std::shared_ptr<app::AppModel> model_;
  AlipayOrder order_;
  PaymentContext context_;
  std::shared_ptr<PaymentWatch> watch_;
  bool closing_ = false;
  bool gone_ = false;

  QStackedWidget* area_;
  AlipayPage* page_ = nullptr;
  QWidget* paid_content_;
  QWidget* indicator_;
  QGraphicsOpacityEffect* indicator_opacity_;
  QLabel* note_;
  QPushButton* cancel_;
  QPushButton* paid_button_;
  QPushButton* done_;
};

}  // namespace tvx::ui
