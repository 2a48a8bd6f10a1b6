// What the payment page may load, and how a payment check's reply reads.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>
#include <string>

#include "common/json.h"

namespace tvx::ui {

// Lower-case host names the page's navigations are compared with.
struct PaymentDomains {
  std::string service;  // the service's own web domain
  std::string gateway;  // the payment gateway's domain
  // The build's settings.
  static PaymentDomains configured();
};

// https only, and the host is the domain or any subdomain of it.
bool host_matches(const std::string& host, const std::string& domain, const QUrl& url);

struct PaymentNavigation {
  QUrl url;                   // empty: the request had none
  bool has_target_frame = true;
  bool main_frame = true;
};
struct PaymentDecision {
  bool allow = false;
  bool returned = false;  // the gateway is handing back to the service: check now
};
PaymentDecision decide_payment_navigation(const PaymentNavigation& nav, const PaymentDomains& domains);

// The gateway's fragment as the document the page loads.
QString payment_document(const std::string& page);

enum class PaidAnswer { paid, unpaid, unknown };
// "unknown": the reply carries no payment object (every error reply).
PaidAnswer read_paid_reply(const json::Value& reply);

}  // namespace tvx::ui
