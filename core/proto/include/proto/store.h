#pragma once
// Store-purchase messages of the service ("charge.prepareMacStoreOrder",
// "charge.verifyMacStoreOrder").

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "proto/wire.h"

namespace tvx::proto {

inline constexpr const char* kStoreBadUtf8 = "invalid UTF-8 in store reply";

// "charge.prepareMacStoreOrder"
struct PrepareMacStoreOrderRequest {
  std::uint64_t uid = 0;  // 2
  Bytes encode() const;
};

struct PrepareMacStoreOrderResponse {
  std::optional<std::uint64_t> ret;  // 1
  std::string account_token;         // 2
  std::string environment;           // 3
  std::uint64_t uid = 0;             // 4
  static Result<PrepareMacStoreOrderResponse> decode(ByteView in);
};

// "charge.verifyMacStoreOrder"
struct VerifyMacStoreOrderRequest {
  std::uint64_t uid = 0;                // 2
  std::string signed_transaction;       // 3
  std::string product_id;               // 4
  std::string transaction_id;           // 5
  std::string original_transaction_id;  // 6
  bool restoring = false;               // 7, always written
  Bytes encode() const;
};

struct VerifyMacStoreOrderResponse {
  std::optional<std::uint64_t> ret;               // 1
  std::uint64_t expire = 0;                       // 2, seconds since 1970
  std::optional<std::string> transaction_id;      // 3
  std::optional<std::string> product_id;          // 4
  std::optional<bool> already_fulfilled;          // 5; values other than 0 and 1 ignored
  std::uint64_t uid = 0;                          // 6
  std::optional<std::string> environment;         // 7
  static Result<VerifyMacStoreOrderResponse> decode(ByteView in);
};

}  // namespace tvx::proto
