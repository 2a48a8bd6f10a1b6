#pragma once
// Membership payment through the outside gateway: the price list of the web
// host, order creation with the check of the gateway page, and the paid check.

#include <optional>
#include <string>
#include <string_view>

#include "client/error.h"
#include "common/json.h"
#include "proto/wire.h"

namespace tvx::client {

inline constexpr std::string_view kAlipayPlansPath = "/premium-new/windata.json";
inline constexpr std::string_view kGatewayHost = TOLVEX_GATEWAY_HOST;
// The page is copied and searched, so it is bounded first.
inline constexpr std::size_t kMaxGatewayPage = 65536;

// The eight gateway plan identifiers, byte for byte.
bool is_alipay_product(std::string_view id);

// "https://<web host>/premium-new/windata.json".
std::string alipay_plans_url();

// `currency` + the amount with two decimals, trailing ".00" removed; nothing
// unless `member` is a number greater than 0.
std::optional<std::string> alipay_price_text(const json::Value* member, std::string_view currency);

// The AlipayPlanItem of one price-list element, or nothing when it does not qualify.
std::optional<json::Value> alipay_plan_item(const json::Value& element);

// {"svip": [...], "vip": [...]} from the price-list document.
json::Value alipay_plan_lists(const json::Value& doc);

// The amount text ("38.00") when the page is the gateway's form for this
// order, nothing otherwise.
std::optional<std::string> check_gateway_page(std::string_view order_id, std::string_view page,
                                              std::string_view gateway_host = kGatewayHost);

// Judging a service reply: the command's result or its error.
CoreResult<json::Value> alipay_order_from_reply(std::string_view product_id, const proto::Bytes& reply);
CoreResult<json::Value> alipay_paid_from_reply(std::string_view order_id, const proto::Bytes& reply);

}  // namespace tvx::client
