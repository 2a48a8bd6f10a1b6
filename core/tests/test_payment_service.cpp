// Payment and store commands against the service stand-in: the command set
// over the core's own HTTPS client, through a recording transport, with what
// the service was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "support/local_core.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

// sign_in uses this uid by default, and the tests repeat it as text in "tok-4242" and in the
// "uid":"4242" of store requests, so a new value has to be changed in those places too.
constexpr std::uint64_t kUid = 4242;

class PaymentThroughService : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfiguration cfg;
    cfg.data_dir = tmp_.path();
    auto c = Client::open_with_advanced_network(
        cfg, Clock::system(),
        testing::recorded(std::make_shared<testing::RecordingTransport>(testing::to_loopback_stand_in)));
    // A fatal failure in SetUp keeps the test body from running, which is why the tests
    // dereference client_ without checking it.
    ASSERT_TRUE(c.ok()) << c.error();
    client_.emplace(std::move(*c));
    // Commands are refused with NEED_PRIVACY_CONSENT until consent is given, so the fixture grants
    // it up front; PlansNeedConsentButNoSession takes it away again.
    client_->ui.privacy_agreed = true;
    client_->ui.privacy_consent_version = kPrivacyConsentVersion;
    svc_ = std::make_unique<support::LocalService>();
    ASSERT_TRUE(svc_->running());
  }

  // Writes the session straight into the client instead of logging in, so signing in adds nothing
  // to the service's log. The token follows from the uid: 4242 gives "tok-4242", which the
  // envelope checks look for.
  void sign_in(std::uint64_t uid = kUid, std::uint64_t expire_time = 0) {
    StoredSession s;
    s.uid = uid;
    s.token = "tok-" + std::to_string(uid);
    s.expire_time = expire_time;
    client_->session = s;
  }

  // A reply that isn't strict JSON is recorded as a failure without stopping the test, and the
  // caller gets a default value to compare against.
  json::Value run(const std::string& request) {
    auto reply = json::parse_strict(client_->invoke(request));
    EXPECT_TRUE(reply.ok());
    return reply ? *reply : json::Value();
  }

  // Only an explicit "ok": false yields the error's compact JSON; anything else reads "ok". An
  // unexpected success therefore shows up as a plain text mismatch in the assertion.
  static std::string error_of(const json::Value& reply) {
    return reply["ok"] == false ? json::write_compact(reply["error"]) : "ok";
  }

  // What reached the service as HTTP requests (the readiness probe shows up as
  // a TLS entry only).
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    for (auto& e : svc_->log()) {
      // Tests that expect no traffic compare this list with empty, so other kinds of log entry
      // have to be left out here.
      if (e["kind"] == "rpc" || e["kind"] == "get") out.push_back(std::move(e));
    }
    return out;
  }

  // Whole seconds since the epoch, the unit of expire_time and store_expire in these tests.
  static std::uint64_t now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  ::tvx::testing::TempDir tmp_;
  // Filled in SetUp, since opening can fail. Members are destroyed in reverse order: the service
  // first, then the client, and the directory last, so it outlives the client that uses it.
  std::optional<Client> client_;
  std::unique_ptr<support::ServiceStandIn> svc_;
};

TEST_F(PaymentThroughService, PlansFromThePriceList) {
  const json::Value reply = run(R"({"op":"alipay_plans"})");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // Comparing the compact text pins key order, plan order and price format together: whole amounts
  // have no decimals (¥58), others have two (¥158.50), and a plan without an original price
  // carries null.
  EXPECT_EQ(json::write_compact(reply["data"]),
            R"({"alipay_plans":{"svip":[)"
            R"({"months":1,"original_price":null,"price":"¥58","product_id":"win_s1mon"},)"
            R"({"months":3,"original_price":"¥174","price":"¥158.50","product_id":"win_s3mon"}],"vip":[)"
            R"({"months":1,"original_price":"¥45","price":"¥38","product_id":"win_1mon"},)"
            R"({"months":3,"original_price":"¥135","price":"¥98","product_id":"win_3mon"},)"
            R"({"months":6,"original_price":"¥270","price":"¥168","product_id":"win_6mon"},)"
            R"({"months":12,"original_price":"¥540","price":"¥298","product_id":"win_yearly"}]}})");
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/premium-new/windata.json");
  EXPECT_EQ(log[0]["http_method"], "GET");

  // A sign the document names, an empty one, and lists with nothing usable.
  svc_->set_scenario(json::Value::parse(R"({"documents":{"windata.json":{"json":{
      "vip":[{"pid":"win_6mon","duration":6,"sale":168.5,"total":200,"saleType":"US$"}],
      "svip":[{"pid":"win_s6mon","duration":6,"sale":38,"saleType":""}]}}}})"));
  // The new document shows up in the very next reply, so the list is fetched per command and not
  // kept. Here 168.5 with the sign "US$" becomes "US$168.50", while a total of 200 becomes
  // "US$200".
  EXPECT_EQ(json::write_compact(run(R"({"op":"alipay_plans"})")["data"]),
            R"({"alipay_plans":{"svip":[{"months":6,"original_price":null,"price":"38","product_id":"win_s6mon"}],)"
            R"("vip":[{"months":6,"original_price":"US$200","price":"US$168.50","product_id":"win_6mon"}]}})");

  svc_->set_scenario(json::Value::parse(
      R"({"documents":{"windata.json":{"json":{"vip":[{"pid":"win_9mon","duration":9,"sale":1}],"svip":"none"}}}})"));
  // A nine-month plan is dropped and a string in place of the svip list is tolerated, which leaves
  // no plan at all. That is reported as an error, not as an empty list.
  const json::Value none = run(R"({"op":"alipay_plans"})");
  EXPECT_EQ(error_of(none), R"({"code":"ALIPAY_PLANS","message":"暂时没有可购买的套餐，请稍后重试。"})");
  EXPECT_TRUE(none["data"].contains("membership")) << "a failure carries the state document";

  svc_->set_scenario(json::Value::parse(R"({"documents":{"windata.json":{"http_status":500}}})"));
  // A document that can't be fetched has its own code, apart from ALIPAY_PLANS for one that was
  // read but had nothing to sell.
  EXPECT_EQ(run(R"({"op":"alipay_plans"})")["error"]["code"], "CONFIG");
}

TEST_F(PaymentThroughService, PlansNeedConsentButNoSession) {
  client_->ui.privacy_agreed = false;
  // The commands are sent bare, without arguments or a session, so this answer also shows that
  // consent is checked before either of those.
  for (const char* op : {"alipay_plans", "create_alipay_order", "alipay_order_paid", "prepare_store_account",
                         "verify_store_transaction"}) {
    EXPECT_EQ(run(std::string(R"({"op":")") + op + R"("})")["error"]["code"], "NEED_PRIVACY_CONSENT") << op;
  }
  EXPECT_TRUE(requests().empty());
  client_->ui.privacy_agreed = true;
  EXPECT_EQ(run(R"({"op":"alipay_plans"})")["ok"], true);
}

TEST_F(PaymentThroughService, OrderCreatedAndPaid) {
  // The product is a valid one, so the missing session is the only reason for refusal.
  EXPECT_EQ(error_of(run(R"({"op":"create_alipay_order","product_id":"win_3mon"})")),
            R"({"code":"NEED_SESSION","message":"请先登录"})");
  EXPECT_EQ(error_of(run(R"({"op":"alipay_order_paid","order_id":"T1"})")),
            R"({"code":"NEED_SESSION","message":"请先登录"})");
  sign_in();
  // Each entry is spliced in as raw JSON, quotes included, so 3 and null test wrong types.
  // "win_12mon" looks plausible, but the twelve-month plan is called win_yearly.
  for (const char* bad : {R"("win_12mon")", R"("3month_subscription")", "3", "null"}) {
    EXPECT_EQ(error_of(run(std::string(R"({"op":"create_alipay_order","product_id":)") + bad + "}")),
              R"({"code":"ALIPAY_PRODUCT","message":"没有这个套餐"})")
        << bad;
  }
  EXPECT_EQ(error_of(run(R"({"op":"create_alipay_order"})")), R"({"code":"ALIPAY_PRODUCT","message":"没有这个套餐"})");
  // Every refusal so far was decided in the client; the service has seen nothing.
  EXPECT_TRUE(requests().empty());

  const json::Value created = run(R"({"op":"create_alipay_order","product_id":"win_3mon"})");
  ASSERT_EQ(created["ok"], true) << created.dump();
  const json::Value& order = created["data"]["alipay_order"];
  EXPECT_EQ(order["amount"], "98.00");
  EXPECT_EQ(order["product_id"], "win_3mon");
  const std::string id = order["id"];
  // The page is HTML, so the quotes around the order number appear as &quot; entities.
  EXPECT_NE(order["page"].get<std::string>().find("&quot;out_trade_no&quot;:&quot;" + id + "&quot;"),
            std::string::npos);

  const auto sent = svc_->calls("charge.createOrder");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["request"]["uid"], kUid);
  EXPECT_EQ(sent[0]["request"]["kind"], 4);
  EXPECT_EQ(sent[0]["request"]["product_id"], "win_3mon");
  // Each pair is a field number and its protobuf wire type, 0 for a varint and 2 for
  // length-delimited data. The list pins which fields are sent and how they are encoded.
  EXPECT_EQ(sent[0]["request"]["wire"], json::Value::parse("[[2,0],[3,0],[4,2]]"));
  EXPECT_EQ(sent[0]["envelope"]["uid"], kUid);
  EXPECT_EQ(sent[0]["envelope"]["token"], "tok-4242");

  // One query is run twice, before and after the service lists the order as paid, so only the
  // service's answer can change the result.
  const std::string paid_q = R"({"op":"alipay_order_paid","order_id":")" + id + R"("})";
  EXPECT_EQ(json::write_compact(run(paid_q)["data"]),
            R"({"alipay_paid":{"order_id":")" + id + R"(","paid":false}})");
  svc_->set_scenario(json::Value{{"paid_orders", json::Value::array({id})}});
  EXPECT_EQ(json::write_compact(run(paid_q)["data"]), R"({"alipay_paid":{"order_id":")" + id + R"(","paid":true}})");
  // Any other text is asked about as it is, and is not paid.
  EXPECT_EQ(run(R"({"op":"alipay_order_paid","order_id":" )" + id + R"("})")["data"]["alipay_paid"]["paid"], false);
  const auto asked = svc_->calls("charge.GetPayOrderHistory");
  // Two queries with the real id and one with a leading space: the client neither trims the text
  // nor answers by itself.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["request"]["wire"], json::Value::parse("[[2,0]]"));
  EXPECT_EQ(asked[0]["request"]["uid"], kUid);

  for (const char* bad : {R"("")", "7", "null"}) {
    EXPECT_EQ(error_of(run(std::string(R"({"op":"alipay_order_paid","order_id":)") + bad + "}")),
              R"({"code":"ALIPAY_ORDER","message":"订单号无效"})")
        << bad;
  }
  // Still three: the empty id, the number and the null were refused without a call.
  EXPECT_EQ(svc_->calls("charge.GetPayOrderHistory").size(), 3u);
}

TEST_F(PaymentThroughService, GatewayPageComesBackUnchanged) {
  sign_in();
  // The page mixes what a careless copy would alter: entities, a percent escape, Chinese text, a
  // bare newline and a final CRLF.
  const std::string page =
      "<form action=\"https://" + std::string(TOLVEX_GATEWAY_HOST) +
      "/gateway.do?charset=utf-8&amp;sign=a%2Bb\">\n<input name=\"biz_content\" value=\"{&quot;out_trade_no&quot;:"
      "&quot;T99&quot;,&quot;total_amount&quot;:&quot;007.50&quot;,&quot;subject&quot;:&quot;会员 · 3 个月&quot;}\">"
      "</form>\r\n";
  json::Value scenario = {{"methods", {{"charge.createOrder", {{"reply", {{"order_id", "T99"}, {"page", page}}}}}}}};
  svc_->set_scenario(scenario);
  const json::Value created = run(R"({"op":"create_alipay_order","product_id":"win_s1mon"})");
  ASSERT_EQ(created["ok"], true) << created.dump();
  EXPECT_EQ(created["data"]["alipay_order"]["page"].get<std::string>(), page);
  // The amount is the page's own total_amount, leading zeros kept. It does not come from the price
  // list, where win_s1mon costs 58.
  EXPECT_EQ(created["data"]["alipay_order"]["amount"], "007.50");
  EXPECT_EQ(created["data"]["alipay_order"]["id"], "T99");
}

TEST_F(PaymentThroughService, UnusableOrdersAreOneError) {
  sign_in();
  const std::string gw = "https://" + std::string(TOLVEX_GATEWAY_HOST) + "/gateway.do";
  // Builds the smallest page the client accepts. The action reads "gateway.do?x=1" by default, and
  // passing "#" as `after` turns it into "gateway.do#x=1" with no query.
  auto page = [&](const std::string& id, const std::string& total, const std::string& after = "?") {
    return "<form action=\"" + gw + after + "x=1\">{&quot;out_trade_no&quot;:&quot;" + id +
           "&quot;,&quot;total_amount&quot;:&quot;" + total + "&quot;}</form>";
  };
  const std::string id65(65, 'A');
  std::string big = page("T1", "1.00");
  // Pads a valid page with trailing spaces to exactly 65,537 bytes, so its length is the only
  // thing wrong with it.
  big.append(65537 - big.size(), ' ');
  // Each case breaks one thing about an otherwise usable reply. The totals show that an amount
  // needs a digit before the point, two after it, and a value above zero.
  struct Case {
    const char* name;
    json::Value behaviour;
  } cases[] = {
      {"order id of 65", {{"reply", {{"order_id", id65}, {"page", page(id65, "1.00")}}}}},
      {"order id with -", {{"reply", {{"order_id", "T-1"}, {"page", page("T-1", "1.00")}}}}},
      {"action without ?", {{"reply", {{"order_id", "T1"}, {"page", page("T1", "1.00", "#")}}}}},
      {"page of 65537 bytes", {{"reply", {{"order_id", "T1"}, {"page", big}}}}},
      {"total 38.5", {{"reply", {{"order_id", "T1"}, {"page", page("T1", "38.5")}}}}},
      {"total .50", {{"reply", {{"order_id", "T1"}, {"page", page("T1", ".50")}}}}},
      {"total 0.00", {{"reply", {{"order_id", "T1"}, {"page", page("T1", "0.00")}}}}},
      {"result code 3", {{"reply", {{"ret", 3}}}}},
      {"no result code", {{"reply", {{"ret", nullptr}}}}},
      {"page not UTF-8", {{"payload_b64", "CAASAlQxKgH/"}}},  // ret 0, id "T1", field 5 = ff
  };
  for (const auto& c : cases) {
    svc_->set_scenario(json::Value{{"methods", {{"charge.createOrder", c.behaviour}}}});
    // All cases must give the same code and message, so the user sees one error whatever was wrong
    // with the reply.
    EXPECT_EQ(error_of(run(R"({"op":"create_alipay_order","product_id":"win_1mon"})")),
              R"({"code":"ALIPAY_ORDER","message":"暂时无法创建支付宝订单，请稍后重试。"})")
        << c.name;
  }
  // The same page under 65,537 bytes passes.
  svc_->set_scenario(json::Value{
      {"methods", {{"charge.createOrder", {{"reply", {{"order_id", "T1"}, {"page", big.substr(0, 65536)}}}}}}}});
  // Cutting one byte removes only a padding space and leaves the form whole, so 65,536 bytes is
  // the largest accepted page.
  EXPECT_EQ(run(R"({"op":"create_alipay_order","product_id":"win_1mon"})")["ok"], true);

  // A failed call is passed on as it is.
  svc_->set_scenario(json::Value::parse(R"({"methods":{"charge.createOrder":{"proxy_ret":208}}})"));
  // The number in the code is the proxy_ret the service gave, so a refused call stays distinct
  // from ALIPAY_ORDER.
  EXPECT_EQ(run(R"({"op":"create_alipay_order","product_id":"win_1mon"})")["error"]["code"], "RPC_208");
}

// Unlike order creation, the paid check keeps its failures apart. A bad result code gives "RPC"
// with a separate rpc_code, a failed HTTP call puts the number into the code itself, and a
// malformed entry gives PROTO.
TEST_F(PaymentThroughService, PaidCheckErrors) {
  sign_in();
  struct Case {
    const char* name;
    const char* behaviour;
    const char* error;
  } cases[] = {
      {"empty reply", R"({"payload_b64":""})", R"({"code":"RPC","message":"网络请求失败，请稍后重试。","rpc_code":-1})"},
      {"result code 5", R"({"reply":{"ret":5}})", R"({"code":"RPC","message":"没有找到对应记录。","rpc_code":5})"},
      {"bad entry", R"({"payload_b64":"CAASAgoF"})", R"({"code":"PROTO","message":"truncated bytes"})"},
      {"http 502", R"({"http_status":502})", R"({"code":"RPC_-1","message":"网络请求失败，请稍后重试。"})"},
  };
  for (const auto& c : cases) {
    svc_->set_scenario(json::Value::parse(std::string(R"({"methods":{"charge.GetPayOrderHistory":)") + c.behaviour +
                                          "}}"));
    EXPECT_EQ(error_of(run(R"({"op":"alipay_order_paid","order_id":"T1"})")), c.error) << c.name;
  }
}

// A compact JWS whose payload is `payload_json`, base64url by Python's encoder.
std::string jws(const std::string& payload_json) {
  // Compact JWS parts are base64url without padding, hence the stripped "=". Python's encoder
  // keeps the test data independent of the core's own base64 code.
  const std::string b64 = ::tvx::testing::run_python(
      "import sys,base64\nprint(base64.urlsafe_b64encode(sys.argv[1].encode()).decode().rstrip(\"=\"),end=\"\")",
      payload_json);
  return "eyJhbGciOiJFUzI1NiIsIng1YyI6W119." + b64 + ".c2lnbmF0dXJl";
}

// Builds a request that is complete by default, so a test changes only the part it is about. The
// uid goes as a decimal string, and the product and original transaction id stay fixed.
std::string verify_request(const std::string& tx, const std::string& signed_tx, const std::string& env = "Production",
                           bool restoring = false) {
  json::Value req = {{"op", "verify_store_transaction"},
                     {"uid", std::to_string(kUid)},
                     {"environment", env},
                     {"signed_transaction", signed_tx},
                     {"product_id", "yearly_subscription"},
                     {"transaction_id", tx},
                     {"original_transaction_id", "1000"},
                     {"restoring", restoring}};
  return json::write_compact(req);
}

TEST_F(PaymentThroughService, StorePurchaseWindow) {
  const std::string prepare = R"({"op":"prepare_store_account","uid":"4242"})";
  EXPECT_EQ(error_of(run(prepare)), R"({"code":"STORE_ACCOUNT_CHANGED","message":"请登录发起购买的 Tolvex 账号"})");
  // Read once, so every expiry below is an exact offset from the same moment and can be compared
  // for equality.
  const std::uint64_t t0 = now();
  sign_in(kUid, t0 + 86400);  // the account's own membership ends tomorrow

  // Even with a session, a transaction is refused until prepare_store_account has succeeded.
  EXPECT_EQ(error_of(run(verify_request("1001", jws("{}")))),
            R"({"code":"STORE_UNAVAILABLE","message":"请重新核对商店账号后重试"})");

  const json::Value prepared = run(prepare);
  ASSERT_EQ(prepared["ok"], true) << prepared.dump();
  const json::Value& account = prepared["data"]["store_account"];
  EXPECT_EQ(account["uid"], "4242");
  EXPECT_EQ(account["environment"], "Production");
  EXPECT_FALSE(account["account_token"].get<std::string>().empty());
  ASSERT_TRUE(client_->store_account);
  EXPECT_EQ(client_->store_account->uid, kUid);
  EXPECT_EQ(svc_->calls("charge.prepareMacStoreOrder")[0]["request"]["wire"], json::Value::parse("[[2,0]]"));

  // The signed expiry is earlier than the service's: the window ends there.
  const std::uint64_t service_end = t0 + 90 * 86400, signed_end = t0 + 60 * 86400;
  svc_->set_scenario(json::Value{{"store_expire", service_end}});
  // Appending "123" to the seconds makes a time in milliseconds: 1000 would become 1000123. The
  // membership check below expects the plain seconds back, so the remainder is dropped.
  const json::Value verified = run(verify_request(
      "1001", jws(R"({"expiresDate":)" + std::to_string(signed_end) + R"(123,"environment":"Sandbox"})"), "Sandbox",
      true));
  ASSERT_EQ(verified["ok"], true) << verified.dump();
  // The reply reports the service's own end, 90 days out, even though the membership window stops
  // at the signed 60 days.
  EXPECT_EQ(json::write_compact(verified["data"]),
            R"({"store_transaction":{"already_fulfilled":false,"environment":"Sandbox","expire":)" +
                std::to_string(service_end) +
                R"(,"product_id":"yearly_subscription","transaction_id":"1001","uid":"4242"}})");
  json::Value membership = client_->snapshot()["membership"];
  EXPECT_EQ(membership["source"], "store");
  // The store window runs 60 days and the account's own membership one, and the snapshot shows the
  // store's.
  EXPECT_EQ(membership["expire_time"], signed_end);

  const auto sent = svc_->calls("charge.verifyMacStoreOrder");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["request"]["wire"], json::Value::parse("[[2,0],[3,2],[4,2],[5,2],[6,2],[7,0]]"));
  EXPECT_EQ(sent[0]["request"]["restoring"], true);
  EXPECT_EQ(sent[0]["request"]["original_transaction_id"], "1000");
  EXPECT_EQ(sent[0]["envelope"]["token"], "tok-4242");

  // An earlier end never shrinks the window; a later one extends it, and the
  // same preparation serves every verification.
  svc_->set_scenario(json::Value{{"store_expire", t0 + 30 * 86400}});
  ASSERT_EQ(run(verify_request("1002", jws(R"({"productId":"yearly_subscription"})")))["ok"], true);
  // The service now says 30 days and the payload has no expiry, yet the 60-day end stands.
  EXPECT_EQ(client_->snapshot()["membership"]["expire_time"], signed_end);
  svc_->set_scenario(json::Value{{"store_expire", t0 + 120 * 86400}});
  // A negative expiresDate does not limit the window, so the service's 120 days apply in full.
  // Transaction 1001 was verified before, which is why the reply says already_fulfilled.
  const json::Value again = run(verify_request("1001", jws(R"({"expiresDate":-1})")));
  ASSERT_EQ(again["ok"], true);
  EXPECT_EQ(again["data"]["store_transaction"]["already_fulfilled"], true);
  EXPECT_EQ(client_->snapshot()["membership"]["expire_time"], t0 + 120 * 86400);

  // Withdrawing consent drops both records.
  run(R"({"op":"agree_privacy","agreed":false})");
  EXPECT_FALSE(client_->store_account);
  EXPECT_FALSE(client_->store_window);
}

TEST_F(PaymentThroughService, StoreRefusals) {
  sign_in();
  const std::string prepare = R"({"op":"prepare_store_account","uid":"4242"})";

  // A service in another environment leaves no prepared account behind.
  ASSERT_EQ(run(prepare)["ok"], true);
  svc_->set_scenario(json::Value{{"store_environment", "Sandbox"}});
  // A preparation had just succeeded, so this shows that a failed one also discards the earlier
  // record.
  EXPECT_EQ(error_of(run(prepare)), R"({"code":"STORE_UNAVAILABLE","message":"当前商店环境不可用"})");
  EXPECT_FALSE(client_->store_account);
  // With the record gone, verification answers as if no account had ever been prepared.
  EXPECT_EQ(run(verify_request("1001", jws("{}")))["error"]["message"], "请重新核对商店账号后重试");

  // An empty scenario puts the service back to its default behaviour, so preparing works again.
  svc_->set_scenario(json::Value::object());
  ASSERT_EQ(run(prepare)["ok"], true);
  // A uid that is not the session's changes nothing.
  EXPECT_EQ(run(R"({"op":"prepare_store_account","uid":4242})")["error"]["code"], "STORE_ACCOUNT_CHANGED");
  // The uid was sent as a number, not a string, and was refused although the digits match. Unlike
  // the environment mismatch above, this refusal keeps the existing preparation.
  EXPECT_TRUE(client_->store_account);

  // Taken before the malformed requests, so the equal count after them shows that none reached the
  // service.
  const std::size_t before = svc_->calls("charge.verifyMacStoreOrder").size();
  // Environment names are matched with their case, so "production" is not "Production".
  EXPECT_EQ(error_of(run(verify_request("1001", jws("{}"), "production"))),
            R"({"code":"STORE_INVALID_TRANSACTION","message":"Apple 交易环境无效"})");
  // A transaction id with a leading zero is refused.
  EXPECT_EQ(error_of(run(verify_request("0123", jws("{}")))),
            R"({"code":"STORE_INVALID_TRANSACTION","message":"Apple 交易信息不完整"})");
  // A compact JWS has three parts separated by dots; this one has two.
  EXPECT_EQ(error_of(run(verify_request("1001", "a.b"))),
            R"({"code":"STORE_INVALID_TRANSACTION","message":"Apple 交易信息不完整"})");
  EXPECT_EQ(svc_->calls("charge.verifyMacStoreOrder").size(), before);

  // The service's answer names another environment than the transaction.
  EXPECT_EQ(error_of(run(verify_request("1001", jws(R"({"environment":"Sandbox"})")))),
            R"({"code":"STORE_UNCONFIRMED","message":"尚未收到这笔交易的权益发放确认"})");
  svc_->set_scenario(json::Value::parse(R"({"methods":{"charge.verifyMacStoreOrder":{"reply":{"expire":0}}}})"));
  // An answer with an expiry of zero does not count as confirmation, even though the call itself
  // succeeded.
  EXPECT_EQ(run(verify_request("1001", jws("{}")))["error"]["code"], "STORE_UNCONFIRMED");
  svc_->set_scenario(json::Value::parse(R"({"methods":{"charge.verifyMacStoreOrder":{"proxy_ret":4002}}})"));
  // This code has a message of its own that points the user to restoring the purchase later.
  EXPECT_EQ(error_of(run(verify_request("1001", jws("{}")))),
            R"({"code":"RPC_4002","message":"暂时无法验证购买，请稍后恢复购买。"})");
  // None of the failed verifications above may leave a membership window behind.
  EXPECT_FALSE(client_->store_window);
}

}  // namespace
}  // namespace tvx::client
