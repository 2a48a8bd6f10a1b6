#pragma once
// The device description that every service request and the tunnel login carry.

#include <cstdint>
#include <optional>
#include <string>

#include "proto/wire.h"

namespace tvx::proto {

struct DevInfo {
  std::string devuuid;                    // 1
  std::string cliver;                     // 2
  std::string osver;                      // 3
  std::int32_t devtype = 0;               // 4
  std::int32_t nettype = 0;               // 5
  std::optional<std::string> ext6;        // 6, not set by us
  std::optional<std::string> ext7;        // 7, not set by us
  std::optional<std::string> platform;    // 8
  std::optional<std::string> region;      // 9
  std::optional<std::string> model;       // 10
  std::optional<std::string> install_id;  // 11
  std::optional<std::string> ext12;       // 12, not set by us
  std::optional<std::string> maker;       // 13
  std::optional<std::int32_t> ext14;      // 14

  Bytes encode() const;
  // The tunnel's reading of the app's record: fields 1 to 5 required, fields
  // above 14 dropped.
  static Result<DevInfo> decode(ByteView in);
};

}  // namespace tvx::proto
