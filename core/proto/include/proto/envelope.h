#pragma once
// The proxy envelope around every service request and reply.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "proto/dev_info.h"
#include "proto/wire.h"

namespace tvx::proto {

struct ProxyRequest {
  std::optional<std::string> app;    // 1, application word
  std::optional<std::uint64_t> uid;  // 2, only for methods that need a session
  std::optional<std::string> token;  // 3, likewise
  std::string method;                // 4
  Bytes request;                     // 5, the method's encoded request
  DevInfo dev;                       // 6

  Bytes encode() const;
};

struct ProxyResponse {
  std::int32_t ret = 0;          // 1, required
  std::optional<Bytes> payload;  // 2, the method's encoded reply

  static Result<ProxyResponse> decode(ByteView in);
};

}  // namespace tvx::proto
