/*
 * Carries out the two store commands for the signed-in account. prepare_store_account must succeed
 * first: it checks the uid, asks the service for an account token and records store_account.
 * verify_store_transaction insists on that record for the same uid, checks the form of the
 * request, lets the service confirm the transaction and then extends store_window, which
 * choose_membership weighs against the account's own expiry. Replies are judged by functions that
 * never see the Client, so state changes only after a reply has been accepted, apart from the
 * reset that opens a preparation.
 */
#include "client/store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "client/client.h"
#include "common/base64.h"
#include "common/text.h"
#include "proto/store.h"

namespace tvx::client {

namespace {

constexpr std::array<std::string_view, 8> kStoreProducts = {
    "1month_subscription",  "3month_subscription",  "6month_subscription",  "yearly_subscription",
    "s1month_subscription", "s3month_subscription", "s6month_subscription", "syearly_subscription",
};

// A plain range test, so a negative char from non-ASCII text is just not a digit; std::isdigit
// would need a cast first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_base64url_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Decimal digits without a leading zero whose value fits 64 bits.
std::optional<std::uint64_t> canonical_u64(std::string_view s) {
  // Each number has one accepted spelling: "42" passes, while "042", "+42" and the empty text do
  // not. Zero is refused as well, so a uid that passes is never 0.
  if (s.empty() || s.front() == '0' || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  auto v = text::parse_u64(s);
  if (!v) return std::nullopt;
  return *v;
}

// Wants exactly three non-empty base64url parts between dots. "a.b.c" passes; "a.b" has too few
// parts. In "a.b." the last dot moves start to the end of the text, where substr gives an empty
// part, and that is refused.
bool signed_form_ok(std::string_view jws) {
  if (jws.size() > kMaxSignedTransaction) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = jws.find('.', start);
    const std::string_view part = jws.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_base64url_char)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

// base64url without padding: mapped onto the standard alphabet and padded,
// then decoded strictly (so unused trailing bits must be zero).
std::optional<std::string> base64url_decode(std::string_view text) {
  // One character left over after groups of four carries 6 bits, less than a byte, so no input can
  // encode to that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std_form;
  std_form.reserve(text.size() + 2);
  for (char c : text) {
    // These belong to the standard alphabet or its padding. Let through, they would decode as if
    // they were valid here.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    // For example "-_8" becomes "+/8", is padded to "+/8=" and decodes to the bytes FB FF.
    std_form.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  while (std_form.size() % 4 != 0) std_form.push_back('=');
  return base64::decode(std_form);
}

CoreError account_changed() { return CoreError("STORE_ACCOUNT_CHANGED", "请登录发起购买的 Tolvex 账号"); }

}  // namespace

bool is_store_product(std::string_view id) {
  return std::find(kStoreProducts.begin(), kStoreProducts.end(), id) != kStoreProducts.end();
}

// Every mismatch gives the same error, whether the uid is malformed, nobody is signed in or
// another account is. The uid must be JSON text; a number is refused.
CoreResult<std::uint64_t> store_uid(const Client& client, const json::Value& request) {
  const std::string* text = json::get_string(request, "uid");
  if (text == nullptr) return fail(account_changed());
  auto uid = canonical_u64(*text);
  if (!uid) return fail(account_changed());
  if (!client.session || client.session->uid != *uid || client.session->token.empty()) return fail(account_changed());
  return *uid;
}

// Absence needs no error here, because the later checks refuse empty text in each of these
// members.
StoreTransaction StoreTransaction::from_request(const json::Value& request) {
  auto text = [&](const char* key) {
    const std::string* s = json::get_string(request, key);
    return s ? *s : std::string();
  };
  StoreTransaction tx;
  tx.environment = text("environment");
  tx.signed_transaction = text("signed_transaction");
  tx.product_id = text("product_id");
  tx.transaction_id = text("transaction_id");
  tx.original_transaction_id = text("original_transaction_id");
  const bool* restoring = json::get_bool(request, "restoring");
  tx.restoring = restoring != nullptr && *restoring;
  return tx;
}

// The environment is not covered; verify_store_transaction tests it before calling this.
bool check_store_request(const StoreTransaction& tx, std::uint64_t uid) {
  return uid != 0 && is_store_product(tx.product_id) && canonical_u64(tx.transaction_id) &&
         canonical_u64(tx.original_transaction_id) && signed_form_ok(tx.signed_transaction);
}

// Reads the middle part without checking the signature, so the result may shorten a window the
// service confirmed but is no proof by itself.
std::optional<std::uint64_t> signed_expiry(std::string_view signed_transaction) {
  const std::size_t first = signed_transaction.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = signed_transaction.substr(first + 1);
  // Without a second dot, find returns npos and substr keeps the whole rest.
  payload = payload.substr(0, payload.find('.'));

  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto doc = json::parse_strict(*bytes);
  if (!doc) return std::nullopt;
  const json::Value* expires = json::get_member(*doc, "expiresDate");
  if (expires == nullptr || !expires->is_number()) return std::nullopt;

  std::uint64_t ms;
  // Must come before the integer test, which is true for unsigned numbers too; a value above the
  // signed maximum would then be read as a signed one.
  if (expires->is_number_unsigned()) {
    ms = expires->get<std::uint64_t>();
  } else if (expires->is_number_integer()) {
    const std::int64_t v = expires->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    ms = static_cast<std::uint64_t>(v);
  } else {
    const double v = expires->get<double>();
    // Written as a negation so that NaN, which fails every comparison, is refused along with
    // negative numbers.
    if (!(v >= 0)) return std::nullopt;
    // 2^64 as a double; anything from there on (or infinite) saturates, and
    // the cast below only ever sees values it can represent.
    constexpr double kTwo64 = 18446744073709551616.0;
    ms = v >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(std::trunc(v));
  }
  // Division drops the fraction: 1700000000999 ms gives 1700000000 s, never a later second.
  return ms / 1000;
}

CoreResult<PreparedAccount> store_account_from_reply(std::uint64_t uid, const proto::Bytes& reply) {
  auto decoded = proto::PrepareMacStoreOrderResponse::decode(proto::ByteView(reply));
  if (!decoded) return fail_with("STORE_UNAVAILABLE", "暂时无法核对商店账号");
  const auto& r = *decoded;
  // A reply without ret is refused too, since an empty optional does not equal one holding 0.
  if (r.ret != std::optional<std::uint64_t>(0) || r.uid != uid || r.account_token.empty() ||
      r.environment != "Production") {
    return fail_with("STORE_UNAVAILABLE", "当前商店环境不可用");
  }
  json::Value account = json::Value::object();
  account["account_token"] = r.account_token;
  account["environment"] = r.environment;
  account["uid"] = std::to_string(uid);
  PreparedAccount out;
  out.uid = uid;
  out.environment = r.environment;
  out.result = json::Value::object();
  out.result["store_account"] = std::move(account);
  return out;
}

CoreResult<VerifiedTransaction> store_transaction_from_reply(std::uint64_t uid, const StoreTransaction& tx,
                                                             const proto::Bytes& reply) {
  auto decoded = proto::VerifyMacStoreOrderResponse::decode(proto::ByteView(reply));
  if (!decoded) return fail_with("STORE_UNCONFIRMED", "尚未收到权益发放确认");
  const auto& r = *decoded;
  // The reply must repeat the uid, transaction, product and environment that were sent, so an
  // answer about another purchase grants nothing. already_fulfilled may be true or false but must
  // be present, as it is dereferenced below.
  const bool confirmed = r.ret == std::optional<std::uint64_t>(0) && r.uid == uid && r.expire != 0 &&
                         r.transaction_id == tx.transaction_id && r.product_id == tx.product_id &&
                         r.already_fulfilled.has_value() && r.environment == tx.environment;
  if (!confirmed) return fail_with("STORE_UNCONFIRMED", "尚未收到这笔交易的权益发放确认");

  VerifiedTransaction out;
  out.until = r.expire;
  // The earlier end wins: a service expiry of 2000 and a signed 1500000 ms give until 1500, while
  // the result still reports 2000 as "expire". If the signed date cannot be read, the service's
  // value stands.
  if (auto signed_until = signed_expiry(tx.signed_transaction)) out.until = std::min(out.until, *signed_until);

  json::Value transaction = json::Value::object();
  transaction["already_fulfilled"] = *r.already_fulfilled;
  transaction["environment"] = tx.environment;
  transaction["expire"] = r.expire;
  transaction["product_id"] = tx.product_id;
  transaction["transaction_id"] = tx.transaction_id;
  transaction["uid"] = std::to_string(uid);
  out.result = json::Value::object();
  out.result["store_transaction"] = std::move(transaction);
  return out;
}

StoreWindow extend_store_window(const std::optional<StoreWindow>& current, std::uint64_t uid, std::uint64_t until) {
  // With a window to 2000, a purchase ending at 1500 leaves 2000. For another uid the old window
  // is replaced, whatever its end.
  if (current && current->uid == uid && current->until > until) return *current;
  return StoreWindow{uid, until};
}

CoreResult<json::Value> Client::prepare_store_account(const json::Value& request) {
  auto uid = store_uid(*this, request);
  if (!uid) return fail(std::move(uid).error());
  // Whatever happens from here, an earlier preparation no longer counts.
  store_account.reset();
  proto::PrepareMacStoreOrderRequest req;
  req.uid = *uid;
  auto reply = call_rpc("charge.prepareMacStoreOrder", req.encode(), true);
  if (!reply) return fail(std::move(reply).error());
  auto prepared = store_account_from_reply(*uid, *reply);
  if (!prepared) return fail(std::move(prepared).error());
  // Set only once the reply has passed. After the reset above, a failed call thus leaves no
  // account and verification is refused until a preparation succeeds.
  store_account = StoreAccount{prepared->uid, prepared->environment};
  return std::move(prepared->result);
}

CoreResult<json::Value> Client::verify_store_transaction(const json::Value& request) {
  auto uid = store_uid(*this, request);
  if (!uid) return fail(std::move(uid).error());
  if (!store_account || store_account->uid != *uid) {
    return fail_with("STORE_UNAVAILABLE", "请重新核对商店账号后重试");
  }
  StoreTransaction tx = StoreTransaction::from_request(request);
  if (tx.environment != "Sandbox" && tx.environment != "Production") {
    return fail_with("STORE_INVALID_TRANSACTION", "Apple 交易环境无效");
  }
  if (!check_store_request(tx, *uid)) return fail_with("STORE_INVALID_TRANSACTION", "Apple 交易信息不完整");

  proto::VerifyMacStoreOrderRequest req;
  req.uid = *uid;
  req.signed_transaction = tx.signed_transaction;
  req.product_id = tx.product_id;
  req.transaction_id = tx.transaction_id;
  req.original_transaction_id = tx.original_transaction_id;
  req.restoring = tx.restoring;
  auto reply = call_rpc("charge.verifyMacStoreOrder", req.encode(), true);
  if (!reply) return fail(std::move(reply).error());
  auto verified = store_transaction_from_reply(*uid, tx, *reply);
  if (!verified) return fail(std::move(verified).error());
  // Restoring an older purchase cannot shorten the time already granted to this uid.
  store_window = extend_store_window(store_window, *uid, verified->until);
  return std::move(verified->result);
}

}  // namespace tvx::client
