#include "proto/store.h"

#include "common/text.h"

namespace tvx::proto {

namespace {

Status text_into(std::string& dst, const Field& f) {
  std::string_view s = as_chars(f.bytes);
  if (!text::is_utf8(s)) return fail(kStoreBadUtf8);
  dst = std::string(s);
  return {};
}

Status text_into(std::optional<std::string>& dst, const Field& f) {
  std::string s;
  if (auto r = text_into(s, f); !r) return r;
  dst = std::move(s);
  return {};
}

}  // namespace

Bytes PrepareMacStoreOrderRequest::encode() const {
  Writer w;
  w.uint64(2, uid);
  return w.take();
}

Result<PrepareMacStoreOrderResponse> PrepareMacStoreOrderResponse::decode(ByteView in) {
  PrepareMacStoreOrderResponse r;
  auto s = for_each_field(in, [&](const Field& f) -> Status {
    if (f.wire_type == 0) {
      if (f.number == 1) r.ret = f.varint;
      if (f.number == 4) r.uid = f.varint;
    } else if (f.wire_type == 2) {
      if (f.number == 2) return text_into(r.account_token, f);
      if (f.number == 3) return text_into(r.environment, f);
    }
    return {};
  });
  if (!s) return fail(std::move(s).error());
  return r;
}

Bytes VerifyMacStoreOrderRequest::encode() const {
  Writer w;
  w.uint64(2, uid);
  w.string(3, signed_transaction);
  w.string(4, product_id);
  w.string(5, transaction_id);
  w.string(6, original_transaction_id);
  w.boolean(7, restoring);
  return w.take();
}

Result<VerifyMacStoreOrderResponse> VerifyMacStoreOrderResponse::decode(ByteView in) {
  VerifyMacStoreOrderResponse r;
  auto s = for_each_field(in, [&](const Field& f) -> Status {
    if (f.wire_type == 0) {
      switch (f.number) {
        case 1: r.ret = f.varint; break;
        case 2: r.expire = f.varint; break;
        case 5:
          if (f.varint <= 1) r.already_fulfilled = f.varint == 1;
          break;
        case 6: r.uid = f.varint; break;
        default: break;
      }
    } else if (f.wire_type == 2) {
      switch (f.number) {
        case 3: return text_into(r.transaction_id, f);
        case 4: return text_into(r.product_id, f);
        case 7: return text_into(r.environment, f);
        default: break;
      }
    }
    return {};
  });
  if (!s) return fail(std::move(s).error());
  return r;
}

}  // namespace tvx::proto
