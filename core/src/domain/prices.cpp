/*
 * Turns a price document of loosely fixed shape into plan lists, and a plan into a JSON record.
 * plan_lists_from_document parses the text once and runs parse_price_document twice: over the
 * whole document for vip, then over a small wrapper around its svip member. Items go through one
 * of two layouts, chosen by the keys they have, and alias lists let a field be found under several
 * names. A vip failure fails the whole call, while an svip failure only leaves that list empty.
 */
#include "domain/prices.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace tvx::domain {

namespace {

// Tried in this order, and only an array ends the search, so a document with a null "vip" and an
// array under "data" is read from "data".
constexpr std::string_view kItemArrayKeys[] = {"vip", "plans", "pricing", "products", "data"};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const json::Value* find_item_array(const json::Value& doc) {
  if (doc.is_array()) return &doc;
  for (auto key : kItemArrayKeys) {
    const json::Value* v = json::get_member(doc, key);
    if (v && v->is_array()) return v;
  }
  return nullptr;
}

// A missing or non-numeric amount counts as 0, so a sale given as the text "38" comes out as "¥0".
double member_amount(const json::Value& item, std::string_view key) {
  const json::Value* v = json::get_member(item, key);
  if (!v || !v->is_number()) return 0.0;
  return v->get<double>();
}

// Whole currency units, ties to even (e.g. 38.5 -> 38, 39.5 -> 40).
std::string whole_amount(double amount) {
  // The largest finite double prints as 309 digits here, so 400 bytes leave room for the sign and
  // the terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(amount));
  return buf;
}

// The text becomes the plan id and the tail of a fallback product id; the label becomes the
// subtitle.
struct Period {
  std::string text;
  std::string label;
};

// Other month counts are spelled by number: 2 gives "2months" and "2个月". A missing or unreadable
// duration arrives as 0 and gives "0months".
Period period_for(std::int64_t months) {
  switch (months) {
    case 1: return {"1month", "月套餐"};
    case 3: return {"3months", "季度套餐"};
    case 6: return {"6months", "半年套餐"};
    case 12: return {"1year", "年套餐"};
    default: return {std::to_string(months) + "months", std::to_string(months) + "个月"};
  }
}

// Absent fields stay empty; parse_price_document then drops the plan if its id, title or sale
// price is among them.
PricePlan generic_plan(const json::Value& item) {
  PricePlan p;
  p.plan_id = alias_text(item, kPlanIdKeys).value_or("");
  p.title = alias_text(item, kTitleKeys).value_or("");
  p.subtitle = alias_text(item, kSubtitleKeys).value_or("");
  p.original_price = alias_text(item, kOriginalPriceKeys).value_or("");
  p.sale_price = alias_text(item, kSalePriceKeys).value_or("");
  p.product_id = alias_text(item, kProductIdKeys).value_or("");
  p.is_hot = alias_flag(item, kHotKeys);
  p.is_recommended = alias_flag(item, kRecommendedKeys);
  return p;
}

PricePlan sale_total_plan(const json::Value& item) {
  const std::string currency = alias_text(item, kSaleCurrencyKeys).value_or("¥");
  const double sale = member_amount(item, "sale");
  const double total = member_amount(item, "total");
  std::int64_t months = 0;
  if (const json::Value* d = json::get_member(item, "duration")) months = json::as_i64(*d).value_or(0);
  Period period = period_for(months);

  PricePlan p;
  p.title = alias_text(item, kSaleTitleKeys).value_or("");
  p.subtitle = std::move(period.label);
  p.original_price = currency + whole_amount(total);
  p.sale_price = currency + whole_amount(sale);
  // The fallback is built even when a product id is found, so period.text has to be read here,
  // before the next line moves it out.
  p.product_id = alias_text(item, kSaleProductIdKeys).value_or("com.tolvex.premium." + period.text);
  p.plan_id = std::move(period.text);
  p.is_hot = alias_flag(item, kSaleHotKeys);
  p.is_recommended = alias_flag(item, kSaleRecommendedKeys);
  return p;
}

// Each item here has the sale-total keys, so plan ids come from the duration: 1, 3 and 12 give
// "1month", "3months" and "1year" in both lists. A plan id is therefore unique only within its
// list, and the "pid" values tell the plans apart.
constexpr std::string_view kBuiltinPrices = R"json({
  "vip": [
    {"description": "连续包月", "sale": 38, "total": 50, "saleType": "¥", "duration": 1,
     "pid": "1month_subscription", "population": true, "default": true},
    {"description": "连续包季", "sale": 98, "total": 145, "saleType": "¥", "duration": 3,
     "pid": "3month_subscription", "population": false, "default": false},
    {"description": "连续包年", "sale": 328, "total": 548, "saleType": "¥", "duration": 12,
     "pid": "yearly_subscription", "population": false, "default": false}
  ],
  "svip": [
    {"description": "1个月套餐", "sale": 58, "total": 108, "saleType": "¥", "duration": 1,
     "pid": "s1month_subscription", "population": true, "default": true},
    {"description": "3个月套餐", "sale": 228, "total": 298, "saleType": "¥", "duration": 3,
     "pid": "s3month_subscription", "population": false, "default": false},
    {"description": "包年套餐", "sale": 328, "total": 448, "saleType": "¥", "duration": 12,
     "pid": "syearly_subscription", "population": false, "default": false}
  ]
})json";

}  // namespace

std::optional<std::string> alias_text(const json::Value& obj, std::span<const std::string_view> keys) {
  for (auto key : keys) {
    const json::Value* v = json::get_member(obj, key);
    if (!v) continue;
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      // An empty text passes on to the next alias, as does a bool, null, array or object: an empty
      // "planId" with "id" 7 gives "7".
      if (!s.empty()) return s;
    } else if (v->is_number()) {
      return json::write_compact(*v);
    }
  }
  return std::nullopt;
}

bool alias_flag(const json::Value& obj, std::span<const std::string_view> keys) {
  for (auto key : keys) {
    const json::Value* v = json::get_member(obj, key);
    if (!v) continue;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      // A text settles the flag even when it is not recognised, so "isHot": "no" gives false
      // without a look at the later aliases.
      return ascii_iequals(s, "true") || ascii_iequals(s, "yes") || s == "1";
    }
    if (v->is_number_integer()) {
      // Null, fractional numbers and integers that as_i64 cannot deliver decide nothing, and the
      // search goes on.
      if (auto i = json::as_i64(*v)) return *i != 0;
    }
  }
  return false;
}

Result<std::vector<PricePlan>> parse_price_document(const json::Value& doc) {
  const json::Value* items = find_item_array(doc);
  if (!items) return fail(kPriceNoItems);
  std::vector<PricePlan> plans;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    // Presence alone picks the layout: an item with a null "sale" still takes the sale-total one
    // and is priced at 0.
    const bool sale_total = item.contains("description") && item.contains("sale") && item.contains("total");
    PricePlan p = sale_total ? sale_total_plan(item) : generic_plan(item);
    // A sale-total plan has a generated id and price, so only an empty title can drop it here.
    if (p.plan_id.empty() || p.title.empty() || p.sale_price.empty()) continue;
    plans.push_back(std::move(p));
  }
  if (plans.empty()) return fail(kPriceNoPlans);
  return plans;
}

std::string_view builtin_price_document() { return kBuiltinPrices; }

Result<PlanLists> plan_lists_from_document(std::string_view document_text) {
  auto doc = json::parse_strict(document_text);
  if (!doc) return fail(doc.error());
  auto vip = parse_price_document(*doc);
  if (!vip) return fail(vip.error());
  PlanLists lists;
  lists.vip = std::move(vip).value();
  json::Value svip_doc = json::Value::object();
  const json::Value* svip = json::get_member(*doc, "svip");
  // The wrapper limits the search to the svip value itself. If that is null or an object, even one
  // with its own "data" array, no item array is found and the list stays empty.
  svip_doc["vip"] = svip ? *svip : json::Value(nullptr);
  if (auto parsed = parse_price_document(svip_doc)) lists.svip = std::move(parsed).value();
  return lists;
}

}  // namespace tvx::domain

namespace tvx::client {

json::Value plan_record(const domain::PricePlan& plan) {
  json::Value r = json::Value::object();
  r["plan_id"] = plan.plan_id;
  r["title"] = plan.title;
  r["subtitle"] = plan.subtitle;
  r["original_price"] = plan.original_price;
  r["sale_price"] = plan.sale_price;
  r["product_id"] = plan.product_id;
  r["is_hot"] = plan.is_hot;
  r["is_recommended"] = plan.is_recommended;
  // Written as a constant rather than copied from the plan, so a plan with the flag set still goes
  // out disabled.
  r["purchase_enabled"] = false;
  return r;
}

}  // namespace tvx::client
