/*
 * Checks how replies about plans and orders become typed values. The two differ in strictness: a
 * plan list survives some broken entries, while an order is refused as a whole if one needed field
 * is wrong. An empty result means the reply was refused, which is different from an accepted reply
 * with empty tiers.
 */
#include <gtest/gtest.h>

#include "membership/plan.h"

namespace tvx::ui {
namespace {

// Values go in without a type check, so that rows can pass wrong types. A null original price
// leaves the key out, which is why the row with an explicit null writes its object by hand.
json::Value item(const char* id, json::Value months, json::Value price, json::Value original = nullptr) {
  json::Value v{{"product_id", id}, {"months", months}, {"price", price}};
  if (!original.is_null()) v["original_price"] = original;
  return v;
}

TEST(Plans, ItemRules) {
  struct Case {
    const char* name;
    json::Value item;
    std::optional<Plan> plan;
  };
  // The id and price must be text and months a whole number, or there is no plan; zero months is
  // accepted. A bad original price costs only that field: 45 as a number gives the plan without
  // it.
  const Case cases[] = {
      {"complete", item("win_1mon", 1, "¥30", "¥45"), Plan{"win_1mon", 1, "¥30", "¥45"}},
      {"no original price", item("win_3mon", 3, "¥80"), Plan{"win_3mon", 3, "¥80", std::nullopt}},
      {"original price null", json::Value{{"product_id", "a"}, {"months", 1}, {"price", "¥1"}, {"original_price", nullptr}},
       Plan{"a", 1, "¥1", std::nullopt}},
      {"original price a number", item("a", 1, "¥1", 45), Plan{"a", 1, "¥1", std::nullopt}},
      {"zero months", item("a", 0, "¥1"), Plan{"a", 0, "¥1", std::nullopt}},
      {"no months", json::Value{{"product_id", "a"}, {"price", "¥1"}}, std::nullopt},
      {"fractional months", item("a", 1.5, "¥1"), std::nullopt},
      {"months as text", item("a", "1", "¥1"), std::nullopt},
      {"price a number", item("a", 1, 30), std::nullopt},
      {"id a number", json::Value{{"product_id", 7}, {"months", 1}, {"price", "¥1"}}, std::nullopt},
      {"not an object", json::Value::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Plan::from(c.item), c.plan);
  }
}

json::Value plans_reply(json::Value vip, json::Value svip, bool ok = true) {
  return {{"ok", ok}, {"data", {{"alipay_plans", {{"vip", vip}, {"svip", svip}}}}}};
}

TEST(Plans, ReplyAcceptanceAndTiers) {
  // The second of the three entries has only months, so two plans remain in the vip tier.
  auto lists = plans_from_reply(plans_reply({item("win_1mon", 1, "¥30"), {{"months", 2}}, item("win_3mon", 3, "¥80")},
                                            {item("win_s1mon", 1, "¥60")}));
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->vip.size(), 2u);  // the broken item is skipped, the order kept
  EXPECT_EQ(lists->vip[0].id, "win_1mon");
  EXPECT_EQ(lists->vip[1].id, "win_3mon");
  ASSERT_EQ(lists->svip.size(), 1u);

  // One non-object element takes the whole tier.
  lists = plans_from_reply(plans_reply({item("win_1mon", 1, "¥30"), "win_3mon"}, json::Value::array()));
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->vip.empty());
  // A member that is not a list, or is missing, is an empty tier.
  lists = plans_from_reply({{"ok", true}, {"data", {{"alipay_plans", {{"vip", {{"a", 1}}}}}}}});
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->vip.empty());
  EXPECT_TRUE(lists->svip.empty());

  // These give no lists at all. "ok" must be the boolean true: the text "true" and a missing "ok"
  // are both refused.
  const json::Value refused[] = {
      plans_reply(json::Value::array(), json::Value::array(), false),
      {{"ok", true}, {"data", {{"alipay_plans", json::Value::array()}}}},
      {{"ok", true}, {"data", "x"}},
      {{"ok", "true"}, {"data", {{"alipay_plans", json::Value::object()}}}},
      {{"data", {{"alipay_plans", json::Value::object()}}}},
      {{"ok", false}, {"error", {{"code", "ALIPAY_PLANS"}}}, {"data", {{"vpn", json::Value::object()}}}},
  };
  for (const auto& r : refused) EXPECT_FALSE(plans_from_reply(r)) << r.dump();
}

// The title comes from the caller and not from the reply; the reply's product_id does not appear
// in the order.
TEST(Plans, OrderReply) {
  json::Value good{{"ok", true},
                   {"data", {{"alipay_order", {{"id", "o1"}, {"product_id", "win_1mon"}, {"amount", "30.00"}, {"page", "<form/>"}}}}}};
  auto order = order_from_reply(good, "普通会员 · 1 个月");
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (AlipayOrder{"o1", "普通会员 · 1 个月", "30.00", "<form/>"}));

  // Each round copies the good reply, so just one field is wrong at a time. The amount must be
  // text: "30.00" passes, the number 30 does not.
  for (const char* key : {"id", "amount", "page"}) {
    json::Value missing = good;
    missing["data"]["alipay_order"].erase(key);
    EXPECT_FALSE(order_from_reply(missing, "t")) << key;
    json::Value number = good;
    number["data"]["alipay_order"][key] = 30;
    EXPECT_FALSE(order_from_reply(number, "t")) << key;
  }
  // The order data is still complete here, so "ok" alone causes the refusal.
  json::Value not_ok = good;
  not_ok["ok"] = false;
  EXPECT_FALSE(order_from_reply(not_ok, "t"));
  EXPECT_FALSE(order_from_reply({{"ok", true}, {"data", {{"alipay_order", "o1"}}}}, "t"));
}

}  // namespace
}  // namespace tvx::ui
