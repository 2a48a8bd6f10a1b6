/*
 * Reads and writes the login messages directly in the protobuf wire format. Decoding first splits
 * a message into fields with parse_fields, then picks the number and wire type pairs it knows and
 * skips the rest. The fields' data are views into the message, so its bytes must outlive them.
 * Encoding appends each key and value in turn through the small put functions.
 */
#include "proto.h"

#include <openssl/crypto.h>

namespace tvx::access {
namespace {

// Takes seven bits per byte, lowest group first, until a byte has its high bit clear. It fails
// when the input ends early or a tenth byte still asks for more; pos has moved by then, so callers
// give up on the message.
bool read_varint(View msg, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= msg.size()) return false;
    uint8_t b = msg[pos++];
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

std::string text_of(View v) { return std::string(v.begin(), v.end()); }

}  // namespace

void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits with the continuation bit set: 300 goes out as AC 02.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Field 2 with wire type 2 gives the single byte 0x12, while field 100 needs a two-byte key, A2
// 06.
void put_key(Bytes& out, uint32_t field, uint32_t wire_type) { put_varint(out, (uint64_t{field} << 3) | wire_type); }

void put_len_field(Bytes& out, uint32_t field, View v) {
  put_key(out, field, 2);
  put_varint(out, v.size());
  append(out, v);
}

std::optional<std::vector<ProtoField>> parse_fields(View msg) {
  std::vector<ProtoField> fields;
  size_t pos = 0;
  while (pos < msg.size()) {
    uint64_t key = 0;
    // Field numbers run from 1 to 2^29 - 1 in protobuf, so a key outside that range fails the
    // whole message.
    if (!read_varint(msg, pos, key) || (key >> 3) == 0 || (key >> 3) > 0x1FFFFFFF) return std::nullopt;
    ProtoField f;
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire_type = static_cast<uint32_t>(key & 7);
    switch (f.wire_type) {
      case 0:
        if (!read_varint(msg, pos, f.varint)) return std::nullopt;
        break;
      case 1:
      case 5: {
        size_t n = f.wire_type == 1 ? 8 : 4;
        if (msg.size() - pos < n) return std::nullopt;
        // Fixed-width values are little-endian and share the varint member, which must start at
        // zero for the OR to work.
        for (size_t i = 0; i < n; ++i) f.varint |= uint64_t{msg[pos + i]} << (8 * i);
        pos += n;
        break;
      }
      case 2: {
        uint64_t n = 0;
        // Comparing with what is left avoids adding a huge n to pos, which could wrap around.
        if (!read_varint(msg, pos, n) || msg.size() - pos < n) return std::nullopt;
        f.data = msg.subspan(pos, n);
        pos += n;
        break;
      }
      default:
        // Without a known length the parser cannot step over other wire types, so it cannot go on.
        return std::nullopt;
    }
    fields.push_back(f);
  }
  return fields;
}

LoginRequest::~LoginRequest() {
  // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is not.
  if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
}

// Sets error only on failure. When a field repeats, the last one wins, and a known number with the
// wrong wire type counts as absent: a uid sent as bytes ends in "login without uid".
std::optional<LoginRequest> decode_login_request(View msg, std::string& error) {
  auto fields = parse_fields(msg);
  if (!fields) {
    error = "malformed login request";
    return std::nullopt;
  }
  LoginRequest r;
  bool have_uid = false, have_token = false, have_dev = false;
  for (const auto& f : *fields) {
    if (f.number == 1 && f.wire_type == 0) {
      r.uid = f.varint;
      have_uid = true;
    } else if (f.number == 2 && f.wire_type == 2) {
      r.token.assign(f.data.begin(), f.data.end());
      have_token = true;
    } else if (f.number == 3 && f.wire_type == 2) {
      r.devinfo.assign(f.data.begin(), f.data.end());
      have_dev = true;
    } else if (f.number == 4 && f.wire_type == 0) {
      r.time_ms = f.varint;
    } else if (f.number == 5 && f.wire_type == 0) {
      r.has_flag = true;
      r.flag = f.varint != 0;
    }
  }
  if (!have_uid || r.uid == 0) {
    error = "login without uid";
    return std::nullopt;
  }
  if (!have_token || r.token.empty()) {
    error = "login without token";
    return std::nullopt;
  }
  if (!have_dev) {
    error = "login without device";
    return std::nullopt;
  }
  // The device record is a nested message. An empty one parses to no fields and is then refused
  // for its missing devuuid, while cliver may stay empty.
  auto dev = parse_fields(view(r.devinfo));
  if (!dev) {
    error = "malformed device record";
    return std::nullopt;
  }
  for (const auto& f : *dev) {
    if (f.number == 1 && f.wire_type == 2) r.devuuid = text_of(f.data);
    if (f.number == 2 && f.wire_type == 2) r.cliver = text_of(f.data);
  }
  if (r.devuuid.empty()) {
    error = "device record without devuuid";
    return std::nullopt;
  }
  return r;
}

// The devuuid and cliver members are not written themselves; they travel only as part of devinfo,
// which must already be encoded.
Bytes encode_login_request(const LoginRequest& r) {
  Bytes out;
  put_key(out, 1, 0);
  put_varint(out, r.uid);
  put_len_field(out, 2, view(r.token));
  put_len_field(out, 3, view(r.devinfo));
  put_key(out, 4, 0);
  put_varint(out, r.time_ms);
  // Presence is kept apart from value, so a false flag is still sent as 0.
  if (r.has_flag) {
    put_key(out, 5, 0);
    put_varint(out, r.flag ? 1 : 0);
  }
  return out;
}

// Writes ret even when it is 0, because decode_login_response refuses a message without it; empty
// strings are left out.
Bytes encode_login_response(const LoginResponse& r) {
  Bytes out;
  put_key(out, 1, 0);
  // int32 travels sign-extended to 64 bits, so a negative value takes 10 bytes.
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(r.ret)));
  if (!r.errstr.empty()) put_len_field(out, 2, view(r.errstr));
  if (r.uid) {
    put_key(out, 3, 0);
    put_varint(out, *r.uid);
  }
  if (!r.accesssrvip.empty()) put_len_field(out, 4, view(r.accesssrvip));
  if (!r.clientip.empty()) put_len_field(out, 6, view(r.clientip));
  if (!r.ipcountry.empty()) put_len_field(out, 7, view(r.ipcountry));
  if (!r.opaque.empty()) put_len_field(out, 100, view(r.opaque));
  return out;
}

std::optional<LoginResponse> decode_login_response(View msg) {
  auto fields = parse_fields(msg);
  if (!fields) return std::nullopt;
  LoginResponse r;
  bool have_ret = false;
  for (const auto& f : *fields) {
    if (f.number == 1 && f.wire_type == 0) {
      auto v = static_cast<int64_t>(f.varint);
      // A sign-extended -1 arrives as 2^64 - 1 and casts back to -1, but 4294967295 is out of
      // range and refused, as is a second ret.
      if (have_ret || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
      r.ret = static_cast<int32_t>(v);
      have_ret = true;
    } else if (f.number == 3 && f.wire_type == 0) {
      r.uid = f.varint;
    } else if (f.number == 2 && f.wire_type == 2) {
      r.errstr = text_of(f.data);
    } else if (f.number == 4 && f.wire_type == 2) {
      r.accesssrvip = text_of(f.data);
    } else if (f.number == 6 && f.wire_type == 2) {
      r.clientip = text_of(f.data);
    } else if (f.number == 7 && f.wire_type == 2) {
      r.ipcountry = text_of(f.data);
    }
  }
  if (!have_ret) return std::nullopt;
  return r;
}

}  // namespace tvx::access
