#pragma once
// Forward error correction of the "fec" data mode: IP packets travel as data
// shards of groups, each group followed by Reed-Solomon parity; the loss each
// side measures is reported back and picks the shard counts of later groups.
// Sans-IO: the caller passes its clock to tick() before encode() and decode().

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "reed.h"

namespace tvx::fec {

using Bytes = std::vector<std::uint8_t>;

// Wire format and timing.
inline constexpr std::size_t kHeaderSize = 14;  // all fields little-endian
inline constexpr std::uint16_t kTypeData = 0xF1;
inline constexpr std::uint16_t kTypeParity = 0xF2;
inline constexpr std::uint16_t kTypeLossReport = 0xF3;
inline constexpr std::size_t kMaxPayload = 0xFFFF;
inline constexpr std::size_t kMaxPacket = kMaxPayload - 2;  // the shard's own length field
inline constexpr std::size_t kMaxGroupShards = 255;
inline constexpr std::uint8_t kInitialData = 7;
inline constexpr std::uint8_t kInitialParity = 3;
inline constexpr std::uint8_t kInitialSmoothedLoss = 30;
inline constexpr std::uint64_t kHousekeepingEveryMs = 5000;
inline constexpr std::uint64_t kGroupIdleMs = 5000;
inline constexpr std::uint64_t kLossWindowMs = 3000;
inline constexpr std::uint32_t kMinFramesForReport = 3;

// Receiver bounds. A group holds at most 255 x 65535 bytes, so the byte limit
// always leaves room for the group being filled.
inline constexpr std::size_t kMaxOpenDecoderGroups = 1024;
inline constexpr std::size_t kMaxStoredBytes = 32u << 20;
// Frames of one group lie within a few hundred sequence numbers of each other,
// while a group id comes round again only after at least 65536 frames.
inline constexpr std::int32_t kGroupSeqSpan = 32768;

struct FecFrame {
  std::uint32_t seq = 0;
  std::uint16_t group = 0;
  std::uint16_t index = 0;
  std::uint8_t data_count = 0;
  std::uint8_t parity_count = 0;
  std::uint16_t type = 0;
  Bytes payload;
};

// Header and payload; the length field takes the low 16 bits of the payload size.
Bytes write_frame(const FecFrame& frame);

struct FrameView {
  std::uint32_t seq;
  std::uint16_t group;
  std::uint16_t index;
  std::uint8_t data_count;
  std::uint8_t parity_count;
  std::uint16_t type;
  std::span<const std::uint8_t> payload;  // the n bytes the header announces
};

// Header and length checks only; bytes after the payload are ignored.
Result<FrameView> read_frame(std::span<const std::uint8_t> bytes);

struct ShardCounts {
  std::uint8_t data;
  std::uint8_t parity;
  bool operator==(const ShardCounts&) const = default;
};

// The counts a group takes at a given smoothed loss (percent).
ShardCounts shard_counts_for_loss(std::uint8_t smoothed_loss);

struct FecGroup {
  std::vector<std::optional<Bytes>> slots;  // d + p, in index order
  std::vector<bool> delivered;              // d
  std::uint64_t width = 0;
  std::uint64_t last_update = 0;
  std::uint8_t data_count = 0;
  std::uint8_t parity_count = 0;
  bool done = false;
  std::uint32_t first_seq = 0;   // tells a reused group id from a late frame
  std::uint64_t serial = 0;      // creation order, for eviction
  std::size_t stored_bytes = 0;
  std::size_t filled = 0;
};

class Fec {
 public:
  void tick(std::uint64_t now_ms);

  // The packet's data frame and, when it completes its group, the parity
  // frames. Packets the length fields cannot carry are refused.
  Result<std::vector<Bytes>> encode(std::span<const std::uint8_t> packet);

  // The IP packets that became deliverable, in order; an error for a
  // malformed frame or one that contradicts its group.
  Result<std::vector<Bytes>> decode(std::span<const std::uint8_t> frame);

  // The loss report waiting to be sent, if any; taking it leaves none.
  std::optional<Bytes> take_loss_report();

  ShardCounts setting() const { return setting_; }
  ShardCounts open_group_counts() const { return open_counts_; }
  std::uint8_t smoothed_loss() const { return smoothed_loss_; }
  std::uint16_t group_id() const { return group_id_; }
  std::uint32_t next_seq() const { return seq_; }
  std::size_t open_group_shards() const { return open_shards_.size(); }
  std::size_t decoder_groups() const { return groups_.size(); }
  std::size_t open_decoder_groups() const { return open_decoder_groups_; }
  std::size_t stored_bytes() const { return stored_bytes_; }

 private:
  Bytes next_header(std::uint16_t type, std::uint16_t group, std::uint16_t index, ShardCounts counts,
                    std::size_t payload_size);
  Bytes next_frame(std::uint16_t type, std::uint16_t group, std::uint16_t index, ShardCounts counts,
                   std::span<const std::uint8_t> payload);
  void close_open_group();
  void count_frame(std::uint32_t seq);
  void apply_loss_report(std::uint8_t loss);
  FecGroup& new_group(std::uint16_t id, const FrameView& f);
  void finish_group(FecGroup& g);
  void drop_group(std::map<std::uint16_t, FecGroup>::iterator it);
  void enforce_bounds(std::uint16_t keep);
  bool recover(FecGroup& g, std::vector<Bytes>& out);

  // Coders and their decoding matrices outlive the groups that use them.
  reed::CoderCache coders_;

  // Encoder.
  std::vector<Bytes> open_shards_;
  std::uint64_t open_width_ = 0;
  std::uint64_t open_last_use_ = 0;
  std::uint32_t seq_ = 0;
  std::uint16_t group_id_ = 0;
  std::uint16_t next_index_ = 0;
  ShardCounts open_counts_{kInitialData, kInitialParity};
  ShardCounts setting_{kInitialData, kInitialParity};

  // Decoder.
  std::map<std::uint16_t, FecGroup> groups_;
  std::deque<std::pair<std::uint16_t, std::uint64_t>> creation_order_;
  std::uint64_t next_serial_ = 0;
  std::size_t open_decoder_groups_ = 0;
  std::size_t stored_bytes_ = 0;

  // Clock and loss measurement.
  std::uint64_t now_ = 0;
  std::uint64_t last_housekeeping_ = 0;
  std::uint64_t window_start_ = 0;
  // Lowest and highest sequence seen, as offsets from the window's first
  // frame, so a counter wrap inside a window does not read as mass loss.
  std::uint32_t window_base_ = 0;
  std::int64_t window_low_ = 0;
  std::int64_t window_high_ = 0;
  std::uint32_t window_frames_ = 0;
  std::optional<Bytes> pending_report_;
  std::uint8_t smoothed_loss_ = kInitialSmoothedLoss;
};

}  // namespace tvx::fec
