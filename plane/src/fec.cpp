/*
 * Sends packets as numbered data shards with Reed-Solomon parity and rebuilds lost ones on the
 * receiving side. encode fills one open group, returns each data frame at once and adds parity
 * when the group is full; decode files shards by group id, hands out packets as they arrive and
 * calls recover once enough shards are present. count_frame measures loss from received sequence
 * numbers, and the peer's report, through apply_loss_report, picks the counts for later groups.
 * All timing rests on the clock last given to tick. A finished group stays in groups_ without its
 * shards, so that late frames are recognised.
 */
#include "fec.h"

#include <algorithm>
#include <limits>

#include "reed.h"

namespace tvx::fec {
namespace {

// Ids have 16 bits and serials are unique, so at most 65536 entries can be live; pruning at 262144
// removes at least three quarters.
constexpr std::size_t kMaxOrderEntries = 4 * 65536;

// Near the maximum a plain sum would wrap to a small number and make a deadline look long past.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The packet inside a data shard, or nothing when its length does not fit.
std::optional<Bytes> shard_packet(std::span<const std::uint8_t> shard) {
  if (shard.size() < 2) return std::nullopt;
  const std::size_t len = get16(shard.data());
  // The shard may be longer than its packet: a rebuilt one is zero-padded to the group's width,
  // and the length field cuts that off.
  if (shard.size() < len + 2) return std::nullopt;
  return Bytes(shard.begin() + 2, shard.begin() + 2 + static_cast<std::ptrdiff_t>(len));
}

}  // namespace

Bytes write_frame(const FecFrame& frame) {
  Bytes out;
  out.reserve(kHeaderSize + frame.payload.size());
  put16(out, static_cast<std::uint16_t>(frame.seq));
  put16(out, static_cast<std::uint16_t>(frame.seq >> 16));
  put16(out, frame.group);
  put16(out, frame.index);
  out.push_back(frame.data_count);
  out.push_back(frame.parity_count);
  put16(out, frame.type);
  put16(out, static_cast<std::uint16_t>(frame.payload.size()));
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

Result<FrameView> read_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return fail("fec frame too short");
  const std::uint8_t* p = bytes.data();
  FrameView f{};
  f.seq = static_cast<std::uint32_t>(get16(p)) | (static_cast<std::uint32_t>(get16(p + 2)) << 16);
  f.group = get16(p + 4);
  f.index = get16(p + 6);
  f.data_count = p[8];
  f.parity_count = p[9];
  f.type = get16(p + 10);
  const std::size_t n = get16(p + 12);
  if (bytes.size() < kHeaderSize + n) return fail("fec frame truncated");
  f.payload = bytes.subspan(kHeaderSize, n);
  return f;
}

// Every row adds up to 10 shards, so more loss trades data for parity. A loss of 12 gives 8 + 2,
// which survives two missing shards; 0 gives no parity at all.
ShardCounts shard_counts_for_loss(std::uint8_t loss) {
  if (loss == 0) return {10, 0};
  if (loss <= 5) return {9, 1};
  if (loss <= 15) return {8, 2};
  if (loss <= 25) return {7, 3};
  if (loss <= 35) return {6, 4};
  return {5, 5};
}

void Fec::tick(std::uint64_t now_ms) {
  now_ = now_ms;
  if (now_ < add_sat(last_housekeeping_, kHousekeepingEveryMs)) return;
  last_housekeeping_ = now_;
  // An idle group is closed without parity; its data frames were already returned by encode, and
  // later packets start a new group.
  if (!open_shards_.empty() && now_ > add_sat(open_last_use_, kGroupIdleMs)) close_open_group();
  for (auto it = groups_.begin(); it != groups_.end();) {
    auto cur = it++;
    if (add_sat(cur->second.last_update, kGroupIdleMs) < now_) drop_group(cur);
  }
  // Entries of groups that are gone only take room in the eviction queue.
  while (!creation_order_.empty()) {
    auto it = groups_.find(creation_order_.front().first);
    if (it != groups_.end() && it->second.serial == creation_order_.front().second && !it->second.done) break;
    creation_order_.pop_front();
  }
}

// Uses up one sequence number per call. The caller must append exactly payload_size bytes, because
// the length is already written.
Bytes Fec::next_header(std::uint16_t type, std::uint16_t group, std::uint16_t index, ShardCounts counts,
                       std::size_t payload_size) {
  // write_frame's layout, without first copying the payload into a frame.
  const std::uint32_t seq = seq_++;
  Bytes out;
  out.reserve(kHeaderSize + payload_size);
  put16(out, static_cast<std::uint16_t>(seq));
  put16(out, static_cast<std::uint16_t>(seq >> 16));
  put16(out, group);
  put16(out, index);
  out.push_back(counts.data);
  out.push_back(counts.parity);
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(payload_size));
  return out;
}

Bytes Fec::next_frame(std::uint16_t type, std::uint16_t group, std::uint16_t index, ShardCounts counts,
                      std::span<const std::uint8_t> payload) {
  Bytes out = next_header(type, group, index, counts, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void Fec::close_open_group() {
  open_shards_.clear();
  open_width_ = 0;
  ++group_id_;
  next_index_ = 0;
  // New counts take effect only between groups: decode rejects a frame whose counts differ from
  // its group's.
  open_counts_ = setting_;
}

Result<std::vector<Bytes>> Fec::encode(std::span<const std::uint8_t> packet) {
  // Never send a shard whose length field would be cut to 16 bits.
  if (packet.size() > kMaxPacket) return fail("packet too long");
  if (open_shards_.size() >= open_counts_.data) close_open_group();

  Bytes shard;
  shard.reserve(packet.size() + 2);
  // Parity covers shards padded to one width, so the true length must travel inside the shard to
  // survive a rebuild.
  put16(shard, static_cast<std::uint16_t>(packet.size()));
  shard.insert(shard.end(), packet.begin(), packet.end());
  open_width_ = std::max<std::uint64_t>(open_width_, shard.size());
  open_last_use_ = now_;

  std::vector<Bytes> out;
  out.push_back(next_frame(kTypeData, group_id_, next_index_++, open_counts_, shard));
  open_shards_.push_back(std::move(shard));

  if (open_shards_.size() < open_counts_.data) return out;
  if (open_counts_.parity > 0) {
    // The shards are dropped when the group closes below, so they are padded
    // in place rather than copied; parity is coded straight into its frames.
    for (auto& s : open_shards_) s.resize(open_width_, 0);
    if (const reed::ReedSolomon* rs = coders_.get(open_counts_.data, open_counts_.parity)) {
      const std::size_t width = static_cast<std::size_t>(open_width_);
      std::vector<const std::uint8_t*> in;
      in.reserve(open_shards_.size());
      for (const auto& s : open_shards_) in.push_back(s.data());
      const std::size_t first = out.size();
      std::vector<std::uint8_t*> parity;
      for (std::size_t j = 0; j < open_counts_.parity; ++j) {
        Bytes frame = next_header(kTypeParity, group_id_, next_index_++, open_counts_, width);
        frame.resize(kHeaderSize + width);
        out.push_back(std::move(frame));
      }
      for (std::size_t j = first; j < out.size(); ++j) parity.push_back(out[j].data() + kHeaderSize);
      if (!rs->encode_into(in, parity, width)) {
        // No parity goes out, so no number is used up either.
        out.resize(first);
        // A gap in seq_ would look like lost frames to the peer's count_frame.
        seq_ -= open_counts_.parity;
        next_index_ = static_cast<std::uint16_t>(next_index_ - open_counts_.parity);
      }
    }
  }
  close_open_group();
  return out;
}

std::optional<Bytes> Fec::take_loss_report() {
  std::optional<Bytes> r = std::move(pending_report_);
  // A moved-from optional still holds a value, so without the reset the next call would return a
  // report again.
  pending_report_.reset();
  return r;
}

void Fec::count_frame(std::uint32_t seq) {
  if (window_frames_ == 0) {
    window_base_ = seq;
    window_low_ = window_high_ = 0;
  } else {
    // The signed difference survives a counter wrap: base 0xFFFFFFFE and seq 1 give 3. A frame
    // older than the window's first gives a negative offset.
    const std::int64_t off = static_cast<std::int32_t>(seq - window_base_);
    window_low_ = std::min(window_low_, off);
    window_high_ = std::max(window_high_, off);
  }
  if (window_frames_ != std::numeric_limits<std::uint32_t>::max()) ++window_frames_;

  if (now_ < add_sat(window_start_, kLossWindowMs)) return;
  if (window_frames_ >= kMinFramesForReport && window_high_ > window_low_) {
    // Offsets 0 to 9 with 8 frames give expected 10, lost 2 and loss 20. Duplicates can push the
    // frame count past expected, which counts as no loss rather than wrapping below zero.
    const std::uint64_t expected = static_cast<std::uint64_t>(window_high_ - window_low_) + 1;
    const std::uint64_t lost = window_frames_ > expected ? 0 : expected - window_frames_;
    const auto loss = static_cast<std::uint8_t>(lost * 100 / expected);
    const std::uint8_t payload[1] = {loss};
    // Group and counts are 0 because decode returns before any group lookup for this type. A
    // report not yet taken is replaced.
    pending_report_ = next_frame(kTypeLossReport, 0, 0, {0, 0}, payload);
  }
  window_frames_ = 0;
  window_low_ = window_high_ = 0;
  window_start_ = now_;
}

// Loss rises at once but falls by at most 5 per report: from 30, reports of 0 give 25, 20, 15, 10,
// 5 and 0. Below 6 the report is taken directly, so the subtraction cannot go negative.
void Fec::apply_loss_report(std::uint8_t loss) {
  smoothed_loss_ = smoothed_loss_ < 6 ? loss
                                      : std::max<std::uint8_t>(loss, static_cast<std::uint8_t>(smoothed_loss_ - 5));
  setting_ = shard_counts_for_loss(smoothed_loss_);
}

// The id must not be in groups_: overwriting an unfinished group would leave its bytes and open
// count in the totals. first_seq comes from the first frame to arrive, not necessarily the first
// sent.
FecGroup& Fec::new_group(std::uint16_t id, const FrameView& f) {
  FecGroup g;
  const std::size_t total = static_cast<std::size_t>(f.data_count) + f.parity_count;
  g.slots.resize(total);
  g.delivered.assign(f.data_count, false);
  g.last_update = now_;
  g.data_count = f.data_count;
  g.parity_count = f.parity_count;
  g.first_seq = f.seq;
  g.serial = next_serial_++;
  if (creation_order_.size() >= kMaxOrderEntries) {
    // Finished groups behind a long-lived one pile up; keep only live entries.
    std::erase_if(creation_order_, [&](const auto& e) {
      auto it = groups_.find(e.first);
      return it == groups_.end() || it->second.serial != e.second || it->second.done;
    });
  }
  creation_order_.emplace_back(id, g.serial);
  ++open_decoder_groups_;
  return groups_.insert_or_assign(id, std::move(g)).first->second;
}

// Frees the shards but keeps the record. The early return lets drop_group call this on a finished
// group without reducing the counters twice. The slots are empty afterwards, so done must be
// tested before indexing them.
void Fec::finish_group(FecGroup& g) {
  if (g.done) return;
  g.done = true;
  stored_bytes_ -= g.stored_bytes;
  g.stored_bytes = 0;
  g.slots.clear();
  g.slots.shrink_to_fit();
  --open_decoder_groups_;
}

void Fec::drop_group(std::map<std::uint16_t, FecGroup>::iterator it) {
  finish_group(it->second);
  groups_.erase(it);
}

// Under memory pressure the groups waiting longest give way: they are the
// least likely to complete.
void Fec::enforce_bounds(std::uint16_t keep) {
  while ((open_decoder_groups_ > kMaxOpenDecoderGroups || stored_bytes_ > kMaxStoredBytes) &&
         !creation_order_.empty()) {
    const auto [id, serial] = creation_order_.front();
    auto it = groups_.find(id);
    const bool live = it != groups_.end() && it->second.serial == serial && !it->second.done;
    // The group being filled is not evicted, and its entry stays in the queue.
    if (live && id == keep) break;
    creation_order_.pop_front();
    if (live) finish_group(it->second);
  }
}

bool Fec::recover(FecGroup& g, std::vector<Bytes>& out) {
  if (g.parity_count == 0) return false;
  const std::size_t total = g.slots.size();
  // Present slots are read where they are: a shorter one counts as
  // zero-padded to the width. Erased parity is never read.
  std::vector<std::span<const std::uint8_t>> shards(total);
  std::vector<bool> erased(total, false);
  for (std::size_t i = 0; i < total; ++i) {
    if (g.slots[i]) {
      shards[i] = *g.slots[i];
    } else {
      erased[i] = true;
    }
  }
  const reed::ReedSolomon* rs = coders_.get(g.data_count, g.parity_count);
  if (!rs) return false;
  // recover runs with a data shard missing and at least data_count slots filled, so some parity is
  // present and g.width is the full padded width even when the widest data shard is the lost one.
  auto rebuilt = rs->rebuild(shards, erased, static_cast<std::size_t>(g.width));
  if (!rebuilt) return false;
  // Only rebuilt shards: a present shard with a bad length stays undelivered
  // rather than being read again through its zero padding.
  std::size_t next = 0;
  for (std::size_t i = 0; i < g.data_count; ++i) {
    if (!erased[i]) continue;
    const Bytes& shard = (*rebuilt)[next++];
    if (g.delivered[i]) continue;
    if (auto pkt = shard_packet(shard)) {
      g.delivered[i] = true;
      out.push_back(std::move(*pkt));
    }
  }
  return true;
}

Result<std::vector<Bytes>> Fec::decode(std::span<const std::uint8_t> bytes) {
  auto parsed = read_frame(bytes);
  if (!parsed) return fail(parsed.error());
  const FrameView f = *parsed;
  const std::size_t n = f.payload.size();
  if (f.type == kTypeLossReport) {
    if (n < 1) return fail("fec loss report empty");
  } else if (f.type == kTypeData || f.type == kTypeParity) {
    const std::size_t total = static_cast<std::size_t>(f.data_count) + f.parity_count;
    if (n < 2) return fail("fec shard too short");
    if (f.data_count < 1 || total > kMaxGroupShards || f.index >= total) return fail("fec shard counts");
    // With 7 + 3 shards, indexes 0 to 6 must be data and 7 to 9 parity.
    if ((f.type == kTypeData) != (f.index < f.data_count)) return fail("fec shard index");
  } else {
    return fail("fec frame type");
  }

  // Comes after the checks, so malformed frames do not disturb the loss figure, and before the
  // group logic, so late frames still count as received.
  count_frame(f.seq);

  std::vector<Bytes> out;
  if (f.type == kTypeLossReport) {
    apply_loss_report(f.payload[0]);
    return out;
  }

  auto it = groups_.find(f.group);
  if (it != groups_.end()) {
    // With first_seq 100000, seq 60000 lies 40000 back and is dropped, while seq 140000 lies 40000
    // ahead and starts a new group.
    const std::int32_t dist = static_cast<std::int32_t>(f.seq - it->second.first_seq);
    if (dist < -kGroupSeqSpan) return out;  // a frame from a long-gone use of this id
    if (dist > kGroupSeqSpan) {
      drop_group(it);  // the id came round again: a new group
      it = groups_.end();
    }
  }
  FecGroup& g = it != groups_.end() ? it->second : new_group(f.group, f);
  // Both vectors of g were sized from the group's first frame, so other counts could index past
  // their end.
  if (g.data_count != f.data_count || g.parity_count != f.parity_count) {
    return fail("fec shard counts differ from group");
  }
  if (g.done || g.slots[f.index]) return out;

  g.last_update = now_;
  g.width = std::max<std::uint64_t>(g.width, n);
  g.slots[f.index] = Bytes(f.payload.begin(), f.payload.end());
  g.stored_bytes += n;
  stored_bytes_ += n;
  ++g.filled;

  if (f.type == kTypeData) {
    if (auto pkt = shard_packet(f.payload)) {
      g.delivered[f.index] = true;
      out.push_back(std::move(*pkt));
    }
  }

  bool all_data = true;
  for (std::size_t i = 0; i < g.data_count && all_data; ++i) all_data = g.slots[i].has_value();
  // filled counts distinct slots, so with 7 + 3 any seven shards are enough to try recover; if it
  // fails, the group stays open for another shard.
  if (all_data) {
    finish_group(g);
  } else if (g.filled >= g.data_count && recover(g, out)) {
    finish_group(g);
  }
  if (!g.done) enforce_bounds(f.group);
  return out;
}

}  // namespace tvx::fec
