// Store purchases without the network: the uid rule, the form checks of a
// transaction, the signed expiry, how replies are judged and how the
// membership window moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/client.h"
#include "client/store.h"
#include "proto/store.h"
#include "support/protoc.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

using proto::Bytes;

json::Value J(const char* text) { return json::Value::parse(text); }

// base64url without padding of `text`, by Python's encoder.
std::string b64url(const std::string& text) {
  // Python receives the text as an argument and prints without a newline, so the result can be
  // joined into a token as it is. An outside encoder keeps the expected input independent of the
  // decoder being tested.
  return ::tvx::testing::run_python(
      "import sys,base64\nprint(base64.urlsafe_b64encode(sys.argv[1].encode()).decode().rstrip(\"=\"),end=\"\")", text);
}

// Builds a three-part token in which only the middle part varies. The first and third parts are
// fixed text and no signature is computed over the payload, which is enough for tests that read
// just the expiry.
std::string jws_with(const std::string& payload_json) { return "eyJhbGciOiJFUzI1NiJ9." + b64url(payload_json) + ".c2ln"; }

// Gives each test a client on its own empty folder, with no session yet. tmp_ is declared before
// client_, so the client is destroyed first and its folder outlives it.
class StoreUid : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfiguration cfg;
    cfg.data_dir = tmp_.path();
    auto c = Client::open_with_advanced_network(cfg);
    // A fatal failure in SetUp makes gtest skip the test body, so the result is not dereferenced
    // below and no test runs on an empty client_.
    ASSERT_TRUE(c.ok()) << c.error();
    client_.emplace(std::move(*c));
  }
  ::tvx::testing::TempDir tmp_;
  std::optional<Client> client_;
};

// The steps build on one client: no session, then uid 42 with a token, then the largest uid, then
// the same uid with its token cleared. Reordering them changes what each check proves.
TEST_F(StoreUid, OnlyTheSignedInAccountInCanonicalDecimal) {
  EXPECT_EQ(store_uid(*client_, J(R"({"uid":"42"})")).error().code(), "STORE_ACCOUNT_CHANGED");  // no session
  // The session is placed straight into memory, so no sign-in or saved file is involved.
  client_->session = StoredSession{};
  client_->session->uid = 42;
  client_->session->token = "t";
  ASSERT_TRUE(store_uid(*client_, J(R"({"uid":"42"})")));
  EXPECT_EQ(*store_uid(*client_, J(R"({"uid":"42"})")), 42u);

  // The uid must be a JSON string that is exactly the session's uid in plain decimal.
  // 18446744073709551658 is 2^64 + 42 and would wrap to 42 in a parser without an overflow check.
  // The full-width digit, the signs, the blanks and the leading zero must not be normalised into a
  // match.
  for (const char* req : {R"({"uid":42})", R"({"uid":"042"})", R"({"uid":"+42"})", R"({"uid":""})",
                          R"({"uid":"-42"})", R"({"uid":" 42"})", R"({"uid":"42 "})", R"({"uid":"4２"})",
                          R"({"uid":"43"})", R"({"uid":"0"})", R"({"uid":"100000000000000000042"})",
                          R"({"uid":"18446744073709551658"})", R"({})", R"({"uid":null})"}) {
    auto r = store_uid(*client_, J(req));
    ASSERT_FALSE(r) << req;
    // Comparing the whole JSON pins both code and message, and shows that a malformed uid and
    // another account's uid get the same answer.
    EXPECT_EQ(json::write_compact(r.error().to_json()),
              R"({"code":"STORE_ACCOUNT_CHANGED","message":"请登录发起购买的 Tolvex 账号"})")
        << req;
  }

  // The largest 64-bit value must still parse and match, so the overflow check may not refuse the
  // top of the range.
  client_->session->uid = 18446744073709551615ull;
  EXPECT_TRUE(store_uid(*client_, J(R"({"uid":"18446744073709551615"})")));
  // The uid still matches here; an empty token alone makes the session count as not signed in.
  client_->session->token.clear();
  EXPECT_FALSE(store_uid(*client_, J(R"({"uid":"18446744073709551615"})")));
}

// A transaction that passes the form checks for uid 7 and serves as the base for the tables below,
// where a case changes one field so that a refusal points to that field. The two ids differ on
// purpose, which lets a later case put the original id where the transaction id belongs.
StoreTransaction good_tx() {
  StoreTransaction tx;
  tx.environment = "Production";
  tx.signed_transaction = "aGVhZA.cGF5bG9hZA.c2ln";
  tx.product_id = "s6month_subscription";
  tx.transaction_id = "2000000123456789";
  tx.original_transaction_id = "2000000123456780";
  return tx;
}

TEST(CheckStoreRequest, FormRules) {
  EXPECT_TRUE(check_store_request(good_tx(), 7));
  // Uid 0 is refused even when the transaction itself is well formed.
  EXPECT_FALSE(check_store_request(good_tx(), 0));

  // Ids must be nonzero decimal numbers without sign or leading zero that fit 64 bits:
  // 18446744073709551615 passes and 18446744073709551616 does not. The signed text must be three
  // nonempty parts in the base64url alphabet without padding. "A-z.0_9.-_" passes, so the
  // characters and the shape are checked here, not whether the parts decode.
  struct Case {
    const char* name;
    void (*change)(StoreTransaction&);
    bool passes;
  } cases[] = {
      {"yearly", [](StoreTransaction& t) { t.product_id = "yearly_subscription"; }, true},
      {"1month", [](StoreTransaction& t) { t.product_id = "1month"; }, false},
      {"gateway plan", [](StoreTransaction& t) { t.product_id = "win_1mon"; }, false},
      {"product case", [](StoreTransaction& t) { t.product_id = "Yearly_subscription"; }, false},
      {"tx 0", [](StoreTransaction& t) { t.transaction_id = "0"; }, false},
      {"tx 0123", [](StoreTransaction& t) { t.transaction_id = "0123"; }, false},
      {"tx empty", [](StoreTransaction& t) { t.transaction_id = ""; }, false},
      {"tx 2^64", [](StoreTransaction& t) { t.transaction_id = "18446744073709551616"; }, false},
      {"tx max", [](StoreTransaction& t) { t.transaction_id = "18446744073709551615"; }, true},
      {"tx sign", [](StoreTransaction& t) { t.transaction_id = "+1"; }, false},
      {"original 0", [](StoreTransaction& t) { t.original_transaction_id = "0"; }, false},
      {"original letters", [](StoreTransaction& t) { t.original_transaction_id = "12a"; }, false},
      {"jws two parts", [](StoreTransaction& t) { t.signed_transaction = "a.b"; }, false},
      {"jws four parts", [](StoreTransaction& t) { t.signed_transaction = "a.b.c.d"; }, false},
      {"jws empty part", [](StoreTransaction& t) { t.signed_transaction = "a..c"; }, false},
      {"jws leading dot", [](StoreTransaction& t) { t.signed_transaction = ".b.c"; }, false},
      {"jws trailing dot", [](StoreTransaction& t) { t.signed_transaction = "a.b."; }, false},
      {"jws padding", [](StoreTransaction& t) { t.signed_transaction = "a.b=.c"; }, false},
      {"jws standard alphabet", [](StoreTransaction& t) { t.signed_transaction = "a.b+/.c"; }, false},
      {"jws url alphabet", [](StoreTransaction& t) { t.signed_transaction = "A-z.0_9.-_"; }, true},
      {"jws empty", [](StoreTransaction& t) { t.signed_transaction = ""; }, false},
      // The environment is checked by the command, not here.
      {"environment", [](StoreTransaction& t) { t.environment = "x"; }, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    StoreTransaction tx = good_tx();
    c.change(tx);
    EXPECT_EQ(check_store_request(tx, 7), c.passes) << c.name;
  }

  StoreTransaction tx = good_tx();
  // The prefix "a.b." takes four characters, so the text is exactly kMaxSignedTransaction long and
  // passes. One more character is refused, which makes the limit inclusive.
  tx.signed_transaction = "a.b." + std::string(kMaxSignedTransaction - 4, 'c');
  EXPECT_TRUE(check_store_request(tx, 7));
  tx.signed_transaction.push_back('c');
  EXPECT_FALSE(check_store_request(tx, 7));
}

TEST(StoreTransactionArguments, MissingOrWrongTypesAreEmpty) {
  // A missing field and a field of the wrong type both read as empty instead of raising an error.
  // An empty id or signed text is then refused by check_store_request. The number 1 does not count
  // as true for restoring.
  const StoreTransaction tx = StoreTransaction::from_request(
      J(R"({"environment":1,"signed_transaction":null,"product_id":"p","transaction_id":["1"],"restoring":1})"));
  EXPECT_EQ(tx.environment, "");
  EXPECT_EQ(tx.signed_transaction, "");
  EXPECT_EQ(tx.product_id, "p");
  EXPECT_EQ(tx.transaction_id, "");
  EXPECT_EQ(tx.original_transaction_id, "");
  EXPECT_FALSE(tx.restoring);
  EXPECT_TRUE(StoreTransaction::from_request(J(R"({"restoring":true})")).restoring);
}

// expiresDate is in milliseconds and the result in whole seconds, rounded down: 1700000000999
// gives 1700000000 and 999 gives 0. Zero is a real answer, while nullopt means that no expiry
// could be read.
TEST(SignedExpiry, PayloadRules) {
  // Values too large for 64 bits are clamped before the division: 1e30 becomes
  // 18446744073709551615 and then 18446744073709551. 1.8446744073709550e19 is stored as the
  // nearest double, 18446744073709549568, which still fits and gives 18446744073709549. -0.5 is
  // refused, not cut to 0, and a repeated key makes the payload unreadable.
  struct Case {
    std::string jws;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {jws_with(R"({"expiresDate":1700000000999})"), 1700000000u},
      {jws_with(R"({"expiresDate":1700000000999.9,"productId":"x"})"), 1700000000u},
      {jws_with(R"({"expiresDate":999})"), 0u},
      {jws_with(R"({"expiresDate":0})"), 0u},
      {jws_with(R"({"expiresDate":18446744073709551615})"), 18446744073709551u},
      {jws_with(R"({"expiresDate":1e30})"), 18446744073709551u},  // saturates
      {jws_with(R"({"expiresDate":1.8446744073709552e19})"), 18446744073709551u},
      {jws_with(R"({"expiresDate":1.8446744073709550e19})"), 18446744073709549u},
      {jws_with(R"({"expiresDate":-1})"), std::nullopt},
      {jws_with(R"({"expiresDate":-0.5})"), std::nullopt},
      {jws_with(R"({"expiresDate":"1700000000999"})"), std::nullopt},
      {jws_with(R"({"expiresdate":1700000000999})"), std::nullopt},
      {jws_with(R"([1700000000999])"), std::nullopt},
      {jws_with(R"({"expiresDate":1,"expiresDate":2})"), std::nullopt},
      {jws_with("not json"), std::nullopt},
      // Only the text between the first two dots is read.
      {"h." + b64url(R"({"expiresDate":5000})"), 5u},
      {"h." + b64url(R"({"expiresDate":5000})") + ".s.t", 5u},
      {b64url(R"({"expiresDate":5000})"), std::nullopt},
      // Padding, the standard alphabet and stray trailing bits are refused.
      {"h.eyJleHBpcmVzRGF0ZSI6NTAwMH0=.s", std::nullopt},
      {"h.eyJleHBpcmVzRGF0ZSI6NTAwMH1.s", std::nullopt},
      {"h.+w.s", std::nullopt},
      {"h._w.s", std::nullopt},  // 0xff is not JSON
  };
  // Twenty bytes such as {"expiresDate":5000} take 27 base64 characters, or 162 bits, which leaves
  // two bits unused. A last character of 1 instead of 0 sets one of them, so it is refused
  // although the decoded bytes would be the same.
  for (const auto& c : cases) EXPECT_EQ(signed_expiry(c.jws), c.seconds) << c.jws;
  // The same payload with its last character's unused bits zero reads.
  EXPECT_EQ(signed_expiry("h.eyJleHBpcmVzRGF0ZSI6NTAwMH0.s"), 5u);
}

// Encodes a reply by hand. A nullopt leaves the field off the wire, which differs from writing 0:
// the tests accept a written result code of 0 and refuse a missing one.
Bytes prepare_reply(std::optional<std::uint64_t> ret, const std::string& token, const std::string& env,
                    std::optional<std::uint64_t> uid) {
  proto::Writer w;
  if (ret) w.uint64(1, *ret);
  w.string(2, token);
  w.string(3, env);
  if (uid) w.uint64(4, *uid);
  return w.take();
}

TEST(PrepareStoreReply, Judged) {
  // The first argument is the uid that the reply must name. In the result the uid is JSON text,
  // not a number.
  auto ok = store_account_from_reply(7, prepare_reply(0, "acct-token", "Production", 7));
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::write_compact(ok->result),
            R"({"store_account":{"account_token":"acct-token","environment":"Production","uid":"7"}})");
  EXPECT_EQ(ok->uid, 7u);
  EXPECT_EQ(ok->environment, "Production");

  // Both errors share one code and differ in the message. The first is for a reply that decodes
  // but fails a check, the second for bytes that cannot be decoded. An empty reply decodes to no
  // fields and so gets the first.
  const char* unavailable = R"({"code":"STORE_UNAVAILABLE","message":"当前商店环境不可用"})";
  const char* unreadable = R"({"code":"STORE_UNAVAILABLE","message":"暂时无法核对商店账号"})";
  // The byte 0xff never occurs in UTF-8, so this reply has sound framing but an unreadable text
  // field.
  proto::Writer bad_utf8;
  bad_utf8.uint64(1, 0);
  bad_utf8.string(3, std::string_view("\xff"));
  // Result code 2^32 would turn into 0 if it were cut to 32 bits, so the full value has to be
  // compared. Byte 0x08 announces field 1 as a varint and then ends; 0x0b is field 1 with wire
  // type 3, a group start.
  struct Case {
    const char* name;
    Bytes reply;
    const char* error;
  } cases[] = {
      {"sandbox", prepare_reply(0, "t", "Sandbox", 7), unavailable},
      {"lower case", prepare_reply(0, "t", "production", 7), unavailable},
      {"no result code", prepare_reply(std::nullopt, "t", "Production", 7), unavailable},
      {"result code 1", prepare_reply(1, "t", "Production", 7), unavailable},
      {"result code 2^32", prepare_reply(std::uint64_t{1} << 32, "t", "Production", 7), unavailable},
      {"other uid", prepare_reply(0, "t", "Production", 8), unavailable},
      {"no uid", prepare_reply(0, "t", "Production", std::nullopt), unavailable},
      {"empty token", prepare_reply(0, "", "Production", 7), unavailable},
      {"empty", Bytes{}, unavailable},
      {"not UTF-8", bad_utf8.take(), unreadable},
      {"truncated", Bytes{0x08}, unreadable},
      {"wire type 3", Bytes{0x0b}, unreadable},
  };
  for (const auto& c : cases) {
    auto r = store_account_from_reply(7, c.reply);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(json::write_compact(r.error().to_json()), c.error) << c.name;
  }

  // Later fields replace earlier ones; fields of other wire types are skipped.
  Bytes protoc = support::protoc_encode("charge_test.proto", "PrepareStoreReply",
                                        R"(ret: 9 environment: "Sandbox" uid: 7 account_token: "tok")");
  const Bytes later = support::protoc_encode("charge_test.proto", "PrepareStoreReply",
                                             R"(environment: "Production" ret: 0)");
  // Joining two encoded messages merges them. Result code 9 and "Sandbox" would be refused alone,
  // but the appended 0 and "Production" replace them, while uid and token remain from the first
  // part.
  protoc.insert(protoc.end(), later.begin(), later.end());
  EXPECT_TRUE(store_account_from_reply(7, protoc));
  Bytes mixed = prepare_reply(0, "tok", "Production", 7);
  // 0x22 is field 4 as one length-delimited byte and 0x18 is field 3 as the varint 5. Neither may
  // disturb the uid and environment that were read before them.
  for (std::uint8_t b : {0x22, 0x01, 0x08, 0x18, 0x05}) mixed.push_back(b);  // 4 as bytes, 3 as varint
  EXPECT_TRUE(store_account_from_reply(7, mixed));
}

// The defaults describe a reply that is accepted for uid 7 and good_tx, so a case needs to change
// just the field it is about.
struct VerifyReply {
  std::optional<std::uint64_t> ret = 0;
  std::uint64_t expire = 1800000000;
  std::optional<std::string> transaction_id = "2000000123456789";
  std::optional<std::string> product_id = "s6month_subscription";
  std::optional<std::uint64_t> fulfilled = 0;
  std::optional<std::uint64_t> uid = 7;
  std::optional<std::string> environment = "Production";

  Bytes encode() const {
    proto::Writer w;
    if (ret) w.uint64(1, *ret);
    // An expire of 0 is left off the wire. The optional fields are written even when they hold 0,
    // which matters for ret and fulfilled because their absence is refused.
    if (expire) w.uint64(2, expire);
    if (transaction_id) w.string(3, *transaction_id);
    if (product_id) w.string(4, *product_id);
    if (fulfilled) w.uint64(5, *fulfilled);
    if (uid) w.uint64(6, *uid);
    if (environment) w.string(7, *environment);
    return w.take();
  }
};

TEST(VerifyStoreReply, Judged) {
  StoreTransaction tx = good_tx();
  // The reply must repeat the uid, transaction id, product and environment of the request. Here
  // until equals the reply's own expire.
  auto ok = store_transaction_from_reply(7, tx, VerifyReply{}.encode());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->until, 1800000000u);
  EXPECT_EQ(json::write_compact(ok->result),
            R"({"store_transaction":{"already_fulfilled":false,"environment":"Production","expire":1800000000,)"
            R"("product_id":"s6month_subscription","transaction_id":"2000000123456789","uid":"7"}})");

  const char* unconfirmed = R"({"code":"STORE_UNCONFIRMED","message":"尚未收到这笔交易的权益发放确认"})";
  struct Case {
    const char* name;
    void (*change)(VerifyReply&);
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"fulfilled 1", [](VerifyReply& r) { r.fulfilled = 1; }, nullptr},
      {"no fulfilled flag", [](VerifyReply& r) { r.fulfilled.reset(); }, unconfirmed},
      {"fulfilled 2", [](VerifyReply& r) { r.fulfilled = 2; }, unconfirmed},
      {"expiry 0", [](VerifyReply& r) { r.expire = 0; }, unconfirmed},
      {"no result code", [](VerifyReply& r) { r.ret.reset(); }, unconfirmed},
      {"result code 4002", [](VerifyReply& r) { r.ret = 4002; }, unconfirmed},
      {"other uid", [](VerifyReply& r) { r.uid = 8; }, unconfirmed},
      {"no uid", [](VerifyReply& r) { r.uid.reset(); }, unconfirmed},
      {"other transaction", [](VerifyReply& r) { r.transaction_id = "2000000123456780"; }, unconfirmed},
      {"no transaction", [](VerifyReply& r) { r.transaction_id.reset(); }, unconfirmed},
      {"other product", [](VerifyReply& r) { r.product_id = "yearly_subscription"; }, unconfirmed},
      {"other environment", [](VerifyReply& r) { r.environment = "Sandbox"; }, unconfirmed},
      {"environment case", [](VerifyReply& r) { r.environment = "production"; }, unconfirmed},
      {"no environment", [](VerifyReply& r) { r.environment.reset(); }, unconfirmed},
      {"environment not UTF-8", [](VerifyReply& r) { r.environment = "\xc3"; },
       R"({"code":"STORE_UNCONFIRMED","message":"尚未收到权益发放确认"})"},
  };
  for (const auto& c : cases) {
    // Starts from the accepted reply again, so that changes do not add up across cases.
    VerifyReply reply;
    c.change(reply);
    auto r = store_transaction_from_reply(7, tx, reply.encode());
    // Both outcomes become text so that one comparison covers them, and error() is reached only
    // when there is an error.
    EXPECT_EQ(r ? std::string("accepted") : json::write_compact(r.error().to_json()),
              c.error ? c.error : "accepted")
        << c.name;
  }

  // A value other than 0 and 1 leaves an earlier flag as it was.
  Bytes later = VerifyReply{.fulfilled = 1}.encode();
  // 0x28 is field 5 as a varint and 0x02 its value. In the table a lone 2 is refused for want of a
  // usable flag; here the earlier 1 stands and the reply is accepted as already fulfilled.
  later.push_back(0x28);
  later.push_back(0x02);
  auto kept = store_transaction_from_reply(7, tx, later);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->result["store_transaction"]["already_fulfilled"], true);

  // 0x10 announces field 2 as a varint, but its value is missing, so decoding fails and the
  // decoding message is given.
  auto truncated = store_transaction_from_reply(7, tx, Bytes{0x10});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "尚未收到权益发放确认");
}

// The window ends at the smaller of the signed expiry and the reply's expire. 1900000000000 ms is
// 1900000000 s, later than 1800000000, so the reply's value wins. A missing or negative signed
// expiry leaves the reply's value in place.
TEST(VerifyStoreReply, UntilIsTheEarlierExpiry) {
  struct Case {
    std::string payload;
    std::uint64_t until;
  } cases[] = {
      {R"({"expiresDate":1700000000999})", 1700000000u},
      {R"({"expiresDate":1900000000000})", 1800000000u},
      {R"({"productId":"x"})", 1800000000u},
      {R"({"expiresDate":-5})", 1800000000u},
  };
  for (const auto& c : cases) {
    StoreTransaction tx = good_tx();
    tx.signed_transaction = jws_with(c.payload);
    auto r = store_transaction_from_reply(7, tx, VerifyReply{}.encode());
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(r->until, c.until) << c.payload;
    // The reply shows the service's expiry, whatever the window became.
    EXPECT_EQ(r->result["store_transaction"]["expire"], 1800000000u) << c.payload;
  }
}

TEST(VerifyStoreReply, DecodesProtocEncoding) {
  // The first message alone would fail on result code 3; the appended one replaces ret and expire
  // and keeps the rest. The flags field has no effect on the outcome.
  Bytes reply = support::protoc_encode("charge_test.proto", "VerifyStoreReply", R"(
    ret: 3 expire: 1 flags: 9 transaction_id: "2000000123456789" product_id: "s6month_subscription"
    already_fulfilled: true uid: 7 environment: "Sandbox")");
  const Bytes later = support::protoc_encode("charge_test.proto", "VerifyStoreReply", "ret: 0 expire: 1800000000");
  reply.insert(reply.end(), later.begin(), later.end());
  StoreTransaction tx = good_tx();
  // The environment is compared with the request, so "Sandbox" is accepted when both sides name
  // it, unlike in the account reply above.
  tx.environment = "Sandbox";
  auto r = store_transaction_from_reply(7, tx, reply);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->until, 1800000000u);
  EXPECT_EQ(r->result["store_transaction"]["already_fulfilled"], true);
}

// For the same uid the later end is kept: 2000 against 1500 stays 2000, and 2500 moves it forward.
// Another uid replaces the window outright, even with an earlier end.
TEST(StoreWindowRule, NeverShrinksForTheSameAccount) {
  struct Case {
    std::optional<StoreWindow> current;
    std::uint64_t uid, until;
    std::uint64_t want_uid, want_until;
  } cases[] = {
      {std::nullopt, 7, 1500, 7, 1500},
      {StoreWindow{7, 2000}, 7, 1500, 7, 2000},
      {StoreWindow{7, 2000}, 7, 2000, 7, 2000},
      {StoreWindow{7, 2000}, 7, 2500, 7, 2500},
      {StoreWindow{7, 2000}, 8, 1500, 8, 1500},
  };
  for (const auto& c : cases) {
    const StoreWindow w = extend_store_window(c.current, c.uid, c.until);
    EXPECT_EQ(w.uid, c.want_uid) << c.uid << " " << c.until;
    EXPECT_EQ(w.until, c.want_until) << c.uid << " " << c.until;
  }
}

TEST(StoreRequests, AsProtocReadsThem) {
  proto::PrepareMacStoreOrderRequest prep;
  prep.uid = 7;
  // Raw decoding uses no schema, so this pins the field numbers themselves: uid is field 2 and
  // nothing is written as field 1.
  EXPECT_EQ(support::protoc_decode_raw(prep.encode()), "2: 7\n");

  proto::VerifyMacStoreOrderRequest v;
  v.uid = 7;
  v.signed_transaction = "a.b.c";
  v.product_id = "yearly_subscription";
  v.transaction_id = "11";
  v.original_transaction_id = "10";
  // restoring is sent as an explicit 0 when false, not left out.
  EXPECT_EQ(support::protoc_decode_raw(v.encode()),
            "2: 7\n3: \"a.b.c\"\n4: \"yearly_subscription\"\n5: \"11\"\n6: \"10\"\n7: 0\n");
  // The same request is encoded again, so field 7 is the one part of the output that may differ.
  v.restoring = true;
  EXPECT_EQ(support::protoc_decode_raw(v.encode()),
            "2: 7\n3: \"a.b.c\"\n4: \"yearly_subscription\"\n5: \"11\"\n6: \"10\"\n7: 1\n");
}

}  // namespace
}  // namespace tvx::client
