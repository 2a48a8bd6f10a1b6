#pragma once
// The account login carried over the control channel: the "qauth" request
// body and the server's answer to it.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "proto/dev_info.h"
#include "common/secret.h"
#include "wire.h"

namespace tvx::plane::udp_frame {

struct VpnLoginRequest {
  std::uint64_t uid = 0;                   // 1
  SecretBytes token;                       // 2
  proto::DevInfo dev_info;                 // 3, re-encoded
  std::uint64_t timestamp_ms = 0;          // 4
  std::optional<bool> flag = false;        // 5, the plane sends false
  std::optional<std::string> ext100;       // 100, never set by the plane

  // Holds the token, so it comes back as wiped bytes.
  SecretBytes encode() const;
};

struct VpnLoginResponse {
  std::int32_t ret = 0;                    // 1
  std::optional<std::string> errstr;       // 2
  std::optional<std::uint64_t> uid;        // 3
  std::optional<std::string> accesssrvip;  // 4
  std::optional<std::uint64_t> field5;     // 5
  std::optional<std::string> clientip;     // 6
  std::optional<std::string> ipcountry;    // 7
  std::optional<Bytes> ext100;             // 100

  static Result<VpnLoginResponse> decode(ByteView body);
};

}  // namespace tvx::plane::udp_frame
