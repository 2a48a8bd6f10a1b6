// The few protobuf messages of the tunnel login, read and written by hand.
#pragma once

#include <string>

#include "bytes.h"

namespace tvx::access {

void put_varint(Bytes& out, uint64_t v);
void put_key(Bytes& out, uint32_t field, uint32_t wire_type);
void put_len_field(Bytes& out, uint32_t field, View v);

struct ProtoField {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t varint = 0;  // wire types 0, 1, 5
  View data;            // wire type 2
};

// Every field of a message, or nothing when it does not parse.
std::optional<std::vector<ProtoField>> parse_fields(View msg);

struct LoginRequest {
  uint64_t uid = 0;
  Bytes token;
  Bytes devinfo;
  std::string devuuid;
  std::string cliver;
  uint64_t time_ms = 0;
  bool has_flag = false;
  bool flag = false;
  ~LoginRequest();
};

// Fails with a short text on anything a real server would refuse.
std::optional<LoginRequest> decode_login_request(View msg, std::string& error);
Bytes encode_login_request(const LoginRequest& r);

struct LoginResponse {
  int32_t ret = 0;
  std::optional<uint64_t> uid;
  std::string errstr;
  std::string accesssrvip;
  std::string clientip;
  std::string ipcountry;
  Bytes opaque;  // field 100
};
Bytes encode_login_response(const LoginResponse& r);
std::optional<LoginResponse> decode_login_response(View msg);

}  // namespace tvx::access
