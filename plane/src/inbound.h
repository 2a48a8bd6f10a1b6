#pragma once
// What a received datagram turned out to be.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pack.h"

namespace tvx::plane {

namespace inbound {
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
struct Duplicate {
  std::uint32_t seq = 0;
  bool operator==(const Duplicate&) const = default;
};
struct HandshakeAccepted {
  std::uint64_t session_id = 0;
  std::uint64_t value = 0;
  std::uint32_t handshake_seq = 0;
  bool operator==(const HandshakeAccepted&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct KeyChange {
  bool operator==(const KeyChange&) const = default;
};
struct Notice {
  std::string name;
  Bytes body;
  bool operator==(const Notice&) const = default;
};
struct Response {
  std::uint32_t id = 0;
  Bytes body;
  bool operator==(const Response&) const = default;
};
struct AckOnly {
  bool operator==(const AckOnly&) const = default;
};
struct Data {
  std::uint8_t kind = 0;
  Bytes contents;
  bool operator==(const Data&) const = default;
};
}  // namespace inbound

using Inbound = std::variant<inbound::Ignored, inbound::Duplicate, inbound::HandshakeAccepted,
                             inbound::Close, inbound::KeyChange, inbound::Notice, inbound::Response,
                             inbound::AckOnly, inbound::Data>;

// The classifier's answer: the result, and the server sequence number to
// acknowledge when the frame asks for one.
struct Decoded {
  Inbound inbound;
  std::optional<std::uint32_t> ack;
};

}  // namespace tvx::plane
