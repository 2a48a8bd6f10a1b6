/*
 * Spreads outgoing packets over groups of Reed-Solomon shards and rebuilds lost incoming ones.
 * encode sends each packet at once as a data shard and adds parity when the group is full; decode
 * hands out data shards as they come and rebuilds the others once enough shards are held. Loss
 * reports tie the directions together: decode measures the loss of incoming frames for
 * take_loss_report, and the peer's report sets the shard counts of later groups. Both work by the
 * time last given to tick.
 */
#include "fec.h"

#include <algorithm>

#include "reed.h"

namespace tvx::access {
namespace {
// Also the interval between housekeeping runs, so an idle group can outlive its 5 seconds until
// the next run.
constexpr uint64_t kExpireMs = 5000;
constexpr uint64_t kWindowMs = 3000;
// A peer that never completes its groups must not grow our memory.
constexpr size_t kMaxGroups = 16384;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

Bytes write_fec_frame(const FecFrame& f) {
  Bytes out;
  put_le32(out, f.seq);
  put_le16(out, f.group);
  put_le16(out, f.index);
  out.push_back(f.d);
  out.push_back(f.p);
  put_le16(out, f.type);
  put_le16(out, static_cast<uint16_t>(f.payload.size()));
  append(out, view(f.payload));
  return out;
}

std::optional<FecFrame> read_fec_frame(View b) {
  if (b.size() < kFecHeader) return std::nullopt;
  FecFrame f;
  f.seq = get_le32(b.data());
  f.group = get_le16(b.data() + 4);
  f.index = get_le16(b.data() + 6);
  f.d = b[8];
  f.p = b[9];
  f.type = get_le16(b.data() + 10);
  uint16_t n = get_le16(b.data() + 12);
  if (b.size() < kFecHeader + n) return std::nullopt;
  f.payload.assign(b.begin() + kFecHeader, b.begin() + kFecHeader + n);
  return f;
}

// Every row adds up to ten shards, with more of them parity as the loss percentage grows: 12 gives
// 8 data and 2 parity.
std::pair<uint8_t, uint8_t> shard_counts(uint8_t loss) {
  if (loss == 0) return {10, 0};
  if (loss <= 5) return {9, 1};
  if (loss <= 15) return {8, 2};
  if (loss <= 25) return {7, 3};
  if (loss <= 35) return {6, 4};
  return {5, 5};
}

void Fec::tick(uint64_t now) {
  now_ = now;
  if (now < sat_add(housekeeping_, kExpireMs)) return;
  housekeeping_ = now;
  if (!open_.empty() && now > sat_add(open_used_, kExpireMs)) close_open_group();
  std::erase_if(groups_, [&](const auto& kv) { return sat_add(kv.second.updated, kExpireMs) < now; });
  std::erase_if(created_, [&](uint16_t id) { return !groups_.count(id); });
}

// New counts take effect only here, so all shards of a group carry the same d and p. decode
// refuses a frame whose counts differ from its group's.
void Fec::close_open_group() {
  open_.clear();
  open_width_ = 0;
  ++group_;
  next_index_ = 0;
  open_counts_ = setting_;
}

Bytes Fec::next_frame(uint16_t type, uint16_t index, uint8_t d, uint8_t p, Bytes payload) {
  // A loss report belongs to no group but still uses up a sequence number, so a lost one counts as
  // loss too.
  FecFrame f{seq_++, type == kFecLoss ? uint16_t{0} : group_, index, d, p, type, std::move(payload)};
  return write_fec_frame(f);
}

std::vector<Bytes> Fec::encode(View packet) {
  std::vector<Bytes> out;
  auto [d, p] = open_counts_;
  if (open_.size() >= d) close_open_group();
  // Closing the group may have brought in new counts, so they are read again.
  std::tie(d, p) = open_counts_;
  Bytes shard;
  // The length in front lets unwrap_shard cut off the zero fill of a rebuilt shard.
  put_le16(shard, static_cast<uint16_t>(packet.size()));
  append(shard, packet);
  open_width_ = std::max(open_width_, shard.size());
  open_used_ = now_;
  out.push_back(next_frame(kFecData, next_index_++, d, p, shard));
  open_.push_back(std::move(shard));
  if (open_.size() == d) {
    if (p > 0) {
      std::vector<Bytes> padded = open_;
      // Parity needs shards of one width, so 102 and 52 bytes both count as 102. The data frames
      // already left unfilled; decode adds the same zeros before rebuilding.
      for (auto& s : padded) s.resize(open_width_, 0);
      std::vector<Bytes> parity;
      // The code of a (d, p) stays until the counts change: making it inverts a matrix.
      if (!encoder_ || encoder_->k() != d || encoder_->m() != p) encoder_ = ReedSolomon::make(d, p);
      const auto& rs = encoder_;
      if (rs && rs->encode(padded, parity).empty())
        for (auto& s : parity) out.push_back(next_frame(kFecParity, next_index_++, d, p, std::move(s)));
    }
    close_open_group();
  }
  return out;
}

std::optional<Bytes> Fec::unwrap_shard(const Bytes& shard) {
  if (shard.size() < 2) return std::nullopt;
  uint16_t len = get_le16(shard.data());
  if (shard.size() < size_t{len} + 2) return std::nullopt;
  return Bytes(shard.begin() + 2, shard.begin() + 2 + len);
}

std::optional<std::vector<Bytes>> Fec::decode(View raw) {
  auto f = read_fec_frame(raw);
  if (!f) return std::nullopt;
  if (f->type == kFecLoss) {
    if (f->payload.empty()) return std::nullopt;
  } else if (f->type == kFecData || f->type == kFecParity) {
    if (f->payload.size() < 2 || f->d < 1 || f->d + f->p > 255 || f->index >= f->d + f->p) return std::nullopt;
    if ((f->type == kFecData) != (f->index < f->d)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  ++stats_.frames_in;
  if (received_ < UINT32_MAX) ++received_;
  lowest_ = std::min(lowest_, f->seq);
  highest_ = std::max(highest_, f->seq);
  if (now_ >= sat_add(window_start_, kWindowMs)) {
    if (received_ >= 3 && highest_ > lowest_) {
      // Sequence numbers 100 to 199 with 90 frames received give 100 expected, 10 lost and a
      // report of 10. Duplicates can push received_ past expected, hence the floor at 0.
      uint64_t expected = uint64_t{highest_} - lowest_ + 1;
      uint64_t lost = received_ > expected ? 0 : expected - received_;
      auto loss = static_cast<uint8_t>(lost * 100 / expected);
      stats_.last_measured = loss;
      report_ = next_frame(kFecLoss, 0, 0, 0, Bytes{loss});
    }
    lowest_ = 0xFFFFFFFF;
    highest_ = 0;
    received_ = 0;
    window_start_ = now_;
  }
  std::vector<Bytes> out;
  if (f->type == kFecLoss) {
    uint8_t r = std::min<uint8_t>(f->payload[0], 100);
    ++stats_.reports_in;
    stats_.last_peer_report = r;
    // A rise counts at once, a fall by at most 5 per report: 20 followed by a report of 0 gives
    // 15. Below 6 the report is taken as it is, so the subtraction cannot wrap.
    smoothed_ = smoothed_ < 6 ? r : std::max<uint8_t>(r, static_cast<uint8_t>(smoothed_ - 5));
    setting_ = shard_counts(smoothed_);
    return out;
  }
  auto it = groups_.find(f->group);
  if (it == groups_.end()) {
    // The oldest created goes first; ids in the queue whose group already
    // expired are skipped.
    while (groups_.size() >= kMaxGroups && !created_.empty()) {
      groups_.erase(created_.front());
      created_.pop_front();
    }
    created_.push_back(f->group);
    Group g;
    g.slots.resize(f->d + f->p);
    g.delivered.assign(f->d, false);
    g.updated = now_;
    g.d = f->d;
    g.p = f->p;
    it = groups_.emplace(f->group, std::move(g)).first;
  }
  Group& g = it->second;
  if (g.d != f->d || g.p != f->p) return std::nullopt;
  // A repeated shard or one of a finished group is valid but brings nothing new: an empty list,
  // not a failure.
  if (g.done || g.slots[f->index]) return out;
  g.updated = now_;
  g.width = std::max(g.width, f->payload.size());
  if (f->type == kFecData) {
    if (auto pkt = unwrap_shard(f->payload)) {
      out.push_back(std::move(*pkt));
      g.delivered[f->index] = true;
    }
  }
  g.slots[f->index] = std::move(f->payload);
  size_t data_have = 0, have = 0;
  for (size_t i = 0; i < g.slots.size(); ++i)
    if (g.slots[i]) {
      ++have;
      if (i < g.d) ++data_have;
    }
  bool done = data_have == g.d;
  // Any d shards of the group will do: with 8 and 2, seven data shards and one parity shard
  // rebuild the eighth.
  if (!done && have >= g.d && g.p > 0) {
    std::vector<Bytes> shards;
    std::vector<bool> erased;
    for (auto& s : g.slots) {
      erased.push_back(!s);
      Bytes b = s ? *s : Bytes{};
      b.resize(g.width, 0);
      shards.push_back(std::move(b));
    }
    auto rs = ReedSolomon::make(g.d, g.p);
    if (rs && rs->reconstruct(shards, erased).empty()) {
      for (size_t i = 0; i < g.d; ++i) {
        // This packet already went out when its shard arrived.
        if (g.delivered[i]) continue;
        if (auto pkt = unwrap_shard(shards[i])) {
          out.push_back(std::move(*pkt));
          ++stats_.rebuilt;
        }
      }
      done = true;
    }
  }
  if (done) {
    g.done = true;
    // Frees the shards but keeps the entry until it expires, so a late frame meets a finished
    // group instead of opening a new one.
    g.slots.assign(g.slots.size(), std::nullopt);
  }
  return out;
}

std::optional<Bytes> Fec::take_loss_report() {
  auto r = std::move(report_);
  // A moved-from optional still counts as set, so without the reset the next call would hand out
  // an emptied report.
  report_.reset();
  if (r) ++stats_.reports_out;
  return r;
}

}  // namespace tvx::access
