#pragma once
// In-app store purchases: binding the signed-in account to a purchase and
// confirming a reported transaction with the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/error.h"
#include "common/json.h"
#include "proto/wire.h"

namespace tvx::client {

class Client;
struct StoreWindow;

inline constexpr std::size_t kMaxSignedTransaction = 32768;

// The eight store product identifiers, byte for byte.
bool is_store_product(std::string_view id);

// The request's "uid" when it is the signed-in account's, in canonical decimal
// text; STORE_ACCOUNT_CHANGED otherwise.
CoreResult<std::uint64_t> store_uid(const Client& client, const json::Value& request);

// The arguments of "verify_store_transaction"; a missing or non-text member is
// empty, a missing or non-bool "restoring" false.
struct StoreTransaction {
  std::string environment;
  std::string signed_transaction;
  std::string product_id;
  std::string transaction_id;
  std::string original_transaction_id;
  bool restoring = false;

  static StoreTransaction from_request(const json::Value& request);
};

// The form checks only; the signature is the service's to verify.
bool check_store_request(const StoreTransaction& tx, std::uint64_t uid);

// The payload's "expiresDate" (milliseconds) in whole seconds, when readable.
std::optional<std::uint64_t> signed_expiry(std::string_view signed_transaction);

// Judging a service reply. On success the account or the window to record
// comes back with the command's result.
struct PreparedAccount {
  std::uint64_t uid = 0;
  std::string environment;
  json::Value result;
};
CoreResult<PreparedAccount> store_account_from_reply(std::uint64_t uid, const proto::Bytes& reply);

struct VerifiedTransaction {
  std::uint64_t until = 0;
  json::Value result;
};
CoreResult<VerifiedTransaction> store_transaction_from_reply(std::uint64_t uid, const StoreTransaction& tx,
                                                             const proto::Bytes& reply);

// The window after a verified purchase: an existing one of the same uid never
// moves to an earlier end.
StoreWindow extend_store_window(const std::optional<StoreWindow>& current, std::uint64_t uid, std::uint64_t until);

}  // namespace tvx::client
