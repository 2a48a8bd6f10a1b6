#include "proto/payment.h"

#include <algorithm>

#include "common/text.h"

namespace tvx::proto {

namespace {

Status text_into(std::optional<std::string>& dst, const Field& f) {
  std::string_view s = as_chars(f.bytes);
  if (!text::is_utf8(s)) return fail(kPaymentBadUtf8);
  dst = std::string(s);
  return {};
}

}  // namespace

Bytes CreateOrderRequest::encode() const {
  Writer w;
  w.uint64(2, uid);
  w.uint64(3, kind);
  w.string(4, product_id);
  return w.take();
}

Result<CreateOrderResponse> CreateOrderResponse::decode(ByteView in) {
  CreateOrderResponse r;
  auto s = for_each_field(in, [&](const Field& f) -> Status {
    if (f.number == 1 && f.wire_type == 0) {
      r.ret = low32(f.varint);
    } else if (f.number == 2 && f.wire_type == 2) {
      return text_into(r.order_id, f);
    } else if (f.number == 5 && f.wire_type == 2) {
      return text_into(r.page, f);
    }
    return {};
  });
  if (!s) return fail(std::move(s).error());
  return r;
}

Bytes GetPayOrderHistoryRequest::encode() const {
  Writer w;
  w.uint64(2, uid);
  return w.take();
}

bool GetPayOrderHistoryResponse::lists(std::string_view order_id) const {
  return std::find(paid_order_ids.begin(), paid_order_ids.end(), order_id) != paid_order_ids.end();
}

Result<GetPayOrderHistoryResponse> GetPayOrderHistoryResponse::decode(ByteView in) {
  GetPayOrderHistoryResponse r;
  auto s = for_each_field(in, [&](const Field& f) -> Status {
    if (f.number == 1 && f.wire_type == 0) {
      r.ret = low32(f.varint);
    } else if (f.number == 2 && f.wire_type == 2) {
      // An entry is a message of its own; only its field 1 matters, but the
      // whole entry must read cleanly.
      return for_each_field(f.bytes, [&](const Field& e) -> Status {
        if (e.number == 1 && e.wire_type == 2) r.paid_order_ids.emplace_back(as_chars(e.bytes));
        return {};
      });
    }
    return {};
  });
  if (!s) return fail(std::move(s).error());
  return r;
}

}  // namespace tvx::proto
