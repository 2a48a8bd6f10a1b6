// Price plans: the tolerated document layouts, alias keys and the built-in plans.
#include <gtest/gtest.h>

#include "common/json.h"
#include "domain/prices.h"

namespace tvx {
namespace {

using domain::PricePlan;

// Price documents go in as text or parsed JSON and must come out as exact plan lists or exact
// error texts. Whole documents run through plan_lists_from_document, which yields a vip and an
// svip list, while parse_price_document turns one parsed value into a single list. The table tests
// wrap one item in a small document and compare the resulting plan field by field through
// PricePlan equality. This helper unwraps the strict parse without checking it, so the literals
// given to it must be valid JSON.
json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

TEST(Prices, BuiltinPlans) {
  // The built-in text takes the same path as any other document, so this covers both that text and
  // the reader.
  auto lists = domain::plan_lists_from_document(domain::builtin_price_document());
  ASSERT_TRUE(lists.ok()) << lists.error();
  // The initializers fill plan id, title, subtitle, original price, sale price, product id, then
  // the hot, recommended and purchase flags. Vector equality also fixes the order of the plans.
  const std::vector<PricePlan> vip = {
      {"1month", "连续包月", "月套餐", "¥50", "¥38", "1month_subscription", true, true, false},
      {"3months", "连续包季", "季度套餐", "¥145", "¥98", "3month_subscription", false, false, false},
      {"1year", "连续包年", "年套餐", "¥548", "¥328", "yearly_subscription", false, false, false},
  };
  const std::vector<PricePlan> svip = {
      {"1month", "1个月套餐", "月套餐", "¥108", "¥58", "s1month_subscription", true, true, false},
      {"3months", "3个月套餐", "季度套餐", "¥298", "¥228", "s3month_subscription", false, false, false},
      {"1year", "包年套餐", "年套餐", "¥448", "¥328", "syearly_subscription", false, false, false},
  };
  EXPECT_EQ(lists->vip, vip);
  EXPECT_EQ(lists->svip, svip);
}

TEST(Prices, PlanListsFromOtherDocuments) {
  // No "svip": the vip list stands and svip is empty.
  auto no_svip = domain::plan_lists_from_document(R"({"vip": [{"id": "a", "name": "A", "price": 1}]})");
  ASSERT_TRUE(no_svip.ok());
  EXPECT_EQ(no_svip->vip.size(), 1u);
  EXPECT_TRUE(no_svip->svip.empty());
  // The svip value is parsed as if it were a "vip" array, never by its own layout search.
  auto nested = domain::plan_lists_from_document(
      R"({"plans": [{"id": "a", "name": "A", "price": 1}], "svip": {"plans": [{"id": "b", "name": "B", "price": 2}]}})");
  ASSERT_TRUE(nested.ok());
  // The nested "plans" array holds a complete plan "b", so an empty list shows that the object was
  // not searched. The document as a whole still succeeds.
  EXPECT_TRUE(nested->svip.empty());
  EXPECT_EQ(domain::plan_lists_from_document("{").ok(), false);
  // A valid svip array cannot stand alone: without a list for vip the whole document fails.
  EXPECT_EQ(domain::plan_lists_from_document(R"({"svip": []})").error(), "价格数据结构错误");
}

TEST(Prices, PlanRecord) {
  // The last flag is true here, so a false in the record cannot have been copied from the plan.
  PricePlan p{"1month", "连续包月", "月套餐", "¥50", "¥38", "1month_subscription", true, false, true};
  // "purchase_enabled" is written false whatever the plan holds.
  EXPECT_EQ(client::plan_record(p), parse(R"({"plan_id": "1month", "title": "连续包月", "subtitle": "月套餐",
      "original_price": "¥50", "sale_price": "¥38", "product_id": "1month_subscription",
      "is_hot": true, "is_recommended": false, "purchase_enabled": false})"));
}

TEST(Prices, ItemArrayAndFailures) {
  struct Case {
    const char* doc;
    const char* error;      // nullptr: parses
    const char* first_id;   // plan_id of the first plan
  };
  // Two errors are kept apart: no array under a known key, and an array from which no plan
  // survived. A "vip" that is an object or null is passed over, but an empty "vip" array ends the
  // search even with a good "plans" beside it. "products" is taken before "data", and the search
  // does not descend into an object under "data". Array entries that aren't objects are dropped
  // one by one, so [3, {...}] still gives plan "a".
  const Case cases[] = {
      {"[]", "没有可显示的套餐", nullptr},
      {"{}", "价格数据结构错误", nullptr},
      {"7", "价格数据结构错误", nullptr},
      {"null", "价格数据结构错误", nullptr},
      {R"({"data": {"vip": [{"id": "a", "name": "A", "price": 1}]}})", "价格数据结构错误", nullptr},
      {R"({"vip": {"x": 1}, "plans": [{"id": "p", "name": "P", "price": 1}]})", nullptr, "p"},
      {R"({"data": [{"id": "d", "name": "D", "price": 1}], "products": [{"id": "r", "name": "R", "price": 1}]})",
       nullptr, "r"},
      {R"({"pricing": [{"id": "g", "name": "G", "price": 1}], "vip": null})", nullptr, "g"},
      {R"({"vip": [], "plans": [{"id": "p", "name": "P", "price": 1}]})", "没有可显示的套餐", nullptr},
      {R"([1, "x", null, [], {}])", "没有可显示的套餐", nullptr},
      {R"([3, {"id": "a", "name": "A", "price": 1}])", nullptr, "a"},
  };
  for (const auto& c : cases) {
    auto plans = domain::parse_price_document(parse(c.doc));
    // A null error marks a case that must parse. The ASSERT lines stop the test before error() or
    // front() is used on the wrong kind of result.
    if (c.error) {
      ASSERT_FALSE(plans.ok()) << c.doc;
      EXPECT_EQ(plans.error(), c.error) << c.doc;
    } else {
      ASSERT_TRUE(plans.ok()) << c.doc << ": " << plans.error();
      EXPECT_EQ(plans->front().plan_id, c.first_id) << c.doc;
    }
  }
}

TEST(Prices, GenericLayout) {
  struct Case {
    const char* item;
    PricePlan want;  // plan_id empty: the item is dropped
  };
  // An item needs an id, a name and a price. Each field takes the first alias with a usable value:
  // in the long case "planId" is empty, so the number 12 under "id" becomes "12", and false under
  // "name" gives way to "plan_name". Numbers keep their JSON form, so 38.0 becomes "38.0". For
  // flags, "hot": 0 already decides false, so "popular": true is not reached, and "isRecommended":
  // "0" likewise beats "best_value". An incoming "purchase_enabled" has no effect.
  const Case cases[] = {
      {R"({"id": "a", "name": "A", "price": 9.5})", {"a", "A", "", "", "9.5", "", false, false, false}},
      {R"({"id": "a", "price": 9.5})", {}},
      {R"({"id": "a", "name": "A"})", {}},
      {R"({"name": "A", "price": 1})", {}},
      {R"({"planId": "", "id": 12, "title": "", "name": false, "plan_name": "N", "salePrice": null,
           "sale_price": 38.0, "subtitle": [], "desc": "d", "msrp": 100, "sku": "s", "app_store_id": "z"})",
       {"12", "N", "d", "100", "38.0", "s", false, false, false}},
      {R"({"identifier": "x", "title": "T", "current_price": "¥5", "originalPrice": "¥9", "period": "月",
           "productId": "p", "product_id": "q"})",
       {"x", "T", "月", "¥9", "¥5", "p", false, false, false}},
      {R"({"id": "a", "name": "A", "price": 1, "isHot": "Yes", "is_hot": false, "recommended": 2})",
       {"a", "A", "", "", "1", "", true, true, false}},
      {R"({"id": "a", "name": "A", "price": 1, "isHot": 1.5, "is_hot": null, "hot": 0, "popular": true,
           "isRecommended": "0", "best_value": true})",
       {"a", "A", "", "", "1", "", false, false, false}},
      {R"({"id": "a", "name": "A", "price": -3, "purchase_enabled": true})", {"a", "A", "", "", "-3", "", false, false, false}},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("[") + c.item + "]";
    auto plans = domain::parse_price_document(parse(doc));
    // The item is alone in its array, so dropping it leaves no plan and shows up as the error for
    // an empty list.
    if (c.want.plan_id.empty()) {
      ASSERT_FALSE(plans.ok()) << c.item;
      EXPECT_EQ(plans.error(), "没有可显示的套餐");
    } else {
      ASSERT_TRUE(plans.ok()) << c.item;
      ASSERT_EQ(plans->size(), 1u);
      EXPECT_EQ(plans->front(), c.want) << c.item;
    }
  }
}

TEST(Prices, SaleTotalLayout) {
  struct Case {
    const char* item;
    PricePlan want;  // plan_id empty: the item is dropped
  };
  // Amounts are rounded to whole units with halves going to the even neighbour: 38.5 gives 38,
  // 39.5 gives 40 and 0.5 gives 0. A null or a text amount counts as 0, yet the key's presence
  // still selects this layout. Durations 1, 3 and 6 have their own subtitles, while others print
  // the number. A float such as 12.0, or an integer beyond the signed range, counts as 0. An empty
  // "saleType" falls back to ¥, and an empty "pid" to "productId". "population" sets the hot flag
  // and "default" the recommended one.
  const Case cases[] = {
      {R"({"description": 5, "sale": 1, "total": 2, "duration": 1})",
       {"1month", "5", "月套餐", "¥2", "¥1", "com.tolvex.premium.1month", false, false, false}},
      {R"({"description": "", "sale": 1, "total": 2})", {}},
      {R"({"description": null, "sale": 1, "total": 2, "name": "N"})", {}},
      {R"({"description": "D", "sale": 38.5, "total": 39.5, "duration": 24})",
       {"24months", "D", "24个月", "¥40", "¥38", "com.tolvex.premium.24months", false, false, false}},
      {R"({"description": "D", "sale": null, "total": "50", "duration": 6})",
       {"6months", "D", "半年套餐", "¥0", "¥0", "com.tolvex.premium.6months", false, false, false}},
      {R"({"description": "D", "sale": 2.5, "total": 0.5, "duration": 12.0})",
       {"0months", "D", "0个月", "¥0", "¥2", "com.tolvex.premium.0months", false, false, false}},
      {R"({"description": "D", "sale": 1, "total": 1, "duration": -2, "saleType": ""})",
       {"-2months", "D", "-2个月", "¥1", "¥1", "com.tolvex.premium.-2months", false, false, false}},
      {R"({"description": "D", "sale": 1, "total": 1, "duration": 18446744073709551615, "saleType": "$"})",
       {"0months", "D", "0个月", "$1", "$1", "com.tolvex.premium.0months", false, false, false}},
      {R"({"description": "D", "sale": 1, "total": 1, "duration": 3, "pid": "", "productId": "p"})",
       {"3months", "D", "季度套餐", "¥1", "¥1", "p", false, false, false}},
      {R"({"description": "D", "sale": 1, "total": 1, "population": "YES", "default": "no", "isRecommended": true})",
       {"0months", "D", "0个月", "¥1", "¥1", "com.tolvex.premium.0months", true, false, false}},
      {R"({"description": "D", "sale": 1, "total": 1, "population": "no", "isHot": true, "default": 1})",
       {"0months", "D", "0个月", "¥1", "¥1", "com.tolvex.premium.0months", false, true, false}},
      // Generic keys do not apply to a sale-total item.
      {R"({"description": "D", "sale": 1, "total": 1, "id": "x", "title": "T", "price": 9})",
       {"0months", "D", "0个月", "¥1", "¥1", "com.tolvex.premium.0months", false, false, false}},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"vip": [)") + c.item + "]}";
    auto plans = domain::parse_price_document(parse(doc));
    if (c.want.plan_id.empty()) {
      ASSERT_FALSE(plans.ok()) << c.item;
      EXPECT_EQ(plans.error(), "没有可显示的套餐");
    } else {
      ASSERT_TRUE(plans.ok()) << c.item;
      EXPECT_EQ(plans->front(), c.want) << c.item;
    }
  }
  // Missing "total" falls back to the generic layout.
  auto generic = domain::parse_price_document(parse(R"([{"description": "D", "sale": 1, "id": "g", "name": "G", "price": 1}])"));
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(generic->front().plan_id, "g");
  // In this layout "description" serves as the subtitle, whereas in a sale-total item it is the
  // title.
  EXPECT_EQ(generic->front().subtitle, "D");
}

TEST(Prices, AliasTextAndFlag) {
  // One value of each JSON kind, plus near misses: an empty text, a whole number written as a
  // float, an integer above the signed 64-bit range, and a "1" with a leading space.
  const json::Value obj = parse(R"({"s": "text", "e": "", "i": 38, "n": -4, "f": 38.5, "w": 38.0, "b": true,
      "z": null, "a": [1], "o": {"k": 1}, "big": 18446744073709551615,
      "yes": "yEs", "true": "TRUE", "one": "1", "no": "no", "zero": 0, "two": 2, "frac": 1.0, "t1": " 1"})");
  struct TextCase {
    std::vector<std::string_view> keys;
    std::optional<std::string> want;
  };
  // Only a non-empty text or a number ends the search. Empty text, booleans, null, arrays and
  // objects are passed over, and nothing usable gives nullopt.
  const TextCase texts[] = {
      {{"s"}, "text"},           {{"i"}, "38"},          {{"n"}, "-4"},
      {{"f"}, "38.5"},           {{"w"}, "38.0"},        {{"big"}, "18446744073709551615"},
      {{"missing", "e", "b", "z", "a", "o", "s"}, "text"}, {{"e", "b", "z", "a", "o"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The message prints the key count because one case has no keys, where front() would be
  // undefined.
  for (const auto& c : texts) EXPECT_EQ(domain::alias_text(obj, c.keys), c.want) << c.keys.size();

  struct FlagCase {
    std::vector<std::string_view> keys;
    bool want;
  };
  // A closing "b", which is true, tells skipping from deciding. Any text decides, so "", "text"
  // and " 1" all give false without reaching "b"; only yes, true and 1 count as true, in any
  // letter case. Signed-range integers decide by being non-zero. Floats, the oversized integer,
  // null, arrays, objects and missing keys are skipped.
  const FlagCase flags[] = {
      {{"b"}, true},          {{"yes"}, true},       {{"true"}, true},
      {{"one"}, true},        {{"two"}, true},       {{"n"}, true},
      {{"zero", "b"}, false}, {{"no", "b"}, false},  {{"e", "b"}, false},
      {{"t1", "b"}, false},   {{"s", "b"}, false},
      {{"f", "frac", "big", "z", "a", "o", "missing", "b"}, true},
      {{"f", "frac", "big", "z", "a", "o"}, false},
  };
  for (const auto& c : flags) EXPECT_EQ(domain::alias_flag(obj, c.keys), c.want) << c.keys.front();
}

}  // namespace
}  // namespace tvx
