// The gateway's payment page in a web view of its own: a fresh private
// profile per page, the fragment loaded once as an "about:blank" document,
// and every navigation put to AlipayPageCoordinator.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "payment/payment_policy.h"

namespace tvx::ui {

class AlipayPageCoordinator {
 public:
  AlipayPageCoordinator(std::function<void()> on_return, PaymentDomains domains)
      : on_return_(std::move(on_return)), domains_(std::move(domains)) {}
  // Allow or cancel; a main-frame return to the service calls on_return first.
  bool decide(const PaymentNavigation& nav) const;
  void detach() { on_return_ = nullptr; }

 private:
  std::function<void()> on_return_;
  PaymentDomains domains_;
};

class AlipayEnginePage;

class AlipayPage : public QWidget {
 public:
  static constexpr const char* kUserAgentSuffix = "Version/18.0 Safari/605.1.15";
  static constexpr double kZoom = 0.85;

  AlipayPage(const std::string& page, std::function<void()> on_return, PaymentDomains domains,
             QWidget* parent = nullptr);
  ~AlipayPage() override;

  QWebEnginePage* page() const;
  QWebEngineProfile* profile() const { return profile_; }
  const AlipayPageCoordinator& coordinator() const { return *coordinator_; }

 private:
  std::shared_ptr<AlipayPageCoordinator> coordinator_;
  QWebEngineProfile* profile_;
  AlipayEnginePage* page_;
  QWebEngineView* view_;
};

}  // namespace tvx::ui
