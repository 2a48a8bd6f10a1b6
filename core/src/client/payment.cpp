/*
 * Lists the plans on sale, creates an order for one of them and asks whether an order has been
 * paid. Each Client method obtains a reply, by web for the price list and by service call for the
 * other two, and hands it to a free function that judges it. One table of product ids decides both
 * what is listed and what can be ordered. An order is returned only after its payment page has
 * been matched against the order id. The methods read the session but store nothing, so every call
 * stands alone.
 */
#include "client/payment.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "client/client.h"
#include "client/rpc_call.h"
#include "client/web.h"
#include "proto/payment.h"

namespace tvx::client {

namespace {

// A plan missing here is neither shown nor sold. Keep the size equal to the number of entries: a
// larger one would leave an empty entry, which an empty id would match.
constexpr std::array<std::string_view, 8> kAlipayProducts = {
    "win_1mon", "win_3mon", "win_6mon", "win_yearly", "win_s1mon", "win_s3mon", "win_s6mon", "win_syearly",
};

CoreError order_failed() { return CoreError("ALIPAY_ORDER", "暂时无法创建支付宝订单，请稍后重试。"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an empty text as well, so callers check the length themselves.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// The value of `"key":"` up to the next double quote, or nothing.
std::optional<std::string_view> quoted_member(std::string_view page, std::string_view key) {
  // The match is byte for byte: a space after the colon, or single quotes, means not found. Only
  // the first occurrence counts, and the value is not unescaped. The result is a view into page
  // and lives no longer than it.
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const std::size_t at = page.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + pattern.size();
  const std::size_t end = page.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return page.substr(start, end - start);
}

// Only this one entity is replaced; others stay as they are. The output can't be longer than the
// input, so the one reservation is enough.
std::string replace_quot(std::string_view page) {
  constexpr std::string_view kQuot = "&quot;";
  std::string out;
  out.reserve(page.size());
  std::size_t pos = 0;
  // With "a&quot;b" the entity is found at 1, "a" and a quote are appended, and the search resumes
  // at 7; the "b" is added after the loop.
  for (std::size_t at; (at = page.find(kQuot, pos)) != std::string_view::npos; pos = at + kQuot.size()) {
    out.append(page.substr(pos, at - pos));
    out.push_back('"');
  }
  out.append(page.substr(pos));
  return out;
}

}  // namespace

bool is_alipay_product(std::string_view id) {
  return std::find(kAlipayProducts.begin(), kAlipayProducts.end(), id) != kAlipayProducts.end();
}

std::string alipay_plans_url() { return std::string("https://") + TOLVEX_WEB_HOST + std::string(kAlipayPlansPath); }

std::optional<std::string> alipay_price_text(const json::Value* member, std::string_view currency) {
  if (member == nullptr || !member->is_number()) return std::nullopt;
  const double amount = member->get<double>();
  // Written as a negated comparison so that NaN is turned away too.
  if (!(amount > 0)) return std::nullopt;
  // Wide enough for the largest double in fixed notation.
  char buf[400];
  // to_chars ignores the locale and writes no terminating zero, hence the append up to end. With
  // "¥", 38 gives "38.00" and then "¥38", while 12.5 stays "¥12.50".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed, 2);
  if (ec != std::errc()) return std::nullopt;
  std::string text(currency);
  text.append(buf, end);
  while (text.ends_with(".00")) text.resize(text.size() - 3);
  return text;
}

std::optional<json::Value> alipay_plan_item(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const std::string* pid = json::get_string(element, "pid");
  if (pid == nullptr || !is_alipay_product(*pid)) return std::nullopt;

  // Any non-negative integer, 0 included; a fraction or an exponent is not one.
  const json::Value* duration = json::get_member(element, "duration");
  std::optional<std::uint64_t> months = duration ? json::as_u64(*duration) : std::nullopt;
  if (!months) return std::nullopt;

  const std::string* sale_type = json::get_string(element, "saleType");
  const std::string_view currency = sale_type ? std::string_view(*sale_type) : std::string_view("¥");
  auto price = alipay_price_text(json::get_member(element, "sale"), currency);
  if (!price) return std::nullopt;
  // Only the sale price is required. A missing or unusable total gives a null original_price and
  // the plan is still listed.
  auto original = alipay_price_text(json::get_member(element, "total"), currency);

  json::Value item = json::Value::object();
  item["product_id"] = *pid;
  item["months"] = *months;
  item["price"] = std::move(*price);
  item["original_price"] = original ? json::Value(std::move(*original)) : json::Value(nullptr);
  return item;
}

json::Value alipay_plan_lists(const json::Value& doc) {
  json::Value lists = json::Value::object();
  // Both keys are set even when the document lacks a tier or holds something other than an array
  // there, so alipay_plans can test each list directly. Elements that don't qualify are left out
  // without failing the rest.
  for (const char* tier : {"vip", "svip"}) {
    json::Value items = json::Value::array();
    if (const json::Value* elements = json::get_member(doc, tier); elements && elements->is_array()) {
      for (const json::Value& element : *elements) {
        if (auto item = alipay_plan_item(element)) items.push_back(std::move(*item));
      }
    }
    lists[tier] = std::move(items);
  }
  return lists;
}

std::optional<std::string> check_gateway_page(std::string_view order_id, std::string_view page,
                                              std::string_view gateway_host) {
  // The id must be 1 to 64 ASCII letters or digits. The empty text that stands for a missing id in
  // alipay_order_from_reply ends here.
  if (order_id.empty() || order_id.size() > 64 || !std::all_of(order_id.begin(), order_id.end(), is_alnum)) {
    return std::nullopt;
  }
  if (page.size() > kMaxGatewayPage) return std::nullopt;
  const std::string copy = replace_quot(page);

  // The path follows the host directly, so a longer host name that merely begins with gateway_host
  // doesn't match.
  const std::string action = "action=\"https://" + std::string(gateway_host) + "/gateway.do?";
  if (copy.find(action) == std::string::npos) return std::nullopt;

  auto trade_no = quoted_member(copy, "out_trade_no");
  // Ties the page to this very order; a well-formed form for another one is refused.
  if (!trade_no || *trade_no != order_id) return std::nullopt;

  auto total = quoted_member(copy, "total_amount");
  if (!total) return std::nullopt;
  // Without a dot, substr takes the whole text and the fraction becomes "00": "38" yields "38.00".
  // "38.5" fails for its single decimal, ".50" for its empty whole part and "0.00" for being zero.
  const std::size_t dot = total->find('.');
  const std::string_view whole = total->substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view("00") : total->substr(dot + 1);
  if (whole.empty() || !all_digits(whole)) return std::nullopt;
  if (fraction.size() != 2 || !all_digits(fraction)) return std::nullopt;
  // Greater than 0 means some digit is not 0; no conversion, so any length is fine.
  auto nonzero = [](std::string_view s) { return s.find_first_not_of('0') != std::string_view::npos; };
  if (!nonzero(whole) && !nonzero(fraction)) return std::nullopt;
  return std::string(whole) + "." + std::string(fraction);
}

CoreResult<json::Value> alipay_order_from_reply(std::string_view product_id, const proto::Bytes& reply) {
  auto decoded = proto::CreateOrderResponse::decode(proto::ByteView(reply));
  if (!decoded) return fail(order_failed());
  // A reply without a result code counts as a failure, not as 0.
  if (!decoded->ret || *decoded->ret != 0) return fail(order_failed());
  const std::string order_id = decoded->order_id.value_or("");
  const std::string page = decoded->page.value_or("");
  auto amount = check_gateway_page(order_id, page);
  if (!amount) return fail(order_failed());

  json::Value order = json::Value::object();
  order["amount"] = std::move(*amount);
  order["id"] = order_id;
  // The page goes out as received; the copy with replaced quotes serves only the check.
  order["page"] = page;
  order["product_id"] = std::string(product_id);
  json::Value out = json::Value::object();
  out["alipay_order"] = std::move(order);
  return out;
}

// Unlike order creation, failures here keep their cause: the decoder's text as PROTO, or the
// service's code through rpc_error.
CoreResult<json::Value> alipay_paid_from_reply(std::string_view order_id, const proto::Bytes& reply) {
  auto decoded = proto::GetPayOrderHistoryResponse::decode(proto::ByteView(reply));
  if (!decoded) return fail_with("PROTO", std::move(decoded).error());
  if (decoded->ret != 0) return fail(rpc_error(decoded->ret));
  json::Value paid = json::Value::object();
  paid["order_id"] = std::string(order_id);
  paid["paid"] = decoded->lists(order_id);
  json::Value out = json::Value::object();
  out["alipay_paid"] = std::move(paid);
  return out;
}

CoreResult<json::Value> Client::alipay_plans() {
  auto doc = get_json(*transports.web, alipay_plans_url());
  if (!doc) return fail(std::move(doc).error());
  json::Value lists = alipay_plan_lists(*doc);
  // One tier with a plan is enough; only two empty lists make an error.
  if (lists["vip"].empty() && lists["svip"].empty()) {
    return fail_with("ALIPAY_PLANS", "暂时没有可购买的套餐，请稍后重试。");
  }
  json::Value out = json::Value::object();
  out["alipay_plans"] = std::move(lists);
  return out;
}

CoreResult<json::Value> Client::create_alipay_order(const json::Value& request) {
  if (!session) return fail_with("NEED_SESSION", "请先登录");
  const std::string* product_id = json::get_string(request, "product_id");
  if (product_id == nullptr || !is_alipay_product(*product_id)) return fail_with("ALIPAY_PRODUCT", "没有这个套餐");
  proto::CreateOrderRequest req;
  req.uid = session->uid;
  req.product_id = *product_id;
  auto reply = call_rpc("charge.createOrder", req.encode(), true);
  if (!reply) return fail(std::move(reply).error());
  return alipay_order_from_reply(*product_id, *reply);
}

CoreResult<json::Value> Client::alipay_order_paid(const json::Value& request) {
  if (!session) return fail_with("NEED_SESSION", "请先登录");
  const std::string* order_id = json::get_string(request, "order_id");
  // The id isn't sent. The request names only the user, and the id is looked up in the returned
  // history, so an empty one is refused before the call.
  if (order_id == nullptr || order_id->empty()) return fail_with("ALIPAY_ORDER", "订单号无效");
  proto::GetPayOrderHistoryRequest req;
  req.uid = session->uid;
  auto reply = call_rpc("charge.GetPayOrderHistory", req.encode(), true);
  if (!reply) return fail(std::move(reply).error());
  return alipay_paid_from_reply(*order_id, *reply);
}

}  // namespace tvx::client
