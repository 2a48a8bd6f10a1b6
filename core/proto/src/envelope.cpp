#include "proto/envelope.h"

namespace tvx::proto {

Bytes ProxyRequest::encode() const {
  Writer w;
  if (app) w.string(1, *app);
  if (uid) w.uint64(2, *uid);
  if (token) w.string(3, *token);
  w.string(4, method);
  w.string(5, ByteView(request));
  w.string(6, ByteView(dev.encode()));
  return w.take();
}

Result<ProxyResponse> ProxyResponse::decode(ByteView in) {
  ProxyResponse r;
  bool have_ret = false;
  auto s = for_each_field(in, [&](const Field& f) -> Status {
    if (f.number == 1 && f.wire_type == 0) {
      r.ret = low32(f.varint);
      have_ret = true;
    } else if (f.number == 2 && f.wire_type == 2) {
      r.payload = Bytes(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  if (!have_ret) return fail("proxy ret missing");
  return r;
}

}  // namespace tvx::proto
