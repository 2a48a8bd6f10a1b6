#pragma once
// Payment-order messages of the service ("charge.createOrder",
// "charge.GetPayOrderHistory").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "proto/wire.h"

namespace tvx::proto {

inline constexpr const char* kPaymentBadUtf8 = "invalid UTF-8 in payment reply";

// "charge.createOrder"
struct CreateOrderRequest {
  std::uint64_t uid = 0;        // 2
  std::uint64_t kind = 4;       // 3, always 4
  std::string product_id;       // 4
  Bytes encode() const;
};

struct CreateOrderResponse {
  std::optional<std::int32_t> ret;       // 1, low 32 bits
  std::optional<std::string> order_id;   // 2
  std::optional<std::string> page;       // 5, the gateway page
  static Result<CreateOrderResponse> decode(ByteView in);
};

// "charge.GetPayOrderHistory"
struct GetPayOrderHistoryRequest {
  std::uint64_t uid = 0;  // 2
  Bytes encode() const;
};

struct GetPayOrderHistoryResponse {
  std::int32_t ret = -1;  // 1; -1 when absent
  // Field 1 of every entry (field 2), as raw bytes, arrival order.
  std::vector<std::string> paid_order_ids;

  bool lists(std::string_view order_id) const;
  static Result<GetPayOrderHistoryResponse> decode(ByteView in);
};

}  // namespace tvx::proto
