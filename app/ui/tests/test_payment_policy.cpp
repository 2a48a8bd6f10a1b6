/*
 * Checks the rules for what the payment page may load and how a reply about the payment is read. A
 * navigation is judged by its URL, its frame and the two domains in kDomains, and yields two
 * separate answers: whether to load it and whether it is the return to the service. The functions
 * under test get all they need as arguments, so the tables need no web view or model.
 */
#include <gtest/gtest.h>

#include "payment/payment_policy.h"

namespace tvx::ui {
namespace {

// The service's domain comes first, the gateway's second: going to the first counts as a return,
// while the second may load.
const PaymentDomains kDomains{"tolvex.test", "pay.example"};

TEST(PaymentPolicy, HostMatchesDomainAndSubdomainsOverHttpsOnly) {
  struct Case {
    const char* url;
    bool match;
  };
  // "evilpay.example" ends in the same letters as "pay.example" but has no dot before them, so a
  // bare suffix comparison would wrongly match it. "pay.example.evil" does the same for a prefix
  // comparison.
  const Case cases[] = {
      {"https://pay.example/x", true},
      {"https://qr.pay.example/x", true},
      {"https://a.b.pay.example", true},
      {"http://pay.example/x", false},
      {"https://evilpay.example", false},
      {"https://pay.example.evil", false},
      {"https://example", false},
      {"wss://pay.example", false},
  };
  for (const auto& c : cases) {
    QUrl url(QString::fromLatin1(c.url));
    // The host goes in lower-cased by the caller; the URL is passed as well because the scheme
    // counts.
    EXPECT_EQ(host_matches(url.host().toLower().toStdString(), "pay.example", url), c.match) << c.url;
  }
}

TEST(PaymentPolicy, NavigationDecisions) {
  struct Case {
    const char* name;
    PaymentNavigation nav;
    bool allow;
    bool returned;
  };
  // The last flag is true for the main frame and is the only difference between the two helpers.
  auto main = [](const char* u) { return PaymentNavigation{QUrl(QString::fromLatin1(u)), true, true}; };
  auto sub = [](const char* u) { return PaymentNavigation{QUrl(QString::fromLatin1(u)), true, false}; };
  const Case cases[] = {
      {"own document", main("about:blank"), true, false},
      {"gateway", main("https://pay.example/gateway.do?x=1"), true, false},
      {"gateway subdomain", main("https://qr.pay.example/"), true, false},
      {"gateway in upper case", main("https://QR.PAY.EXAMPLE/"), true, false},
      {"gateway over http", main("http://qr.pay.example/"), false, false},
      {"return to the service", main("https://tolvex.test/paid"), false, true},
      {"return to a service subdomain", main("https://www.tolvex.test/paid"), false, true},
      {"return over http", main("http://www.tolvex.test/paid"), false, false},
      {"elsewhere", main("https://elsewhere.example/"), false, false},
      {"about:srcdoc in the main frame", main("about:srcdoc"), false, false},
      {"no url", PaymentNavigation{QUrl(), true, true}, false, false},
      {"new window", PaymentNavigation{QUrl("https://pay.example/"), false, true}, false, false},
      {"sub-frame https anywhere", sub("https://elsewhere.example/"), true, false},
      {"sub-frame about", sub("about:blank"), true, false},
      {"sub-frame http", sub("http://pay.example/"), false, false},
      {"sub-frame data", sub("data:text/html,hi"), false, false},
      {"sub-frame service return is no return", sub("https://tolvex.test/paid"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decide_payment_navigation(c.nav, kDomains);
    EXPECT_EQ(d.allow, c.allow);
    EXPECT_EQ(d.returned, c.returned);
  }
}

// The two answers are independent, so a return does not by itself forbid loading.
TEST(PaymentPolicy, ServiceAndGatewayOnOneDomainBothReturnsAndLoads) {
  auto d = decide_payment_navigation({QUrl("https://same.example/"), true, true}, {"same.example", "same.example"});
  EXPECT_TRUE(d.returned);
  EXPECT_TRUE(d.allow);
}

TEST(PaymentPolicy, DocumentWrapsTheFragmentUnchanged) {
  QString doc = payment_document("<form action=\"https://pay.example\">支付</form>");
  const QString prefix = QStringLiteral(R"(<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body>)");
  // Guards the literal above: the expected text must itself have the right length.
  EXPECT_EQ(prefix.size(), 62);
  EXPECT_EQ(doc, prefix + QStringLiteral("<form action=\"https://pay.example\">支付</form></body></html>"));
}

TEST(PaymentPolicy, PaidReplies) {
  struct Case {
    json::Value reply;
    PaidAnswer answer;
  };
  // An alipay_paid object counts as paid only when "paid" is the boolean true; the number 1 or a
  // missing field reads as unpaid. Without such an object the answer is unknown.
  const Case cases[] = {
      {{{"ok", true}, {"data", {{"alipay_paid", {{"order_id", "o"}, {"paid", true}}}}}}, PaidAnswer::paid},
      // "ok" is not consulted.
      {{{"ok", false}, {"data", {{"alipay_paid", {{"paid", true}}}}}}, PaidAnswer::paid},
      {{{"ok", true}, {"data", {{"alipay_paid", {{"paid", false}}}}}}, PaidAnswer::unpaid},
      {{{"ok", true}, {"data", {{"alipay_paid", {{"paid", 1}}}}}}, PaidAnswer::unpaid},
      {{{"ok", true}, {"data", {{"alipay_paid", json::Value::object()}}}}, PaidAnswer::unpaid},
      {{{"ok", true}, {"data", {{"alipay_paid", true}}}}, PaidAnswer::unknown},
      {{{"ok", false}, {"error", {{"code", "NEED_SESSION"}, {"message", "请先登录"}}}, {"data", {{"vpn", nullptr}}}},
       PaidAnswer::unknown},
      {{{"ok", false}, {"error", {{"code", "NO_CLIENT"}}}}, PaidAnswer::unknown},
      {{{"ok", true}, {"data", "paid"}}, PaidAnswer::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(read_paid_reply(c.reply), c.answer) << c.reply.dump();
}

}  // namespace
}  // namespace tvx::ui
