#pragma once
// The control session: keys, session id, sequence numbers, frames awaiting an
// acknowledgement, server frames already handled and messages being joined.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include <optional>

#include "aes_cbc.h"
#include "inbound.h"
#include "pack.h"
#include "plane_error.h"
#include "received_window.h"
#include "common/secret.h"

namespace tvx::plane {

struct PendingFrame {
  Bytes frame;  // header and body as sent, without the leading marker byte
  std::uint64_t next_resend_ms = 0;
  std::uint64_t first_send_ms = 0;
  std::uint32_t seq = 0;
  std::uint32_t message_id = 0;
  std::uint32_t send_count = 0;
  std::uint8_t marker = 0;
};

struct PartialMessage {
  std::map<std::uint32_t, Bytes> chunks;
  std::uint32_t first_seq = 0;
  std::uint32_t last_seq = 0;
  bool last_seen = false;
  std::size_t bytes = 0;     // sum of the chunk sizes
  std::uint64_t order = 0;   // creation order, for evicting the oldest
};

struct DueFrame {
  std::uint8_t marker = 0;
  Bytes frame;
};

// Inclusive; a range whose last is below its first wraps past 0xFFFFFFFF.
bool seq_in_ranges(std::uint32_t seq, std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges);

class Session {
 public:
  static constexpr std::uint64_t kInitialRtoMs = 230;
  static constexpr std::uint64_t kRtoFloorMs = 150;
  static constexpr std::uint64_t kRtoCapMs = 600;
  static constexpr std::uint64_t kGiveUpAgeS = 30;
  static constexpr std::uint32_t kMaxSends = 16;
  static constexpr std::uint64_t kPeerSilenceMs = 30000;
  static constexpr std::uint64_t kBackoffCapMs = 500;
  static constexpr std::uint8_t kHeaderFlags = 3;

  // Bounds on messages being joined; a server cannot make them grow further.
  static constexpr std::size_t kMaxPartialMessages = 16;
  static constexpr std::size_t kMaxFragmentsPerMessage = 256;
  static constexpr std::size_t kMaxMessageBytes = 256 * 1024;
  static constexpr std::size_t kMaxPartialBytes = 1024 * 1024;

  // client_priv must be 32 bytes; client_pub is derived from it (X25519 with
  // the base point). The first frame carries initial_counter + 1.
  Session(Bytes server_pub, Bytes client_priv, Bytes aes_key, Bytes shuf_key,
          std::uint32_t initial_counter);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Next control sequence number: wraps and skips 0.
  std::uint32_t next_seq();

  void track_pending(std::uint32_t seq, std::uint32_t message_id, Bytes frame,
                     std::uint64_t clock_ms);
  std::vector<DueFrame> retransmit_due(std::uint64_t clock_ms);
  PlaneStatus apply_acks(ByteView body, std::uint64_t clock_ms);
  PlaneResult<Inbound> reassemble_fragment(std::uint8_t command, std::uint32_t seq, ByteView body);
  PlaneResult<Inbound> accept_handshake(std::uint64_t h, ByteView body, std::uint64_t clock_ms);
  PlaneResult<Inbound> accept_key_change(std::uint32_t seq, ByteView body);
  void reset();

  // Sum of the chunk bytes held for messages being joined.
  std::size_t fragment_bytes() const { return fragment_bytes_; }

  Bytes server_pub;
  SecretBytes aes_key;
  SecretBytes shuf_key;
  // Keyed contexts made once for the per-datagram work (the two keys are never
  // replaced); empty only for a key of a bad length, whose operations then
  // fail as they would without them.
  std::optional<aes_cbc::Cipher> aes_cipher;
  std::optional<aes_cbc::Cipher> shuf_cipher;
  Bytes devuuid;
  Bytes app_name;
  Bytes reserved1;
  Bytes reserved2;
  std::uint64_t session_id = 0;
  SecretBytes client_priv;  // 32 bytes
  Bytes client_pub;         // 32 bytes
  std::uint64_t rto_ms = kInitialRtoMs;
  std::uint64_t rto_floor_ms = kRtoFloorMs;
  std::uint64_t rto_cap_ms = kRtoCapMs;
  std::uint64_t last_heard_ms = 0;
  std::uint64_t last_ping_s = 0;
  std::map<std::uint32_t, PendingFrame> pending;
  ReceivedWindow received;
  std::map<std::uint32_t, PartialMessage> fragments;
  std::uint32_t seq_counter = 0;
  bool ping_enabled = false;
  bool peer_dead = false;
  std::uint8_t header_flags = kHeaderFlags;

 private:
  void drop_partial(std::map<std::uint32_t, PartialMessage>::iterator it);
  void evict_oldest_partial(std::uint32_t keep);

  std::size_t fragment_bytes_ = 0;
  std::uint64_t partial_order_ = 0;
};

}  // namespace tvx::plane
