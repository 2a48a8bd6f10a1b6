// Two runs over each input.
//
// Received FEC frames in any order and shape: the decoder must neither crash
// nor grow past its bounds. Input: records of [clock step, u16 little-endian
// length, frame bytes].
//
// A round trip, the same bytes read as a script: loss reports that move the
// sender's shard counts, packets to encode, then per group which frames are
// lost and the order the rest arrive in. The receiver must give back exactly
// the packets of the data shards that arrived, byte for byte and each once,
// and every packet of a group that lost at most its parity count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "cursor.h"
#include "fec.h"

namespace {

using tvx::fec::Bytes;
using tvx::plane_fuzz::Cursor;

void check(bool ok) {
  if (!ok) std::abort();
}

void decode_arbitrary_frames(const std::uint8_t* data, std::size_t size) {
  tvx::fec::Fec fec;
  std::uint64_t now = 0;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    now += static_cast<std::uint64_t>(data[pos]) * 50;
    const std::size_t len = data[pos + 1] | (data[pos + 2] << 8);
    pos += 3;
    const std::size_t take = len < size - pos ? len : size - pos;
    fec.tick(now);
    auto out = fec.decode(std::span<const std::uint8_t>(data + pos, take));
    if (out) {
      for (const auto& p : *out) check(p.size() <= tvx::fec::kMaxPacket);
    }
    (void)fec.take_loss_report();
    // Encoding keeps working whatever came in.
    check(fec.encode(std::span<const std::uint8_t>(data + pos, take > 64 ? 64 : take)).ok());
    pos += take;
    check(fec.open_decoder_groups() <= tvx::fec::kMaxOpenDecoderGroups + 1);
    check(fec.stored_bytes() <= tvx::fec::kMaxStoredBytes + tvx::fec::kMaxPayload);
  }
}

struct SentGroup {
  std::uint8_t data_count = 0;
  std::uint8_t parity_count = 0;
  std::vector<Bytes> frames;   // in index order
  std::vector<Bytes> packets;  // of the data shards, in index order
};

// The peer's loss report, as the receiver of our frames would send it.
Bytes loss_report(std::uint8_t loss) {
  tvx::fec::FecFrame f;
  f.type = tvx::fec::kTypeLossReport;
  f.payload = {loss};
  return tvx::fec::write_frame(f);
}

void round_trip(const std::uint8_t* data, std::size_t size) {
  Cursor in(data, size);
  tvx::fec::Fec sender, receiver;
  // One clock for the whole run: no group ages out, no loss window closes.
  sender.tick(0);
  receiver.tick(0);

  std::map<std::uint16_t, SentGroup> groups;
  std::vector<std::uint16_t> order;  // group ids as first sent
  std::uint32_t next_seq = 0;
  const std::size_t packets = 1 + in.u8() % 48;
  for (std::size_t i = 0; i < packets; ++i) {
    const std::uint8_t op = in.u8();
    // A report changes the counts of the groups that open after it.
    if ((op & 0xc0) == 0xc0) check(sender.decode(loss_report(in.u8() % 101)).ok());
    const std::size_t len = in.u16() % 1501;
    Bytes packet(len);
    auto given = in.take(len);
    for (std::size_t k = 0; k < len; ++k) packet[k] = k < given.size() ? given[k] : static_cast<std::uint8_t>(i + k);

    auto frames = sender.encode(packet);
    check(frames.ok() && !frames->empty());
    for (std::size_t k = 0; k < frames->size(); ++k) {
      auto f = tvx::fec::read_frame((*frames)[k]);
      check(f.ok());
      // Sequence numbers run on without gaps across data and parity frames.
      check(f->seq == next_seq++);
      check(f->type == (k == 0 ? tvx::fec::kTypeData : tvx::fec::kTypeParity));
      auto [it, fresh] = groups.try_emplace(f->group);
      SentGroup& g = it->second;
      if (fresh) {
        order.push_back(f->group);
        g.data_count = f->data_count;
        g.parity_count = f->parity_count;
      }
      check(f->data_count == g.data_count && f->parity_count == g.parity_count);
      check(f->index == g.frames.size());
      g.frames.push_back((*frames)[k]);
      if (k == 0) g.packets.push_back(packet);
    }
    // Parity follows the group's last packet, and only that one.
    const SentGroup& g = groups.at(order.back());
    const bool closes = g.packets.size() == g.data_count;
    check(frames->size() == 1 + (closes ? g.parity_count : 0));
  }

  for (std::uint16_t id : order) {
    const SentGroup& g = groups.at(id);
    // Which frames are lost, then the order the others arrive in.
    const std::uint16_t lost_mask = in.u16();
    std::vector<std::size_t> arrive;
    for (std::size_t k = 0; k < g.frames.size(); ++k) {
      if (!(lost_mask >> (k % 16) & 1)) arrive.push_back(k);
    }
    for (std::size_t k = arrive.size(); k > 1; --k) std::swap(arrive[k - 1], arrive[in.u8() % k]);
    const std::size_t lost = g.frames.size() - arrive.size();

    std::vector<Bytes> delivered;
    for (std::size_t k : arrive) {
      auto out = receiver.decode(g.frames[k]);
      check(out.ok());
      // A data shard's own packet comes first, at once.
      if (k < g.data_count && !out->empty()) check(out->front() == g.packets[k]);
      for (auto& p : *out) delivered.push_back(std::move(p));
    }
    // A second copy of a frame gives nothing.
    if (!arrive.empty()) {
      auto again = receiver.decode(g.frames[arrive.front()]);
      check(again.ok() && again->empty());
    }

    std::vector<Bytes> want;
    const bool complete = g.packets.size() == g.data_count;
    if (complete && lost <= g.parity_count) {
      want = g.packets;
    } else {
      for (std::size_t k : arrive) {
        if (k < g.data_count) want.push_back(g.packets[k]);
      }
    }
    std::sort(want.begin(), want.end());
    std::sort(delivered.begin(), delivered.end());
    check(delivered == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decode_arbitrary_frames(data, size);
  round_trip(data, size);
  return 0;
}
