/*
 * Judges the payment page's navigations, wraps the gateway's fragment in a document and reads the
 * reply to a payment check. Decisions start as refused and are opened case by case, with
 * main-frame loads held to stricter rules than subframes.
 */
#include "payment/payment_policy.h"

#ifndef TOLVEX_SERVICE_WEB_DOMAIN
#define TOLVEX_SERVICE_WEB_DOMAIN "tolvex.com"
#endif
#ifndef TOLVEX_PAYMENT_GATEWAY_DOMAIN
#define TOLVEX_PAYMENT_GATEWAY_DOMAIN "alipay.com"
#endif

namespace tvx::ui {

PaymentDomains PaymentDomains::configured() {
  return PaymentDomains{TOLVEX_SERVICE_WEB_DOMAIN, TOLVEX_PAYMENT_GATEWAY_DOMAIN};
}

bool host_matches(const std::string& host, const std::string& domain, const QUrl& url) {
  if (url.scheme() != QStringLiteral("https")) return false;
  if (host == domain) return true;
  // With the domain "alipay.com" (10 characters), "pay.alipay.com" passes: its tail matches and
  // index 14 - 10 - 1 = 3 is a dot. "notalipay.com" has the same tail but a "t" there, so it
  // fails.
  return host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

PaymentDecision decide_payment_navigation(const PaymentNavigation& nav, const PaymentDomains& domains) {
  PaymentDecision d;
  if (nav.url.isEmpty() || !nav.has_target_frame) return d;
  std::string host = nav.url.host().toLower().toStdString();
  if (nav.main_frame) {
    // Reporting a return does not allow the load: the service's page is still cancelled unless its
    // host also matches the gateway.
    if (host_matches(host, domains.service, nav.url)) d.returned = true;
    if (nav.url.toString(QUrl::FullyEncoded) == QStringLiteral("about:blank")) d.allow = true;
    else d.allow = host_matches(host, domains.gateway, nav.url);
    return d;
  }
  d.allow = nav.url.scheme() == QStringLiteral("https") || nav.url.scheme() == QStringLiteral("about");
  return d;
}

QString payment_document(const std::string& page) {
  return QStringLiteral(R"(<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body>)") +
         QString::fromStdString(page) + QStringLiteral("</body></html>");
}

PaidAnswer read_paid_reply(const json::Value& reply) {
  const json::Value* data = reply.is_object() ? json::get_member(reply, "data") : nullptr;
  if (!data || !data->is_object()) return PaidAnswer::unknown;
  const json::Value* paid = json::get_member(*data, "alipay_paid");
  if (!paid || !paid->is_object()) return PaidAnswer::unknown;
  const bool* flag = json::get_bool(*paid, "paid");
  // A payment object without a boolean "paid" counts as unpaid, not unknown.
  return flag && *flag ? PaidAnswer::paid : PaidAnswer::unpaid;
}

}  // namespace tvx::ui
