// The plans and orders of the payment commands, read from their raw replies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tvx::ui {

struct Plan {
  std::string id;
  long long months = 0;
  std::string price;  // display text from the core, shown unchanged
  std::optional<std::string> original_price;

  // Nothing when a required key is missing or of another type.
  static std::optional<Plan> from(const json::Value& item);
  bool operator==(const Plan&) const = default;
};

struct PlanLists {
  std::vector<Plan> vip;
  std::vector<Plan> svip;
};

// The tiers of an accepted "alipay_plans" reply; nothing when the reply is
// not ok or lacks its "alipay_plans" object.
std::optional<PlanLists> plans_from_reply(const json::Value& reply);
// One tier's member: a list of objects only, else no plans at all; items
// that are not plans are skipped.
std::vector<Plan> plans_from_list(const json::Value* member);

struct AlipayOrder {
  std::string id;
  std::string title;  // tier title, " · ", months text
  std::string amount;
  std::string page;  // the gateway's HTML fragment
  bool operator==(const AlipayOrder&) const = default;
};

// The order of an accepted "create_alipay_order" reply, with `title` as given.
std::optional<AlipayOrder> order_from_reply(const json::Value& reply, const std::string& title);

}  // namespace tvx::ui
