// The web view of the captcha sheet: a private, non-persistent profile, the
// bundled page loaded in the provider's origin, and a message bridge that
// gives the page "window.webkit.messageHandlers.captchaHandler". Everything
// the page does goes through a CaptchaCoordinator.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "captcha/captcha_coordinator.h"
#include "platform/bundle_resources.h"
#include "platform/queue.h"

class QWebChannel;

namespace tvx::ui {

class CaptchaBridge;
class CaptchaPage;
class CaptchaRequestGuard;

struct CaptchaWebViewOptions {
  std::shared_ptr<platform::Queue> main;
  const platform::BundleResources* bundle = nullptr;  // default: resources()
  CaptchaOrigin origin = captcha_provider_origin();
};

class CaptchaWebView : public QWidget, public CaptchaWebHost {
 public:
  CaptchaWebView(std::string app_id, CaptchaMessageAction on_message, CaptchaWebViewOptions options,
                 QWidget* parent = nullptr);
  ~CaptchaWebView() override;

  std::optional<int> load_html(const std::string& html, const std::string& base_url) override;
  std::optional<std::string> current_url() const override;
  void run_start_script(const std::string& app_id, std::function<void(bool ok)> done) override;

  CaptchaCoordinator& coordinator() { return *coordinator_; }
  QWebEnginePage* page() const;

 private:
  friend class CaptchaBridge;
  void bridge_post(const QString& nonce, const QJsonValue& body);

  std::shared_ptr<CaptchaCoordinator> coordinator_;
  QString nonce_;
  QWebEngineProfile* profile_;
  CaptchaPage* page_;
  CaptchaRequestGuard* guard_;
  QWebChannel* channel_;
  CaptchaBridge* bridge_;
  QWebEngineView* view_;
  int loads_ = 0;
  std::optional<int> current_load_;
  bool expecting_own_load_ = false;
};

// Reads the bundled page as UTF-8; nullopt when missing or not UTF-8.
std::optional<std::string> read_captcha_page(const platform::BundleResources& bundle);

}  // namespace tvx::ui
