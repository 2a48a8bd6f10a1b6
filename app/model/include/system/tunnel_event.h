// What the system tunnel controller tells the model: a status of the system
// VPN connection or a failure message, each with a rising sequence number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tvx::app {

struct TunnelEvent {
  enum class Kind { status, failure };
  Kind kind = Kind::status;
  // status: the raw connection status (0 invalid ... 5 disconnecting; 1 without a profile).
  long code = 1;
  // status: connected-since in ms since 1970, only with code 3.
  std::optional<std::int64_t> since_ms;
  // failure: the user-facing text.
  std::string message;
  long seq = 0;

  static TunnelEvent status(long code, std::optional<std::int64_t> since_ms, long seq) {
    return {Kind::status, code, since_ms, {}, seq};
  }
  static TunnelEvent failure(std::string message, long seq) { return {Kind::failure, 1, std::nullopt, std::move(message), seq}; }
  bool operator==(const TunnelEvent&) const = default;
};

}  // namespace tvx::app
