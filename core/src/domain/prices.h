#pragma once
// Membership price plans: the tolerant price-document parser and the
// built-in document that the state document shows.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tvx::domain {

struct PricePlan {
  std::string plan_id;
  std::string title;
  std::string subtitle;
  std::string original_price;
  std::string sale_price;
  std::string product_id;
  bool is_hot = false;
  bool is_recommended = false;
  bool purchase_enabled = false;  // the parser never enables a plan

  bool operator==(const PricePlan&) const = default;
};

inline constexpr const char* kPriceNoItems = "价格数据结构错误";
inline constexpr const char* kPriceNoPlans = "没有可显示的套餐";

// Alias keys in order of preference. Generic layout:
inline constexpr std::string_view kPlanIdKeys[] = {"planId", "id", "plan_id", "identifier"};
inline constexpr std::string_view kTitleKeys[] = {"title", "name", "plan_name"};
inline constexpr std::string_view kSubtitleKeys[] = {"subtitle", "description", "desc", "period"};
inline constexpr std::string_view kOriginalPriceKeys[] = {"originalPrice", "original_price", "full_price", "msrp"};
inline constexpr std::string_view kSalePriceKeys[] = {"salePrice", "sale_price", "price", "current_price"};
inline constexpr std::string_view kProductIdKeys[] = {"productId", "product_id", "sku", "app_store_id"};
inline constexpr std::string_view kHotKeys[] = {"isHot", "is_hot", "hot", "popular"};
inline constexpr std::string_view kRecommendedKeys[] = {"isRecommended", "is_recommended", "recommended", "best_value"};
// Sale-total layout (items with "description", "sale" and "total"):
inline constexpr std::string_view kSaleTitleKeys[] = {"description"};
inline constexpr std::string_view kSaleCurrencyKeys[] = {"saleType"};
inline constexpr std::string_view kSaleProductIdKeys[] = {"pid", "productId", "product_id"};
inline constexpr std::string_view kSaleHotKeys[] = {"population", "isHot", "hot"};
inline constexpr std::string_view kSaleRecommendedKeys[] = {"default", "isRecommended", "recommended"};

// The first non-empty text, or number as JSON text, among `keys` of `obj`.
std::optional<std::string> alias_text(const json::Value& obj, std::span<const std::string_view> keys);

// The first decisive flag among `keys` of `obj`: a bool, a text ("true"/"yes"
// in any case or "1" is true, any other text false), or a signed 64-bit integer.
bool alias_flag(const json::Value& obj, std::span<const std::string_view> keys);

// A non-empty list of plans in document order, or kPriceNoItems / kPriceNoPlans.
Result<std::vector<PricePlan>> parse_price_document(const json::Value& doc);

// The price document the library carries, as JSON text.
std::string_view builtin_price_document();

struct PlanLists {
  std::vector<PricePlan> vip;
  std::vector<PricePlan> svip;  // empty when the document's "svip" gives no plan
};

// Parses `document_text` into the two lists the client holds: "vip" from the
// whole document, "svip" from {"vip": <the document's "svip" or null>}.
// Fails when the text is not JSON or the vip parse fails.
Result<PlanLists> plan_lists_from_document(std::string_view document_text);

}  // namespace tvx::domain

namespace tvx::client {

// The PlanRecord object of a plan; "purchase_enabled" is always false.
json::Value plan_record(const domain::PricePlan& plan);

}  // namespace tvx::client
