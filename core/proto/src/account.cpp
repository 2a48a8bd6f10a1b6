#include "proto/account.h"

namespace tvx::proto {

namespace {

constexpr const char* kRetMissing = "ret missing";

// Stores a text field; invalid UTF-8 fails the whole decode.
Status text_into(std::optional<std::string>& dst, const Field& f) {
  auto t = read_text(f.bytes);
  if (!t) return fail(std::move(t.error()));
  dst = std::move(*t);
  return {};
}

Status profile_into(std::optional<UserProfile>& dst, const Field& f) {
  auto p = UserProfile::decode(f.bytes);
  if (!p) return fail(std::move(p.error()));
  dst = std::move(*p);
  return {};
}

bool is_varint(const Field& f) { return f.wire_type == 0; }
bool is_len(const Field& f) { return f.wire_type == 2; }

// Every account reply carries its required result code as varint field 1;
// `other` sees the remaining fields. A field error wins over a missing ret.
template <class F>
Status decode_reply(ByteView in, std::int32_t& ret, F&& other) {
  bool have_ret = false;
  auto s = for_each_field(in, [&](const Field& f) -> Status {
    if (f.number == 1 && is_varint(f)) {
      ret = low32(f.varint);
      have_ret = true;
      return {};
    }
    return other(f);
  });
  if (!s) return s;
  if (!have_ret) return fail(kRetMissing);
  return {};
}

}  // namespace

Result<UserProfile> UserProfile::decode(ByteView in) {
  UserProfile p;
  bool have_uid = false, have_status = false, have_expire = false;
  auto s = for_each_field(in, [&](const Field& f) -> Status {
    if (is_varint(f)) {
      switch (f.number) {
        case 1: p.uid = f.varint; have_uid = true; break;
        case 3: p.ext3 = f.varint; break;
        case 4: p.user_status = low32(f.varint); have_status = true; break;
        case 5: p.expiretime = f.varint; have_expire = true; break;
        case 11: p.ext11 = f.varint; break;
        case 12: p.ext12 = low32(f.varint); break;
        case 16: p.country_code = low32(f.varint); break;
        case 17: p.phone = f.varint; break;
        case 18: p.vip_type = low32(f.varint); break;
        default: break;
      }
    } else if (is_len(f)) {
      switch (f.number) {
        case 2: return text_into(p.token, f);
        case 6: return text_into(p.ext6, f);
        case 13: return text_into(p.email, f);
        case 14: return text_into(p.ext14, f);
        case 15: return text_into(p.ext15, f);
        default: break;
      }
    }
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  if (!have_uid) return fail("uid missing");
  if (!have_status) return fail("user_status missing");
  if (!have_expire) return fail("expiretime missing");
  return p;
}

Bytes AnonymousRegistRequest::encode() const {
  Writer w;
  w.int32(1, kind);
  return w.take();
}

Result<AnonymousRegistResponse> AnonymousRegistResponse::decode(ByteView in) {
  AnonymousRegistResponse r;
  auto s = decode_reply(in, r.ret, [&](const Field& f) -> Status {
    if (f.number == 2 && is_len(f)) {
      return profile_into(r.profile, f);
    } else if (f.number == 3 && is_len(f)) {
      return text_into(r.password, f);
    }
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return r;
}

Bytes SignupSendSmsCodeRequest::encode() const {
  Writer w;
  w.int32(1, country_code);
  w.uint64(2, phone);
  if (ticket) w.string(3, *ticket);
  if (randstr) w.string(4, *randstr);
  return w.take();
}

Result<SignupSendSmsCodeResponse> SignupSendSmsCodeResponse::decode(ByteView in) {
  SignupSendSmsCodeResponse r;
  auto s = decode_reply(in, r.ret, [&](const Field& f) -> Status {
    if (f.number == 2 && is_varint(f)) {
      r.delay = low32(f.varint);
    }
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return r;
}

Bytes SignupBySmsCodeRequest::encode() const {
  Writer w;
  w.int32(1, country_code);
  w.uint64(2, phone);
  w.string(3, sms_code);
  return w.take();
}

Result<SignupBySmsCodeResponse> SignupBySmsCodeResponse::decode(ByteView in) {
  SignupBySmsCodeResponse r;
  auto s = decode_reply(in, r.ret, [&](const Field& f) -> Status {
    if (f.number == 2 && is_len(f)) {
      return profile_into(r.profile, f);
    }
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return r;
}

Bytes GetAccessServerRequest::encode() const {
  Writer w;
  w.uint64(2, uid);
  if (no_auto_route) w.boolean(3, *no_auto_route);
  if (city) w.string(4, *city);
  return w.take();
}

Result<GetAccessServerResponse> GetAccessServerResponse::decode(ByteView in) {
  GetAccessServerResponse r;
  auto s = decode_reply(in, r.ret, [&](const Field& f) -> Status {
    if (f.number == 2 && is_len(f)) {
      auto t = read_text(f.bytes);
      if (!t) return fail(std::move(t.error()));
      r.servers.push_back(std::move(*t));
    } else if (f.number == 3 && is_varint(f)) {
      r.ext3 = low32(f.varint);
    } else if (f.number == 4 && is_len(f)) {
      return profile_into(r.profile, f);
    }
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return r;
}

Bytes LogoutDeviceRequest::encode() const {
  Writer w;
  w.uint64(2, uid);
  w.int32(3, kind);
  return w.take();
}

Result<LogoutDeviceResponse> LogoutDeviceResponse::decode(ByteView in) {
  LogoutDeviceResponse r;
  auto s = decode_reply(in, r.ret, [](const Field&) -> Status { return {}; });
  if (!s) return fail(std::move(s.error()));
  return r;
}

}  // namespace tvx::proto
