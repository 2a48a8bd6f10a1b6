/*
 * Hosts the captcha page in a Qt WebEngine view and translates between the engine and the
 * coordinator. Navigation requests, subframe fetches and load results go to the coordinator; its
 * orders come back through load_html and run_start_script. Page messages travel from an injected
 * script over a web channel to a bridge object and on to bridge_post, carrying a random nonce made
 * for each view. The constructor wires all of this before it calls load_page, and the destructor
 * ends the coordinator before it takes the engine objects apart.
 */
#include "captcha/captcha_web_view.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>

#include "common/fs.h"
#include "common/text.h"
#include "texts/texts.h"

namespace tvx::ui {

std::optional<std::string> read_captcha_page(const platform::BundleResources& bundle) {
  auto path = bundle.path(kCaptchaPageName, "html");
  if (!path) return std::nullopt;
  auto text = fs::read_file(*path);
  // Text that is not UTF-8 counts as missing, which the coordinator reports as "missing-page"; the
  // later conversion to QString would otherwise replace the bad bytes silently.
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

namespace {

json::Value to_json(const QJsonValue& v) {
  // Through text keeps numbers and booleans apart, as the checks need.
  QJsonDocument doc = v.isObject() ? QJsonDocument(v.toObject()) : QJsonDocument(QJsonArray{v});
  auto parsed = json::Value::parse(doc.toJson(QJsonDocument::Compact).toStdString(), nullptr, false);
  // A JSON null has no "type", so the coordinator treats it as a malformed body.
  if (parsed.is_discarded()) return nullptr;
  return v.isObject() ? parsed : parsed.at(0);
}

NavigationType navigation_type(QWebEnginePage::NavigationType t) {
  switch (t) {
    case QWebEnginePage::NavigationTypeLinkClicked: return NavigationType::link_activated;
    case QWebEnginePage::NavigationTypeFormSubmitted: return NavigationType::form_submitted;
    case QWebEnginePage::NavigationTypeBackForward: return NavigationType::back_forward;
    case QWebEnginePage::NavigationTypeReload: return NavigationType::reload;
    // Any value but `other` makes the coordinator refuse a main-frame request, so a redirect of
    // the main frame does not go through.
    case QWebEnginePage::NavigationTypeRedirect: return NavigationType::form_resubmitted;
    default: return NavigationType::other;
  }
}

QString bootstrap_script(const QString& nonce) {
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel_js = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  // The page sees only webkit.messageHandlers.captchaHandler. Messages carry
  // a secret only this script knows, so nothing but the main frame's handler
  // reaches the app; before the app has started the captcha they are dropped.
  QString js = QStringLiteral(R"JS(
(function () {
  "use strict";
  var nonce = "%1";
  var started = false;
  var bridge = null;
  var waiting = [];
  function send(body) { if (bridge) bridge.post(nonce, body); else waiting.push(body); }
  var handler = Object.freeze({ postMessage: function (body) { if (started) send(body); } });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ captchaHandler: handler }) }),
    writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__tvxStart_" + nonce, {
    value: function () { started = true; }, writable: false, configurable: false, enumerable: false });
  var transport = window.qt && window.qt.webChannelTransport;
  if (!transport) return;
  new QWebChannel(transport, function (channel) {
    bridge = channel.objects.captchaBridge;
    var queued = waiting;
    waiting = [];
    queued.forEach(send);
  });
})();
)JS")
                   .arg(nonce);
  // The library comes first because the script uses QWebChannel as soon as it runs.
  return channel_js + js;
}

}  // namespace

// The object registered with the web channel. Registering the view itself would offer a widget's
// slots and properties to the page, so this small object stands between them and only forwards.
class CaptchaBridge : public QObject {
  Q_OBJECT
 public:
  explicit CaptchaBridge(CaptchaWebView* owner) : owner_(owner) {}
  Q_INVOKABLE void post(const QString& nonce, const QJsonValue& body) {
    if (owner_) owner_->bridge_post(nonce, body);
  }

 private:
  // Becomes null when the view is destroyed, so a late post does nothing.
  QPointer<CaptchaWebView> owner_;
};

// Puts navigations to the coordinator and refuses them once it is gone. expecting_ points at a
// flag inside the owning view, so the page must not outlive that view.
class CaptchaPage : public QWebEnginePage {
 public:
  CaptchaPage(QWebEngineProfile* profile, QObject* parent, std::weak_ptr<CaptchaCoordinator> coordinator,
              bool* expecting_own_load)
      : QWebEnginePage(profile, parent), coordinator_(std::move(coordinator)), expecting_(expecting_own_load) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
    auto c = coordinator_.lock();
    if (!c) return false;
    NavigationAction action;
    action.main_frame = main_frame;
    action.type = navigation_type(type);
    // An empty URL stays unset, which the coordinator refuses.
    if (!url.isEmpty()) action.url = url.toString(QUrl::FullyEncoded).toStdString();
    // The engine shows our own HTML load as a typed data: URL; it is the
    // programmatic load of the page at the provider's origin.
    if (main_frame && *expecting_ && url.scheme() == QStringLiteral("data") && type == NavigationTypeTyped) {
      *expecting_ = false;
      // The flag is already used up, so a second typed data: URL would keep its own address and
      // fail the coordinator's comparison with the origin.
      action.url = c->origin().url;
      // Qualified because NavigationType alone means the engine's enum inside this class.
      action.type = ::tvx::ui::NavigationType::other;
    }
    return c->decide_navigation_action(action);
  }
  // A request for a new window has no target frame: refused.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  std::weak_ptr<CaptchaCoordinator> coordinator_;
  bool* expecting_;
};

// Subframe documents (and their redirects) are checked before they are
// fetched; the engine has no separate answer to a response.
class CaptchaRequestGuard : public QWebEngineUrlRequestInterceptor {
 public:
  CaptchaRequestGuard(QObject* parent, std::weak_ptr<CaptchaCoordinator> coordinator)
      : QWebEngineUrlRequestInterceptor(parent), coordinator_(std::move(coordinator)) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    // The main document is judged in acceptNavigationRequest instead.
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeSubFrame) return;
    auto c = coordinator_.lock();
    std::string url = info.requestUrl().toString(QUrl::FullyEncoded).toStdString();
    if (!c || !c->decide_navigation_response(false, url)) info.block(true);
  }

 private:
  std::weak_ptr<CaptchaCoordinator> coordinator_;
};

CaptchaWebView::CaptchaWebView(std::string app_id, CaptchaMessageAction on_message, CaptchaWebViewOptions options,
                               QWidget* parent)
    : QWidget(parent) {
  // The reader below captures this by reference, so a bundle given in the options must live as
  // long as the coordinator may read from it.
  const platform::BundleResources& bundle = options.bundle ? *options.bundle : resources();
  coordinator_ = CaptchaCoordinator::create(
      std::move(app_id), std::move(on_message), [&bundle] { return read_captcha_page(bundle); }, options.main,
      options.origin);

  quint64 r[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
  // 16 random bytes become 32 hex digits, which need no escaping in the script's string or in the
  // property name built from them.
  nonce_ = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(r), sizeof r).toHex());

  // No storage name: an off-the-record profile, nothing survives the sheet.
  profile_ = new QWebEngineProfile(this);
  guard_ = new CaptchaRequestGuard(this, coordinator_);
  page_ = new CaptchaPage(profile_, this, coordinator_, &expecting_own_load_);
  page_->setUrlRequestInterceptor(guard_);

  QWebEngineScript boot;
  boot.setName(QStringLiteral("captcha-bridge"));
  boot.setSourceCode(bootstrap_script(nonce_));
  // Runs before the page's own scripts, so they find window.webkit already in place.
  boot.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The page's scripts run in this world; an object defined in another would not be visible to
  // them.
  boot.setWorldId(QWebEngineScript::MainWorld);
  // Keeps both the handler and the nonce out of subframes.
  boot.setRunsOnSubFrames(false);
  page_->scripts().insert(boot);

  channel_ = new QWebChannel(this);
  bridge_ = new CaptchaBridge(this);
  bridge_->setParent(this);
  channel_->registerObject(QStringLiteral("captchaBridge"), bridge_);
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

  connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus:
        // Numbers the loads from 1. load_html foretells the next number, so with none counted yet
        // it returns 1, and the first load to start reports its result under that same 1.
        current_load_ = ++loads_;
        break;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        coordinator_->did_finish_navigation(current_load_);
        break;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        coordinator_->did_fail_navigation(current_load_);
        break;
      default:
        break;
    }
  });
  connect(page_, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus, int) { coordinator_->web_content_process_terminated(); });

  view_ = new QWebEngineView(this);
  view_->setPage(page_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  // Comes last because load_page may call load_html at once, which needs the page, the script and
  // the load counter in place. page_ is also the identity that bridge_post gives as the sender.
  coordinator_->load_page(this, page_);
}

CaptchaWebView::~CaptchaWebView() {
  // Comes first, so that a load failure raised by the stop below no longer produces a message.
  coordinator_->tear_down();
  // Nothing here may wake the engine: a page that never loaded (an early
  // failure) is not set up yet, and setting it up now would put its render
  // widget into a view that is being destroyed.
  if (loads_ > 0 || expecting_own_load_) page_->triggerAction(QWebEnginePage::Stop);
  // The view before its page, the page before its profile.
  delete view_;
  view_ = nullptr;
  delete page_;
  page_ = nullptr;
}

QWebEnginePage* CaptchaWebView::page() const { return page_; }

std::optional<int> CaptchaWebView::load_html(const std::string& html, const std::string& base_url) {
  // Set before setHtml, so that acceptNavigationRequest recognises the load when the engine asks
  // about it.
  expecting_own_load_ = true;
  page_->setHtml(QString::fromStdString(html), QUrl(QString::fromStdString(base_url)));
  // setHtml always starts a load; its identity is the next one counted.
  return loads_ + 1;
}

std::optional<std::string> CaptchaWebView::current_url() const {
  QUrl u = page_->url();
  if (u.isEmpty()) return std::nullopt;
  return u.toString(QUrl::FullyEncoded).toStdString();
}

void CaptchaWebView::run_start_script(const std::string& app_id, std::function<void(bool ok)> done) {
  // Encoding a one-element array lets Qt do the quoting: 123 becomes ["123"], and cutting the
  // brackets leaves "123" as a script literal.
  QString id = QString::fromUtf8(QJsonDocument(QJsonArray{QString::fromStdString(app_id)}).toJson(QJsonDocument::Compact));
  id = id.mid(1, id.size() - 2);  // the JSON string literal alone
  // The start function is called before showCaptcha, because the handler drops messages until
  // then, including those showCaptcha posts while it runs.
  QString js = QStringLiteral(
                   "(function (appId) { try { window[\"__tvxStart_%1\"](); window.showCaptcha(appId); return true; }"
                   " catch (e) { return false; } })(%2)")
                   .arg(nonce_, id);
  // The result arrives later, when the view may be gone; it is then dropped without calling
  // `done`.
  QPointer<CaptchaWebView> self(this);
  page_->runJavaScript(js, QWebEngineScript::MainWorld, [self, done = std::move(done)](const QVariant& result) {
    if (!self) return;
    // An invalid result, as when the script gave no value, counts as a failure.
    done(result.isValid() && result.toBool());
  });
}

void CaptchaWebView::bridge_post(const QString& nonce, const QJsonValue& body) {
  // The address and origin are read from the page itself, not from the message, so the body has no
  // say in where it came from.
  QUrl url = page_->url();
  ScriptSender sender;
  sender.handler_name = kCaptchaHandlerName;
  sender.web_view = page_;
  // Only the main frame's handler knows the secret.
  sender.main_frame = nonce == nonce_;
  if (!url.isEmpty()) sender.frame_url = url.toString(QUrl::FullyEncoded).toStdString();
  sender.origin_protocol = url.scheme().toStdString();
  sender.origin_host = url.host(QUrl::FullyEncoded).toStdString();
  coordinator_->did_receive_script_message(sender, to_json(body));
}

}  // namespace tvx::ui

#include "captcha_web_view.moc"
