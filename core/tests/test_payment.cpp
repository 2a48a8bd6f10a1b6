// Gateway payments without the network: price-list items, the gateway page
// check, and how each service reply is judged.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/payment.h"
#include "proto/payment.h"
#include "support/temp_dir.h"
#include "support/protoc.h"

namespace tvx::client {
namespace {

using proto::Bytes;

// Throws on malformed text, so a mistyped literal shows up as a failed test instead of a null
// value.
json::Value J(const char* text) { return json::Value::parse(text); }

// Wraps a member as the price-list code sees it. The function takes a pointer, so the value is
// held in a local that outlives the call; an absent member is a null pointer, which this helper
// cannot express and the test passes directly.
std::optional<std::string> price(const char* member_json, const char* currency = "¥") {
  const json::Value v = J(member_json);
  return alipay_price_text(&v, currency);
}

// The amount must be a JSON number above zero. It is rounded to two decimals and only a full ".00"
// is dropped, so 38.5 keeps its zero as 38.50. The zero test looks at the value before rounding:
// 0.001 still gives a price although it shows as 0.
TEST(AlipayPrice, Text) {
  struct Case {
    const char* member;
    const char* currency;
    std::optional<std::string> text;
  } cases[] = {
      {"38", "¥", "¥38"},
      {"38.0", "¥", "¥38"},
      {"38.5", "¥", "¥38.50"},
      {"50.5", "¥", "¥50.50"},
      {"0.5", "¥", "¥0.50"},
      {"0.001", "¥", "¥0"},         // rounds to 0.00, then loses the ".00"
      {"38.004", "¥", "¥38"},
      {"38.996", "¥", "¥39"},
      {"1e3", "¥", "¥1000"},
      {"38", "", "38"},             // an empty sign is a sign too
      {"38", "US$", "US$38"},
      {"0", "¥", std::nullopt},
      {"-1", "¥", std::nullopt},
      {"-0.0", "¥", std::nullopt},
      {"\"38\"", "¥", std::nullopt},
      {"true", "¥", std::nullopt},
      {"null", "¥", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(price(c.member, c.currency), c.text) << c.member;
  EXPECT_EQ(alipay_price_text(nullptr, "¥"), std::nullopt);
  // The removal repeats while the text still ends in ".00".
  EXPECT_EQ(price("0.001", "x.0"), "x");
}

// Two decimals as Python's own formatter rounds them (exact binary value,
// ties to even), compared on values where a naive rounding goes wrong.
TEST(AlipayPrice, RoundingMatchesPython) {
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit, 0.12 and
  // 0.38. 2.675 is stored slightly below its decimal form and gives 2.67; scaling by 100 first
  // could turn it into a tie. The last two values are too large for a 64-bit integer.
  const std::vector<const char*> values = {"0.125", "0.375", "2.675", "1.005", "0.045", "1234567.895",
                                           "0.015", "99.995", "1e22",  "123456789012345680000"};
  std::string list;
  for (const char* v : values) list += std::string(list.empty() ? "" : ",") + v;
  const std::string py = ::tvx::testing::run_python(
      "import sys\nprint(\"\\n\".join(\"%.2f\" % float(x) for x in sys.argv[1].split(\",\")))", list);
  std::string ours;
  for (const char* v : values) {
    const json::Value n = J(v);
    // Undo the ".00" removal so both sides show two decimals.
    std::string t = *alipay_price_text(&n, "");
    // With an empty sign, a dot can only come from the number, so a text without one is exactly a
    // text that lost its ".00".
    if (t.find('.') == std::string::npos) t += ".00";
    ours += t + "\n";
  }
  EXPECT_EQ(ours, py);
}

TEST(AlipayPlanItem, WhatQualifies) {
  // The product id, the duration and a positive sale price are required, and a fault in one of
  // them drops the item. A missing or zero total only leaves original_price null. The duration
  // must be a non-negative JSON integer: 0 and 18446744073709551615 (2^64 - 1) pass, while 1.0 and
  // 1e0 are parsed as floating point and fail. An empty saleType is a real sign and yields a bare
  // "0.50"; without a saleType the sign is ¥.
  struct Case {
    const char* element;
    const char* item;  // compact JSON, or nullptr for none
  } cases[] = {
      {R"({"pid":"win_1mon","duration":1,"sale":38,"total":50.5})",
       R"({"months":1,"original_price":"¥50.50","price":"¥38","product_id":"win_1mon"})"},
      {R"({"pid":"win_syearly","duration":0,"sale":0.5,"saleType":""})",
       R"({"months":0,"original_price":null,"price":"0.50","product_id":"win_syearly"})"},
      {R"({"pid":"win_6mon","duration":6,"sale":168,"total":0,"saleType":"HK$"})",
       R"({"months":6,"original_price":null,"price":"HK$168","product_id":"win_6mon"})"},
      // A non-text sign counts as none given.
      {R"({"pid":"win_3mon","duration":3,"sale":98,"saleType":1})",
       R"({"months":3,"original_price":null,"price":"¥98","product_id":"win_3mon"})"},
      {R"({"pid":"win_3mon","duration":18446744073709551615,"sale":1})",
       R"({"months":18446744073709551615,"original_price":null,"price":"¥1","product_id":"win_3mon"})"},
      {R"({"pid":"win_1mon","duration":1,"sale":0})", nullptr},
      {R"({"pid":"win_1mon","duration":1})", nullptr},
      {R"({"pid":"win_1mon","duration":1,"sale":"38"})", nullptr},
      {R"({"pid":"win_1mon","duration":1.0,"sale":38})", nullptr},
      {R"({"pid":"win_1mon","duration":1e0,"sale":38})", nullptr},
      {R"({"pid":"win_1mon","duration":-1,"sale":38})", nullptr},
      {R"({"pid":"win_1mon","duration":"1","sale":38})", nullptr},
      {R"({"pid":"win_1mon","sale":38})", nullptr},
      {R"({"pid":"1month_subscription","duration":1,"sale":38})", nullptr},
      {R"({"pid":"WIN_1MON","duration":1,"sale":38})", nullptr},
      {R"({"duration":1,"sale":38})", nullptr},
      {R"(["win_1mon",1,38])", nullptr},
  };
  for (const auto& c : cases) {
    auto item = alipay_plan_item(J(c.element));
    if (c.item == nullptr) {
      EXPECT_FALSE(item) << c.element;
    } else {
      ASSERT_TRUE(item) << c.element;
      // The comparison is on text, so it also fixes the member order, which is alphabetical.
      EXPECT_EQ(json::write_compact(*item), c.item) << c.element;
    }
  }
}

TEST(AlipayPlanItem, ProductIdentifiers) {
  for (const char* id : {"win_1mon", "win_3mon", "win_6mon", "win_yearly", "win_s1mon", "win_s3mon", "win_s6mon",
                         "win_syearly"}) {
    EXPECT_TRUE(is_alipay_product(id)) << id;
  }
  // The match is on the whole identifier, without trimming: neither the bare prefix nor a longer
  // number such as win_12mon is enough.
  for (const char* id : {"", "win_", "win_1mon ", " win_1mon", "win_12mon", "1month_subscription"}) {
    EXPECT_FALSE(is_alipay_product(id)) << id;
  }
}

TEST(AlipayPlanLists, BothTiersInDocumentOrder) {
  const json::Value doc = J(R"({
    "vip": [{"pid":"win_x","duration":1,"sale":1}, {"pid":"nope","duration":1,"sale":1}],
    "svip": [{"pid":"win_s3mon","duration":3,"sale":158.5}, 7, {"pid":"win_s1mon","duration":1,"sale":58}],
    "other": [{"pid":"win_1mon","duration":1,"sale":38}]})");
  // A bad element is skipped without losing its neighbours, and vip, with none left, is an empty
  // array and not absent. Within a tier the order is the document's, so win_s3mon stays ahead of
  // win_s1mon; svip precedes vip only because members are written alphabetically. Tiers under
  // other names are ignored.
  EXPECT_EQ(json::write_compact(alipay_plan_lists(doc)),
            R"({"svip":[{"months":3,"original_price":null,"price":"¥158.50","product_id":"win_s3mon"},)"
            R"({"months":1,"original_price":null,"price":"¥58","product_id":"win_s1mon"}],"vip":[]})");

  // A root that is no object, or a tier that is no array, counts as an empty tier, so readers can
  // rely on both members being there.
  for (const char* shape : {"[]", "null", R"({"vip":{"pid":"win_1mon"},"svip":"x"})", "{}"}) {
    EXPECT_EQ(json::write_compact(alipay_plan_lists(J(shape))), R"({"svip":[],"vip":[]})") << shape;
  }
}

// A gateway page as the service sends it: the form posts to the gateway with
// its parameters after "?", the order's JSON escaped into an attribute.
std::string page_for(const std::string& order_id, const std::string& total, const std::string& host = "gw.example") {
  // The order id and total go in exactly as given, so a case can plant a malformed one. Their
  // quotes are &quot; escapes, which the check has to undo before it can find the JSON members.
  return "<form name=\"punchout_form\" method=\"post\" action=\"https://" + host +
         "/gateway.do?charset=utf-8&version=1.0\">\n<input type=\"hidden\" name=\"biz_content\" "
         "value=\"{&quot;out_trade_no&quot;:&quot;" +
         order_id + "&quot;,&quot;total_amount&quot;:&quot;" + total +
         "&quot;,&quot;subject&quot;:&quot;会员&quot;}\">\n</form><script>document.forms[0].submit();</script>";
}

// Fixes the expected host, so a case changes only the order id or the page.
std::optional<std::string> check(const std::string& id, const std::string& page) {
  return check_gateway_page(id, page, "gw.example");
}

TEST(GatewayPage, Amounts) {
  // An accepted amount is ASCII digits, optionally followed by a dot and exactly two more digits,
  // and at least one digit is not zero. A whole amount gains ".00"; otherwise the text is returned
  // as it stands, so 007.50 keeps its leading zeros. Signs, grouping commas, spaces and full-width
  // digits are refused.
  struct Case {
    const char* total;
    std::optional<std::string> amount;
  } cases[] = {
      {"38.00", "38.00"}, {"38", "38.00"},    {"007.50", "007.50"}, {"0.01", "0.01"},
      {"00.10", "00.10"}, {"38.5", std::nullopt}, {"38.500", std::nullopt}, {".50", std::nullopt},
      {"0.00", std::nullopt}, {"0", std::nullopt}, {"000", std::nullopt}, {"38.", std::nullopt},
      {"", std::nullopt},  {"-1.00", std::nullopt}, {"+1.00", std::nullopt}, {"1,00", std::nullopt},
      {"3 8.00", std::nullopt}, {"38.0a", std::nullopt}, {"1.2.3", std::nullopt}, {"３８.00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check("T20261219000001", page_for("T20261219000001", c.total)), c.amount)
      << c.total;
  // No conversion to a number, so a long amount is no overflow.
  const std::string big(400, '9');
  EXPECT_EQ(check("A1", page_for("A1", big + ".99")), big + ".99");
}

TEST(GatewayPage, OrderIdentifierAndForm) {
  // An order id is 1 to 64 ASCII letters and digits; 64 is the last length accepted.
  const std::string id64(64, 'a'), id65(65, 'a');
  EXPECT_EQ(check(id64, page_for(id64, "1.00")), "1.00");
  EXPECT_EQ(check(id65, page_for(id65, "1.00")), std::nullopt);
  EXPECT_EQ(check("", page_for("", "1.00")), std::nullopt);
  for (const char* id : {"T-1", "T_1", "T 1", "订单1", "T1\n"}) {
    // The page carries the same id as the request, so a refusal comes from the id rule and not
    // from a mismatch.
    EXPECT_EQ(check(id, page_for(id, "1.00")), std::nullopt) << id;
  }
  // The page must name this order.
  EXPECT_EQ(check("T1", page_for("T2", "1.00")), std::nullopt);
  // T11 begins with T1, so the closing quote has to be part of the comparison.
  EXPECT_EQ(check("T1", page_for("T11", "1.00")), std::nullopt);

  // The page is searched as text and not parsed as HTML, which is why fragments without a form tag
  // can pass. Three pieces are needed: action=" followed by the https address of the host and
  // /gateway.do?, the order id member, and a quoted amount member. There is no tolerance for
  // single quotes or for a space after the colon. Escapes are undone first, so action=&quot;
  // works, while &quot without its semicolon stays as it is and fails. If the id member is
  // repeated, the first one counts.
  struct Case {
    const char* name;
    std::string page;
    bool passes;
  } cases[] = {
      {"plain quotes", R"(<form action="https://gw.example/gateway.do?a=1">{"out_trade_no":"T1","total_amount":"2"})",
       true},
      {"first key wins",
       R"(action="https://gw.example/gateway.do?x {"out_trade_no":"T1","total_amount":"2","out_trade_no":"T9"})", true},
      {"no ? after the path", R"(action="https://gw.example/gateway.do">{"out_trade_no":"T1","total_amount":"2"})",
       false},
      {"other host", page_for("T1", "2", "evil.example"), false},
      {"host prefix", page_for("T1", "2", "gw.example.evil"), false},
      {"http", R"(action="http://gw.example/gateway.do?">{"out_trade_no":"T1","total_amount":"2"})", false},
      {"single-quoted action", R"(action='https://gw.example/gateway.do?'>{"out_trade_no":"T1","total_amount":"2"})",
       false},
      {"space in member", R"(action="https://gw.example/gateway.do?">{"out_trade_no": "T1","total_amount":"2"})",
       false},
      {"no closing quote", R"(action="https://gw.example/gateway.do?">{"total_amount":"2","out_trade_no":"T1)", false},
      {"no amount", R"(action="https://gw.example/gateway.do?">{"out_trade_no":"T1"})", false},
      {"number amount", R"(action="https://gw.example/gateway.do?">{"out_trade_no":"T1","total_amount":2})", false},
      {"half-escaped quote", R"(action=&quot;https://gw.example/gateway.do?>{"out_trade_no":"T1","total_amount":"2"})",
       true},
      {"broken escape", R"(action=&quothttps://gw.example/gateway.do?>{"out_trade_no":"T1","total_amount":"2"})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(check("T1", c.page).has_value(), c.passes) << c.name;
}

TEST(GatewayPage, SizeBound) {
  std::string page = page_for("T1", "9.90");
  // Pads the page to exactly kMaxGatewayPage bytes. The subtraction is unsigned, so the page must
  // start out shorter than the bound. Trailing spaces do not affect the search, which leaves size
  // as the only difference between the two checks.
  page.append(kMaxGatewayPage - page.size(), ' ');
  EXPECT_EQ(check("T1", page), "9.90");
  page.push_back(' ');
  EXPECT_EQ(check("T1", page), std::nullopt);
}

// Builds a reply from the fields the judge uses: 1 for the result code, 2 for the order id and 5
// for the page. An empty optional leaves field 1 out, which is not the same as sending 0. The cast
// turns -1 into 2^64 - 1, the sign-extended form protobuf uses for a negative int32.
Bytes order_reply(std::optional<std::int64_t> ret, const std::string& id, const std::string& page) {
  proto::Writer w;
  if (ret) w.uint64(1, static_cast<std::uint64_t>(*ret));
  w.string(2, id);
  w.string(5, page);
  return w.take();
}

// Success becomes "ok", so a reply that is wrongly accepted shows up as a plain text mismatch in
// the table below.
std::string error_of(const CoreResult<json::Value>& r) {
  return r ? "ok" : json::write_compact(r.error().to_json());
}

TEST(AlipayOrderReply, Judged) {
  // alipay_order_from_reply takes no host argument, so here the page has to name kGatewayHost
  // itself.
  const std::string page = page_for("T1", "38", kGatewayHost.data());
  auto ok = alipay_order_from_reply("win_1mon", order_reply(0, "T1", page));
  ASSERT_TRUE(ok) << error_of(ok);
  const json::Value& order = (*ok)["alipay_order"];
  EXPECT_EQ(order["amount"], "38.00");
  EXPECT_EQ(order["id"], "T1");
  EXPECT_EQ(order["product_id"], "win_1mon");
  // The page as received, escapes and all, not the working copy.
  EXPECT_EQ(order["page"].get<std::string>(), page);
  // Guards the comparison above: on a page without escapes, the received text and the unescaped
  // copy would be identical and the check would prove nothing.
  EXPECT_NE(page.find("&quot;"), std::string::npos);

  // Each kind of bad reply gives this one error, so the caller learns that the order failed but
  // not why.
  const std::string failed = R"({"code":"ALIPAY_ORDER","message":"暂时无法创建支付宝订单，请稍后重试。"})";
  proto::Writer utf8;
  utf8.uint64(1, 0);
  utf8.string(2, std::string_view("T1"));
  // The lead byte E4 announces a three-byte character, but the explicit length of 2 cuts it short.
  // The field is framed correctly; only its text is invalid.
  utf8.string(5, std::string_view("\xe4\xb8", 2));
  proto::Writer ret_as_text;
  // Field 1 is written here as length-delimited text instead of a varint, so it must not be taken
  // for a result code of 0.
  ret_as_text.string(1, std::string_view(""));
  ret_as_text.string(2, std::string_view("T1"));
  ret_as_text.string(5, page);
  // In the truncated reply, 08 00 is field 1 with value 0, and 12 05 opens field 2 with a length
  // of five, of which only "T" follows. The byte 00 alone is a tag with field number 0, which
  // protobuf does not allow. A missing result code is a failure, so the empty reply cannot pass as
  // success.
  struct Case {
    const char* name;
    Bytes reply;
  } cases[] = {
      {"no result code", order_reply(std::nullopt, "T1", page)},
      {"result code 1", order_reply(1, "T1", page)},
      {"result code -1", order_reply(-1, "T1", page)},
      {"result code of another wire type", ret_as_text.take()},
      {"page not UTF-8", utf8.take()},
      {"truncated", Bytes{0x08, 0x00, 0x12, 0x05, 'T'}},
      {"field number 0", Bytes{0x00}},
      {"empty", Bytes{}},
      {"order id differs", order_reply(0, "T2", page)},
      {"page fails", order_reply(0, "T1", page_for("T1", "38.5", kGatewayHost.data()))},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(alipay_order_from_reply("win_1mon", c.reply)), failed) << c.name;

  // The result code is the low 32 bits of the varint.
  EXPECT_TRUE(alipay_order_from_reply("win_1mon", order_reply(std::int64_t{1} << 32, "T1", page)));
}

TEST(AlipayOrderReply, DecodesProtocEncoding) {
  const std::string page = page_for("T7", "1", kGatewayHost.data());
  std::string escaped;
  // Protobuf text format needs quotes and backslashes escaped, and a string literal there cannot
  // span lines, so each newline becomes a backslash and an n.
  for (char ch : page) {
    if (ch == '"' || ch == '\\') escaped.push_back('\\');
    if (ch == '\n') {
      escaped += "\\n";
    } else {
      escaped.push_back(ch);
    }
  }
  // Two messages back to back merge, the later field winning, for protoc too.
  Bytes reply = support::protoc_encode("charge_test.proto", "CreateOrderReply",
                                       "ret: 3 order_id: \"T0\" note: \"x\" page: \"" + escaped + "\" stamp: 5");
  // This message replaces result code 3 with 0 and T0 with T7. It carries no page, so the one from
  // the first message must survive the merge. Stopping after the first message would fail on both
  // the code and the id.
  const Bytes later = support::protoc_encode("charge_test.proto", "CreateOrderReply", "order_id: \"T7\" ret: 0");
  reply.insert(reply.end(), later.begin(), later.end());
  auto r = alipay_order_from_reply("win_s6mon", reply);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["alipay_order"]["id"], "T7");
  EXPECT_EQ((*r)["alipay_order"]["amount"], "1.00");
}

Bytes history(std::optional<std::int32_t> ret, const std::vector<std::string>& ids) {
  proto::Writer w;
  if (ret) w.int32(1, *ret);
  for (const auto& id : ids) {
    // Each entry is built in its own writer because a nested message is stored as bytes with a
    // length in front, and that length is known only once the entry is complete.
    proto::Writer entry;
    // Field 3 goes in ahead of field 1, so the decoder has to step over it and cannot expect the
    // id first.
    entry.uint64(3, 1);
    entry.string(1, id);
    w.string(2, proto::ByteView(entry.bytes()));
  }
  return w.take();
}

TEST(AlipayPaidReply, Judged) {
  // Not being listed is a normal answer, paid false, but an unusable reply is an error and must
  // not be reported as unpaid. Ids match whole and case-sensitively, so T10, T and t1 do not count
  // for T1. A non-zero code wins even when the order is listed, and a missing code is reported as
  // -1. A tag is the field number times 8 plus the wire type: 10 is field 2 as a varint, which is
  // skipped, and 19 is field 3 as a 64-bit value with one byte left.
  struct Case {
    const char* name;
    Bytes reply;
    const char* out;
  } cases[] = {
      {"listed", history(0, {"T0", "T1"}), R"({"alipay_paid":{"order_id":"T1","paid":true}})"},
      {"not listed", history(0, {"T10", "T", "t1"}), R"({"alipay_paid":{"order_id":"T1","paid":false}})"},
      {"no entries", history(0, {}), R"({"alipay_paid":{"order_id":"T1","paid":false}})"},
      {"empty reply", Bytes{}, R"({"code":"RPC","message":"网络请求失败，请稍后重试。","rpc_code":-1})"},
      {"result code 5", history(5, {"T1"}), R"({"code":"RPC","message":"没有找到对应记录。","rpc_code":5})"},
      {"later result code wins", [] {
         // Joins two encoded messages. The later code 0 replaces 7, and the entry from the second
         // part is still found.
         Bytes b = history(7, {});
         Bytes tail = history(0, {"T1"});
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
       }(),
       R"({"alipay_paid":{"order_id":"T1","paid":true}})"},
      {"entry of another wire type", Bytes{0x08, 0x00, 0x10, 0x05}, R"({"alipay_paid":{"order_id":"T1","paid":false}})"},
      {"truncated entry", Bytes{0x08, 0x00, 0x12, 0x02, 0x0a, 0x05},
       R"({"code":"PROTO","message":"truncated bytes"})"},
      {"field 0 in entry", Bytes{0x08, 0x00, 0x12, 0x01, 0x00}, R"({"code":"PROTO","message":"field number 0"})"},
      {"truncated 64-bit", Bytes{0x08, 0x00, 0x19, 0x01}, R"({"code":"PROTO","message":"truncated 64-bit"})"},
  };
  for (const auto& c : cases) {
    auto r = alipay_paid_from_reply("T1", c.reply);
    // Success and error are both reduced to JSON text, so one expected string covers either
    // outcome.
    EXPECT_EQ(r ? json::write_compact(*r) : json::write_compact(r.error().to_json()), c.out) << c.name;
  }
}

TEST(AlipayPaidReply, DecodesProtocEncoding) {
  Bytes reply = support::protoc_encode("charge_test.proto", "PayOrderHistoryReply",
                                       R"(ret: -3 orders { order_id: "T5" amount_cents: 3800 } cursor: "c")");
  // Repeated entries add up across joined messages while the single result code is replaced, here
  // -3 by 0. The entry without an order_id must not end the search, since T6 comes after it.
  const Bytes later = support::protoc_encode("charge_test.proto", "PayOrderHistoryReply",
                                             R"(ret: 0 orders { amount_cents: 1 } orders { order_id: "T6" })");
  reply.insert(reply.end(), later.begin(), later.end());
  auto r = alipay_paid_from_reply("T6", reply);
  ASSERT_TRUE(r) << json::write_compact(r.error().to_json());
  EXPECT_EQ((*r)["alipay_paid"]["paid"], true);
}

TEST(PaymentRequests, AsProtocReadsThem) {
  proto::CreateOrderRequest order;
  // The largest 64-bit value, 2^64 - 1, would change if the uid passed through a signed or
  // narrower type.
  order.uid = 18446744073709551615ull;
  order.product_id = "win_syearly";
  // Raw decoding uses no schema, so the numbers on the left are the field numbers actually sent.
  // Field 3 holds 4 although the test never sets it: the request supplies that value itself.
  EXPECT_EQ(support::protoc_decode_raw(order.encode()), "2: 18446744073709551615\n3: 4\n4: \"win_syearly\"\n");
  proto::GetPayOrderHistoryRequest hist;
  hist.uid = 42;
  // The exact comparison also shows that the history request sends nothing besides the uid.
  EXPECT_EQ(support::protoc_decode_raw(hist.encode()), "2: 42\n");
}

}  // namespace
}  // namespace tvx::client
