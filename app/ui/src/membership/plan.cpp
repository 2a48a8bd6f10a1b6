/*
 * Turns the raw JSON replies of the payment commands into plans and orders, checking each needed
 * member's presence and type on the way. Failure is reported by an empty optional, not by an
 * exception, and callers show their own message for it.
 */
#include "membership/plan.h"

namespace tvx::ui {
namespace {

const json::Value* object_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = json::get_member(v, key);
  return m && m->is_object() ? m : nullptr;
}

// A missing "ok", or one that is not a boolean, counts as a refusal.
bool reply_ok(const json::Value& reply) {
  const bool* ok = reply.is_object() ? json::get_bool(reply, "ok") : nullptr;
  return ok && *ok;
}

}  // namespace

std::optional<Plan> Plan::from(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  const std::string* id = json::get_string(item, "product_id");
  const json::Value* months = json::get_member(item, "months");
  const std::string* price = json::get_string(item, "price");
  if (!id || !months || !price) return std::nullopt;
  auto m = json::as_i64(*months);
  if (!m) return std::nullopt;
  Plan p{*id, *m, *price, std::nullopt};
  // The original price is optional: without it, or with another type, the plan is still valid and
  // shows just its price.
  if (const std::string* original = json::get_string(item, "original_price")) p.original_price = *original;
  return p;
}

std::vector<Plan> plans_from_list(const json::Value* member) {
  std::vector<Plan> out;
  if (!member || !member->is_array()) return out;
  // Checked over the whole list before any plan is read. A valid plan followed by the number 5
  // gives no plans, while one followed by an empty object gives that one plan.
  for (const auto& item : *member)
    if (!item.is_object()) return {};
  for (const auto& item : *member)
    if (auto p = Plan::from(item)) out.push_back(std::move(*p));
  return out;
}

std::optional<PlanLists> plans_from_reply(const json::Value& reply) {
  const json::Value* data = object_member(reply, "data");
  const json::Value* plans = data ? object_member(*data, "alipay_plans") : nullptr;
  // An accepted reply whose tiers are missing or empty still gives a PlanLists, with empty
  // vectors, so it does not count as a failure.
  if (!plans || !reply_ok(reply)) return std::nullopt;
  return PlanLists{plans_from_list(json::get_member(*plans, "vip")), plans_from_list(json::get_member(*plans, "svip"))};
}

std::optional<AlipayOrder> order_from_reply(const json::Value& reply, const std::string& title) {
  if (!reply_ok(reply)) return std::nullopt;
  const json::Value* data = object_member(reply, "data");
  const json::Value* order = data ? object_member(*data, "alipay_order") : nullptr;
  if (!order) return std::nullopt;
  const std::string* id = json::get_string(*order, "id");
  const std::string* amount = json::get_string(*order, "amount");
  const std::string* page = json::get_string(*order, "page");
  if (!id || !amount || !page) return std::nullopt;
  return AlipayOrder{*id, title, *amount, *page};
}

}  // namespace tvx::ui
