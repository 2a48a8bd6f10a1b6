// Control frames: header, command bodies and their encryption.
#pragma once

#include <utility>

#include "bytes.h"
#include "crypto.h"

namespace tvx::access {

enum Cmd : uint8_t {
  kHandshake = 0,
  kAccept = 1,
  kClose = 2,
  kKeyChange = 3,
  kRequest = 4,
  kNotice = 5,
  kResponse = 6,
  kRequestFrag = 7,
  kRequestLast = 8,
  kNoticeFrag = 9,
  kNoticeLast = 10,
  kResponseFrag = 11,
  kResponseLast = 12,
  kAck = 13,
  kClosePlain = 14,
  kAckOnly = 15,
  kCloseSealed = 19,
};

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxChunk = 1100;
inline constexpr uint8_t kFlagsMessage = 3;
inline constexpr uint8_t kFlagsAck = 6;

struct Header {
  uint32_t seq = 0;
  uint8_t flags = kFlagsMessage;
  uint8_t cmd = 0;
  uint64_t sid = 0;
};

// The envelope payload of a control frame: 0x00, header, body.
Bytes control_payload(const Header& h, View body);
std::optional<Header> decode_header(View frame);

// Encrypted body: CBC under the AES key, IV from seq, over u32 seq | fields, zero-padded.
std::optional<Bytes> seal_body(View aes_key, uint32_t seq, View fields);
// The fields after the inner seq (padding included); nothing when the inner seq differs.
std::optional<Bytes> open_body(View aes_key, uint32_t seq, View body);

struct HandshakeIn {
  Bytes server_pub;
  Key32 client_pub{};
  Bytes secret;
};
std::optional<HandshakeIn> parse_handshake(View body);

struct HandshakeSecret {
  Bytes server_pub;
  Bytes aes_key;
  Bytes devuuid;
  Bytes app_name;
  ~HandshakeSecret();
};
std::optional<HandshakeSecret> open_handshake_secret(View secret, const Key32& shared, uint32_t seq);
std::optional<Bytes> seal_handshake_secret(const HandshakeSecret& s, const Key32& shared, uint32_t seq);

using AckRange = std::pair<uint32_t, uint32_t>;
Bytes ack_fields(const std::vector<AckRange>& ranges);
std::optional<std::vector<AckRange>> parse_ack_fields(View fields);
// Inclusive; a range whose last is below its first wraps around.
bool seq_in_range(uint32_t seq, const AckRange& r);

struct Fragment {
  uint32_t message_id = 0;
  std::optional<uint32_t> first_seq;
  Bytes chunk;
};
// Client message fragments (commands 4, 5, 7 to 10); `last` for 8 and 10.
std::optional<Fragment> parse_fragment(View fields, bool last_of_many);

}  // namespace tvx::access
