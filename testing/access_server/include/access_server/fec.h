// The server's side of forward error correction: groups of data shards with
// Reed-Solomon parity, loss windows and the shard-count table.
#pragma once

#include <deque>
#include <map>

#include "bytes.h"
#include "reed.h"

namespace tvx::access {

inline constexpr uint16_t kFecData = 0xF1;
inline constexpr uint16_t kFecParity = 0xF2;
inline constexpr uint16_t kFecLoss = 0xF3;
inline constexpr size_t kFecHeader = 14;

struct FecFrame {
  uint32_t seq = 0;
  uint16_t group = 0;
  uint16_t index = 0;
  uint8_t d = 0;
  uint8_t p = 0;
  uint16_t type = 0;
  Bytes payload;
};
Bytes write_fec_frame(const FecFrame& f);
std::optional<FecFrame> read_fec_frame(View frame);

// (d, p) for a smoothed loss in percent.
std::pair<uint8_t, uint8_t> shard_counts(uint8_t loss);

struct FecStats {
  uint64_t frames_in = 0;
  uint64_t rebuilt = 0;
  uint64_t reports_in = 0;
  uint64_t reports_out = 0;
  int last_peer_report = -1;
  int last_measured = -1;
};

class Fec {
 public:
  void tick(uint64_t now);
  std::vector<Bytes> encode(View packet);
  // Deliverable packets, or nothing for a malformed or contradicting frame.
  std::optional<std::vector<Bytes>> decode(View frame);
  std::optional<Bytes> take_loss_report();

  uint8_t smoothed() const { return smoothed_; }
  std::pair<uint8_t, uint8_t> setting() const { return setting_; }
  const FecStats& stats() const { return stats_; }

 private:
  struct Group {
    std::vector<std::optional<Bytes>> slots;
    std::vector<bool> delivered;
    size_t width = 0;
    uint64_t updated = 0;
    uint8_t d = 0, p = 0;
    bool done = false;
  };
  void close_open_group();
  Bytes next_frame(uint16_t type, uint16_t index, uint8_t d, uint8_t p, Bytes payload);
  static std::optional<Bytes> unwrap_shard(const Bytes& shard);

  std::vector<Bytes> open_;
  size_t open_width_ = 0;
  uint64_t open_used_ = 0;
  uint32_t seq_ = 0;
  uint16_t group_ = 0;
  uint16_t next_index_ = 0;
  std::pair<uint8_t, uint8_t> open_counts_{7, 3};
  std::optional<ReedSolomon> encoder_;  // the code of the last parity made
  std::pair<uint8_t, uint8_t> setting_{7, 3};
  std::map<uint16_t, Group> groups_;
  std::deque<uint16_t> created_;  // group ids in the order they were created
  uint64_t now_ = 0;
  uint64_t housekeeping_ = 0;
  uint64_t window_start_ = 0;
  uint32_t lowest_ = 0xFFFFFFFF, highest_ = 0, received_ = 0;
  std::optional<Bytes> report_;
  uint8_t smoothed_ = 30;
  FecStats stats_;
};

}  // namespace tvx::access
