#include "payment/alipay_page.h"

#include <QVBoxLayout>

namespace tvx::ui {

bool AlipayPageCoordinator::decide(const PaymentNavigation& nav) const {
  PaymentDecision d = decide_payment_navigation(nav, domains_);
  if (d.returned && on_return_) on_return_();
  return d.allow;
}

class AlipayEnginePage : public QWebEnginePage {
 public:
  AlipayEnginePage(QWebEngineProfile* profile, QObject* parent, std::weak_ptr<AlipayPageCoordinator> coordinator)
      : QWebEnginePage(profile, parent), coordinator_(std::move(coordinator)) {}

  // The next main-frame data: load is our own document.
  bool expecting_own_load = false;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
    auto c = coordinator_.lock();
    if (!c) return false;
    PaymentNavigation nav{url, true, main_frame};
    // The engine shows the document given to setHtml as a typed data: URL;
    // without a base URL it is the "about:blank" document.
    if (main_frame && expecting_own_load && url.scheme() == QStringLiteral("data") && type == NavigationTypeTyped) {
      expecting_own_load = false;
      nav.url = QUrl(QStringLiteral("about:blank"));
    }
    return c->decide(nav);
  }
  // A request for a new window has no target frame.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  std::weak_ptr<AlipayPageCoordinator> coordinator_;
};

AlipayPage::AlipayPage(const std::string& page, std::function<void()> on_return, PaymentDomains domains,
                       QWidget* parent)
    : QWidget(parent),
      coordinator_(std::make_shared<AlipayPageCoordinator>(std::move(on_return), std::move(domains))) {
  setObjectName(QStringLiteral("alipayPage"));
  // No storage name: off the record, so nothing of the gateway outlives the page.
  profile_ = new QWebEngineProfile(this);
  profile_->setHttpUserAgent(profile_->httpUserAgent() + QStringLiteral(" ") + QString::fromLatin1(kUserAgentSuffix));
  page_ = new AlipayEnginePage(profile_, this, coordinator_);
  page_->setZoomFactor(kZoom);
  view_ = new QWebEngineView(this);
  view_->setPage(page_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  page_->expecting_own_load = true;
  page_->setHtml(payment_document(page), QUrl());
}

AlipayPage::~AlipayPage() {
  coordinator_->detach();
  page_->triggerAction(QWebEnginePage::Stop);
  // The view before its page (taking the page out of a live view would set
  // up a default one in it), the page before its profile.
  delete view_;
  view_ = nullptr;
  delete page_;
  page_ = nullptr;
}

QWebEnginePage* AlipayPage::page() const { return page_; }

}  // namespace tvx::ui
