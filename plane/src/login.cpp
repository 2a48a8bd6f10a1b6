#include "login.h"

#include <limits>

#include "proto/wire.h"

namespace tvx::plane::udp_frame {

using proto::Writer;

SecretBytes VpnLoginRequest::encode() const {
  // The token goes straight into a buffer of the final size, so no growing
  // buffer leaves a copy of it in freed memory.
  Writer head;
  head.key(1, proto::WireType::Varint);
  head.varint(uid);
  head.key(2, proto::WireType::Len);
  head.varint(token.size());

  Writer tail;
  tail.string(3, dev_info.encode());
  tail.key(4, proto::WireType::Varint);
  tail.varint(timestamp_ms);
  if (flag) tail.boolean(5, *flag);
  if (ext100) tail.string(100, *ext100);

  SecretBytes out;
  Bytes& b = out.buffer();
  b.reserve(head.bytes().size() + token.size() + tail.bytes().size());
  b.insert(b.end(), head.bytes().begin(), head.bytes().end());
  b.insert(b.end(), token.view().begin(), token.view().end());
  b.insert(b.end(), tail.bytes().begin(), tail.bytes().end());
  return out;
}

Result<VpnLoginResponse> VpnLoginResponse::decode(ByteView body) {
  static constexpr const char* kRepeated = "invalid or repeated login result field";
  VpnLoginResponse r;
  bool have_ret = false, have_uid = false;
  // Named text fields report their own name on bad UTF-8.
  auto text = [](const proto::Field& f, std::optional<std::string>& out, const char* name) -> Status {
    auto t = proto::read_text(f.bytes);
    if (!t) return fail(name);
    out = std::move(*t);
    return {};
  };
  auto st = proto::for_each_field(body, [&](const proto::Field& f) -> Status {
    const bool len = f.wire_type == 2, var = f.wire_type == 0;
    switch (f.number) {
      case 1: {
        if (!var || have_ret) return fail(kRepeated);
        // Negative int32 values travel sign-extended to 64 bits: all ones becomes -1 and passes,
        // while 4294967295 stays positive and is refused below.
        auto v = static_cast<std::int64_t>(f.varint);
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
          return fail("ret outside int32");
        }
        r.ret = static_cast<std::int32_t>(v);
        have_ret = true;
        break;
      }
      case 3:
        if (!var || have_uid) return fail(kRepeated);
        r.uid = f.varint;
        have_uid = true;
        break;
      // In this and the following optional fields a wrong wire type is skipped without error, and
      // a repeated field replaces the earlier value.
      case 2: if (len) return text(f, r.errstr, "errstr"); break;
      case 4: if (len) return text(f, r.accesssrvip, "accesssrvip"); break;
      case 6: if (len) return text(f, r.clientip, "clientip"); break;
      case 7: if (len) return text(f, r.ipcountry, "ipcountry"); break;
      case 5: if (var) r.field5 = f.varint; break;
      case 100: if (len) r.ext100 = Bytes(f.bytes.begin(), f.bytes.end()); break;
      default: break;
    }
    return {};
  });
  if (!st) return fail(std::move(st.error()));
  // A missing code must not pass as 0, the default of ret; a missing uid is accepted and stays
  // empty.
  if (!have_ret) return fail("ret missing");
  return r;
}

}  // namespace tvx::plane::udp_frame
