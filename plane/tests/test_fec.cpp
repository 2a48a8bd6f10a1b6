/*
 * Checks forward error correction by building frames by hand or with one Fec and feeding them to
 * another. An encoder sends each packet at once as a data shard and adds Reed-Solomon parity when
 * its group fills; a decoder delivers data on arrival and rebuilds what was lost once enough
 * shards of the group are in. Gaps in the sequence numbers become loss reports, which travel back
 * and choose the shard counts for the peer's next group. The tests set the time through tick(), so
 * expiry and loss windows follow the values passed there.
 */
#include "fec.h"

#include "reed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using tvx::fec::Bytes;
using tvx::fec::Fec;
using tvx::fec::FecFrame;
using tvx::fec::ShardCounts;

Bytes packet_of(std::size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes p(len);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  return p;
}

tvx::fec::FrameView view(const Bytes& frame) {
  auto f = tvx::fec::read_frame(frame);
  EXPECT_TRUE(f.ok());
  return *f;
}

// The arguments follow the header order: d is the data shard count and p the parity count. Nothing
// is checked here, so tests can also build frames that the decoder has to refuse.
Bytes frame(std::uint32_t seq, std::uint16_t group, std::uint16_t index, std::uint8_t d, std::uint8_t p,
            std::uint16_t type, Bytes payload) {
  return tvx::fec::write_frame({seq, group, index, d, p, type, std::move(payload)});
}

// A data shard is the packet behind its own two-byte little-endian length. A 1400-byte packet
// starts with 0x78 0x05 and makes a 1402-byte payload. The length lets a rebuilt shard be cut back
// from the padded width.
Bytes data_payload(const Bytes& packet) {
  Bytes out{static_cast<std::uint8_t>(packet.size()), static_cast<std::uint8_t>(packet.size() >> 8)};
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Encodes packets and returns every frame produced, in order.
std::vector<Bytes> encode_all(Fec& fec, const std::vector<Bytes>& packets) {
  std::vector<Bytes> frames;
  for (const auto& p : packets) {
    auto r = fec.encode(p);
    EXPECT_TRUE(r.ok());
    frames.insert(frames.end(), r->begin(), r->end());
  }
  return frames;
}

// Hands the decoder one loss report from the peer.
void feed_report(Fec& fec, std::uint8_t loss, std::uint32_t seq = 0) {
  // Callers leave seq at 0, so repeated reports carry the same number and each still has to take
  // effect. A report yields no packets.
  auto r = fec.decode(frame(seq, 0, 0, 0, 0, tvx::fec::kTypeLossReport, {loss}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// Seven sizes fill exactly one group with the initial 7 + 3 counts. They include an empty packet,
// and the longest, 1400, sets the parity width.
const std::vector<std::size_t> kSizes = {1, 100, 1400, 0, 50, 7, 900};

std::vector<Bytes> group_packets() {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < kSizes.size(); ++i) packets.push_back(packet_of(kSizes[i], 10 + static_cast<unsigned>(i)));
  return packets;
}

TEST(FecFrame, LayoutIsLittleEndian) {
  // The header is 14 bytes: seq at 0, group at 4, index at 6, the two counts at 8 and 9, type at
  // 10 and payload length at 12. The differing byte values expose a swap.
  const Bytes got = frame(0x04030201, 0x0605, 0x0807, 7, 3, 0xF1, {0xAA, 0xBB, 0xCC});
  const Bytes want = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 7, 3, 0xF1, 0x00, 0x03, 0x00,
                      0xAA, 0xBB, 0xCC};
  EXPECT_EQ(got, want);
  auto f = tvx::fec::read_frame(got);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->seq, 0x04030201u);
  EXPECT_EQ(f->group, 0x0605);
  EXPECT_EQ(f->index, 0x0807);
  EXPECT_EQ(f->type, 0xF1);
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), (Bytes{0xAA, 0xBB, 0xCC}));

  // Extra bytes after the payload are ignored.
  Bytes longer = got;
  longer.push_back(0xEE);
  auto g = tvx::fec::read_frame(longer);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->payload.size(), 3u);

  // The length field keeps only the low 16 bits.
  const Bytes big = frame(0, 0, 0, 1, 0, 0xF1, Bytes(0x10002, 0));
  // 0x10002 is 65538, and 65538 - 65536 leaves 2, stored as 02 00.
  EXPECT_EQ(big[12], 0x02);
  EXPECT_EQ(big[13], 0x00);
}

TEST(FecEncode, InitialGroupAndSequenceNumbers) {
  Fec fec;
  const auto packets = group_packets();
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto r = fec.encode(packets[i]);
    ASSERT_TRUE(r.ok());
    // The first six packets give one frame each. The seventh closes the group and returns its own
    // frame plus three parity frames, ten in all.
    EXPECT_EQ(r->size(), i < 6 ? 1u : 4u) << "packet " << i + 1;
    frames.insert(frames.end(), r->begin(), r->end());
  }
  ASSERT_EQ(frames.size(), 10u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto f = view(frames[i]);
    EXPECT_EQ(f.seq, i);
    EXPECT_EQ(f.group, 0);
    EXPECT_EQ(f.index, i);
    EXPECT_EQ(f.data_count, 7);
    EXPECT_EQ(f.parity_count, 3);
    EXPECT_EQ(f.type, i < 7 ? 0xF1 : 0xF2);
    if (i < 7) {
      EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), data_payload(packets[i]));
    } else {
      EXPECT_EQ(f.payload.size(), 1402u) << "parity is as wide as the longest shard";
    }
  }
  // The next group takes the next id and starts at index 0; numbering runs on.
  auto r = fec.encode(packets[0]);
  ASSERT_TRUE(r.ok());
  const auto f = view(r->at(0));
  EXPECT_EQ(f.seq, 10u);
  EXPECT_EQ(f.group, 1);
  EXPECT_EQ(f.index, 0);
}

TEST(FecEncode, NoLossMeansTenDataShardsWithoutParity) {
  Fec fec;
  // The smoothed loss falls by at most five points per report, so it takes this staircase to reach
  // 0; one report of 0 would not do.
  for (std::uint8_t r : {25, 20, 15, 10, 5, 0}) feed_report(fec, r);
  EXPECT_EQ(fec.smoothed_loss(), 0);
  EXPECT_EQ(fec.setting(), (ShardCounts{10, 0}));
  // The open (empty) group still has the initial counts; it closes after 7.
  auto first = encode_all(fec, std::vector<Bytes>(7, packet_of(20, 1)));
  EXPECT_EQ(first.size(), 10u);
  auto second = encode_all(fec, std::vector<Bytes>(10, packet_of(20, 2)));
  ASSERT_EQ(second.size(), 10u);
  for (std::size_t i = 0; i < second.size(); ++i) {
    const auto f = view(second[i]);
    EXPECT_EQ(f.type, 0xF1);
    EXPECT_EQ(f.data_count, 10);
    EXPECT_EQ(f.parity_count, 0);
    EXPECT_EQ(f.group, 1);
    EXPECT_EQ(f.index, i);
  }
  EXPECT_EQ(fec.group_id(), 2);
}

TEST(FecEncode, RefusesPacketsTheLengthFieldCannotCarry) {
  Fec fec;
  // The largest packet is 65533 bytes: with its two length bytes the payload is 65535, the most
  // the 16-bit field can hold. 65533 is 0xFFFD, hence FD FF below.
  auto ok = fec.encode(Bytes(tvx::fec::kMaxPacket, 0x5A));
  ASSERT_TRUE(ok.ok());
  const auto f = view(ok->at(0));
  EXPECT_EQ(f.payload.size(), 65535u);
  EXPECT_EQ(f.payload[0], 0xFD);
  EXPECT_EQ(f.payload[1], 0xFF);

  // A refused packet must use up neither a sequence number nor a shard slot. A skipped number
  // would look like a lost frame to the peer.
  const auto seq = fec.next_seq();
  const auto shards = fec.open_group_shards();
  auto refused = fec.encode(Bytes(tvx::fec::kMaxPacket + 1, 0));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(fec.next_seq(), seq);
  EXPECT_EQ(fec.open_group_shards(), shards);
}

// A 7 + 3 group crosses with some frames lost: what arrives is delivered at
// once, and the rest is rebuilt as soon as seven frames are in.
TEST(FecDecode, LossPatternsOfOneGroup) {
  Fec enc;
  const auto packets = group_packets();
  const auto frames = encode_all(enc, packets);
  ASSERT_EQ(frames.size(), 10u);

  int patterns = 0;
  // Bit i of the mask means frame i is lost. Up to three losses can be repaired; patterns with
  // four are kept to show that six frames deliver just their own packets.
  for (unsigned lost = 0; lost < (1u << 10); ++lost) {
    const int n_lost = __builtin_popcount(lost);
    if (n_lost > 4) continue;
    // A fresh decoder for each pattern, since group 0 would otherwise already be known from the
    // one before.
    Fec dec;
    std::vector<Bytes> delivered;
    std::vector<Bytes> want;
    std::vector<bool> got(7, false);
    int arrived = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (lost & (1u << i)) continue;
      ++arrived;
      auto r = dec.decode(frames[i]);
      ASSERT_TRUE(r.ok()) << r.error();
      // Expected: the frame's own packet, then on the seventh frame the rebuilt ones.
      std::vector<Bytes> expect;
      if (i < 7) {
        expect.push_back(packets[i]);
        got[i] = true;
      }
      // For mask 0b101, frames 0 and 2 are lost and the seventh arrival is frame 8, so that call
      // must return packets 0 and 2 in index order. With no loss the seventh is frame 6 and
      // nothing is left to rebuild.
      if (arrived == 7 && n_lost <= 3) {
        for (unsigned j = 0; j < 7; ++j) {
          if (!got[j]) expect.push_back(packets[j]);
        }
      }
      EXPECT_EQ(*r, expect) << "lost mask " << lost << " frame " << i;
    }
    ++patterns;
    if (n_lost <= 3) {
      // Parity frames that arrive after completion must not reopen the group or leave shards
      // stored.
      EXPECT_EQ(dec.open_decoder_groups(), 0u) << lost;
      EXPECT_EQ(dec.stored_bytes(), 0u);
    }
  }
  EXPECT_EQ(patterns, 386);  // 1 + 10 + 45 + 120 + 210
}

TEST(FecDecode, DuplicatesDoneGroupsAndContradictions) {
  Fec enc;
  const auto frames = encode_all(enc, group_packets());
  Fec dec;
  ASSERT_EQ(dec.decode(frames[0])->size(), 1u);
  EXPECT_TRUE(dec.decode(frames[0])->empty()) << "duplicate";
  for (int i = 1; i < 7; ++i) ASSERT_TRUE(dec.decode(frames[static_cast<std::size_t>(i)]).ok());
  // All seven data frames are in, so spare parity is accepted without error and yields nothing.
  EXPECT_TRUE(dec.decode(frames[8])->empty()) << "group already done";

  // Same group id, other counts.
  const Bytes other = frame(11, 1, 0, 7, 3, 0xF1, data_payload({1, 2}));
  ASSERT_EQ(dec.decode(other)->size(), 1u);
  // Sequence numbers 11 to 13 are close together, so the differing counts are a contradiction and
  // not a later reuse of the group id.
  EXPECT_FALSE(dec.decode(frame(12, 1, 1, 6, 4, 0xF1, data_payload({3}))).ok());
  EXPECT_FALSE(dec.decode(frame(13, 1, 8, 7, 2, 0xF2, Bytes(4, 0))).ok());
}

TEST(FecDecode, MalformedFramesAreErrorsAndChangeNothing) {
  const Bytes good = frame(50, 0, 0, 7, 3, 0xF1, data_payload({9}));
  Bytes short_len = good;
  short_len[12] = 0x10;  // announces more than is there
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Several rows sit just past a limit: 13 bytes is one short of the header, 200 + 56 makes 256
  // shards, and index 10 is one past the end of a 7 + 3 group. A one-byte data shard cannot hold
  // its length prefix.
  const Case cases[] = {
      {"13 bytes", Bytes(good.begin(), good.begin() + 13)},
      {"length beyond the bytes", short_len},
      {"data index 7 with d 7", frame(50, 0, 7, 7, 3, 0xF1, data_payload({1}))},
      {"parity index 6 with d 7", frame(50, 0, 6, 7, 3, 0xF2, Bytes(3, 0))},
      {"type 0xF4", frame(50, 0, 0, 7, 3, 0xF4, data_payload({1}))},
      {"empty loss report", frame(50, 0, 0, 0, 0, 0xF3, {})},
      {"one-byte data shard", frame(50, 0, 0, 7, 3, 0xF1, {0})},
      {"no data shards", frame(50, 0, 0, 0, 3, 0xF2, Bytes(3, 0))},
      {"more than 255 shards", frame(50, 0, 0, 200, 56, 0xF1, data_payload({1}))},
      {"index past the group", frame(50, 0, 10, 7, 3, 0xF2, Bytes(3, 0))},
  };
  Fec dec;
  // The good frames use group 9 and the bad ones group 0, so a single decoder group afterwards
  // shows that no bad frame opened one.
  dec.tick(1000);
  ASSERT_TRUE(dec.decode(frame(0, 9, 0, 1, 0, 0xF1, data_payload({1}))).ok());
  ASSERT_TRUE(dec.decode(frame(1, 9, 0, 1, 0, 0xF1, data_payload({1}))).ok());
  for (const auto& c : cases) {
    EXPECT_FALSE(dec.decode(c.bytes).ok()) << c.name;
  }
  EXPECT_EQ(dec.decoder_groups(), 1u);
  // Had the bad frames (seq 50) been counted, this window would show loss.
  dec.tick(3000);
  ASSERT_TRUE(dec.decode(frame(2, 10, 0, 1, 0, 0xF1, data_payload({1}))).ok());
  auto report = dec.take_loss_report();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(view(*report).payload[0], 0);
}

// A present data shard whose length field lies is not read again through the
// zero padding when the group is rebuilt.
TEST(FecDecode, RebuildDeliversOnlyMissingShards) {
  const Bytes pkt0 = packet_of(30, 1), pkt2 = packet_of(400, 2);
  // 0x2C 0x01 is 0x012C, or 300.
  Bytes liar = {0x2C, 0x01, 1, 2, 3, 4};  // claims 300 bytes, carries 4
  std::vector<tvx::reed::Shard> shards = {data_payload(pkt0), liar, data_payload(pkt2)};
  const std::size_t width = shards[2].size();
  // Reed-Solomon needs shards of equal length, so all are padded to 402 bytes, the 400-byte packet
  // plus its prefix. At that width the claimed 300 bytes would fit, which is what makes the lie
  // dangerous during a rebuild.
  for (auto& s : shards) s.resize(width, 0);
  auto rs = tvx::reed::ReedSolomon::create(3, 1);
  ASSERT_TRUE(rs.ok());
  auto parity = rs->encode(shards);
  ASSERT_TRUE(parity.ok());

  Fec dec;
  // The false length means no packet is delivered, yet the shard still counts as one of the three
  // needed for the rebuild below.
  EXPECT_TRUE(dec.decode(frame(1, 0, 1, 3, 1, 0xF1, liar))->empty());
  EXPECT_EQ(*dec.decode(frame(2, 0, 2, 3, 1, 0xF1, data_payload(pkt2))), std::vector<Bytes>{pkt2});
  // The third shard triggers the rebuild. Only packet 0 may come out: the lying shard did arrive,
  // and reading it at full width would give four real bytes followed by zeros.
  EXPECT_EQ(*dec.decode(frame(3, 0, 3, 3, 1, 0xF2, parity->at(0))), std::vector<Bytes>{pkt0});
  EXPECT_EQ(dec.open_decoder_groups(), 0u);
}

TEST(FecLoss, ReportFromTheWindow) {
  Fec dec;
  std::uint32_t received = 0;
  dec.tick(1000);
  for (std::uint32_t seq = 100; seq < 120; ++seq) {
    // Skips 101, 105, 109, 113 and 117.
    if (seq % 4 == 1) continue;  // 5 of 20 lost
    // The fifteenth frame received is 119, the last. It is decoded after the clock moves and still
    // counts in the window: 5 lost of 20 is 25, while leaving it out would give 5 of 19, or 26.
    if (++received == 15) dec.tick(3000);
    // Each frame is a complete group of its own, so the loss figure comes from sequence numbers
    // alone.
    ASSERT_TRUE(dec.decode(frame(seq, static_cast<std::uint16_t>(seq), 0, 1, 0, 0xF1, data_payload({1}))).ok());
    if (received < 15) {
      EXPECT_FALSE(dec.take_loss_report().has_value());
    }
  }
  auto report = dec.take_loss_report();
  ASSERT_TRUE(report.has_value());
  const auto f = view(*report);
  EXPECT_EQ(f.type, 0xF3);
  // A report takes a number from this side's own sending sequence, not from the frames it
  // received, so next_seq() is 1 afterwards.
  EXPECT_EQ(f.seq, 0u) << "first frame this side sends";
  EXPECT_EQ(f.group, 0);
  EXPECT_EQ(f.index, 0);
  EXPECT_EQ(f.data_count, 0);
  EXPECT_EQ(f.parity_count, 0);
  ASSERT_EQ(f.payload.size(), 1u);
  EXPECT_EQ(f.payload[0], 25);
  EXPECT_EQ(dec.next_seq(), 1u);
  EXPECT_FALSE(dec.take_loss_report().has_value()) << "taking leaves none";

  // A window of two frames reports nothing but still restarts.
  dec.tick(4000);
  // Numbers 500 and 900 would look like nearly total loss, but two frames are too few to judge by.
  ASSERT_TRUE(dec.decode(frame(500, 1, 0, 1, 0, 0xF1, data_payload({1}))).ok());
  dec.tick(6000);
  ASSERT_TRUE(dec.decode(frame(900, 2, 0, 1, 0, 0xF1, data_payload({1}))).ok());
  EXPECT_FALSE(dec.take_loss_report().has_value());
}

TEST(FecLoss, CounterWrapInsideAWindowIsNoLoss) {
  Fec dec;
  // Sixteen frames run up to 0xFFFFFFFF and sixteen more from 0 to 15. The span has to be taken
  // modulo 2^32; a plain comparison of lowest and highest would see a huge gap.
  std::uint32_t seq = 0xFFFFFFF0u;
  for (int i = 0; i < 32; ++i, ++seq) {
    if (i == 31) dec.tick(3000);
    ASSERT_TRUE(dec.decode(frame(seq, static_cast<std::uint16_t>(i), 0, 1, 0, 0xF1, data_payload({1}))).ok());
  }
  auto report = dec.take_loss_report();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(view(*report).payload[0], 0);
}

TEST(FecLoss, ShardTableAndSmoothing) {
  struct Row {
    std::uint8_t loss;
    ShardCounts counts;
  };
  // The rows test both edges of each loss band. Data and parity add up to ten in every row, and
  // 255, beyond any percentage, still lands in the last band.
  const Row rows[] = {{0, {10, 0}}, {1, {9, 1}},  {5, {9, 1}},  {6, {8, 2}},  {15, {8, 2}},  {16, {7, 3}},
                      {25, {7, 3}}, {26, {6, 4}}, {35, {6, 4}}, {36, {5, 5}}, {100, {5, 5}}, {255, {5, 5}}};
  for (const auto& r : rows) EXPECT_EQ(tvx::fec::shard_counts_for_loss(r.loss), r.counts) << int(r.loss);

  struct Step {
    std::uint8_t report;
    std::uint8_t smoothed;
    ShardCounts setting;
  };
  // A rise is taken over at once, while a fall is limited to five points per report: after 40,
  // reports of 10 give 35, 30 and 25. Near the target it stops at the reported value, so 5 with a
  // report of 3 gives 3, not 0.
  const std::vector<std::vector<Step>> runs = {
      {{40, 40, {5, 5}}, {10, 35, {6, 4}}, {10, 30, {6, 4}}, {10, 25, {7, 3}}},
      {{3, 25, {7, 3}}, {3, 20, {7, 3}}, {3, 15, {8, 2}}, {3, 10, {8, 2}}, {3, 5, {9, 1}}, {3, 3, {9, 1}},
       {0, 0, {10, 0}}, {60, 60, {5, 5}}},
  };
  for (const auto& run : runs) {
    Fec fec;
    for (const auto& s : run) {
      feed_report(fec, s.report);
      EXPECT_EQ(fec.smoothed_loss(), s.smoothed) << "report " << int(s.report);
      EXPECT_EQ(fec.setting(), s.setting) << "report " << int(s.report);
    }
  }
}

TEST(FecLoss, NewSettingWaitsForTheNextGroup) {
  Fec fec;
  // Three shards are already out with counts 7 + 3 in their headers. Changing the counts inside
  // the group would make the decoder refuse the later frames as a contradiction, so the new
  // setting has to wait.
  encode_all(fec, std::vector<Bytes>(3, packet_of(10, 1)));
  feed_report(fec, 40);
  auto rest = encode_all(fec, std::vector<Bytes>(4, packet_of(10, 2)));
  ASSERT_EQ(rest.size(), 7u);  // 4 data + 3 parity with the old counts
  EXPECT_EQ(view(rest[0]).data_count, 7);
  auto next = fec.encode(packet_of(10, 3));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(view(next->at(0)).data_count, 5);
  EXPECT_EQ(view(next->at(0)).parity_count, 5);
}

TEST(FecHousekeeping, AbandonsIdleOpenGroup) {
  Fec fec;
  fec.tick(1000);
  encode_all(fec, std::vector<Bytes>(3, packet_of(10, 1)));
  fec.tick(4999);  // too soon after the start for a pass
  EXPECT_EQ(fec.open_group_shards(), 3u);
  // The last shard was added at 1000, so the group has been idle for 5100 ms. It is dropped and
  // the id moves on, while sequence numbers continue at 3 because three frames were really sent.
  fec.tick(6100);
  EXPECT_EQ(fec.open_group_shards(), 0u);
  EXPECT_EQ(fec.group_id(), 1);
  auto r = fec.encode(packet_of(10, 2));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u) << "no parity for the abandoned group";
  EXPECT_EQ(view(r->at(0)).group, 1);
  EXPECT_EQ(view(r->at(0)).index, 0);
  EXPECT_EQ(view(r->at(0)).seq, 3u);
}

TEST(FecHousekeeping, ExpiresDecoderGroups) {
  Fec dec;
  dec.tick(5000);
  // Group 4 gets both data shards and is done; group 5 stays open with one. Both kinds of record
  // have to expire, since a done group is remembered too, to recognise late frames.
  ASSERT_EQ(dec.decode(frame(0, 4, 0, 2, 1, 0xF1, data_payload({1})))->size(), 1u);
  ASSERT_EQ(dec.decode(frame(1, 4, 1, 2, 1, 0xF1, data_payload({2})))->size(), 1u);
  ASSERT_EQ(dec.decode(frame(2, 5, 0, 2, 1, 0xF1, data_payload({3})))->size(), 1u);
  dec.tick(10000);  // last update + 5000 is not before now
  EXPECT_EQ(dec.decoder_groups(), 2u);
  dec.tick(10001);  // too soon after the pass at 10000
  EXPECT_EQ(dec.decoder_groups(), 2u);
  // This is 5000 ms after the last pass, and the groups, last touched at 5000, are now well past
  // their limit.
  dec.tick(15000);
  EXPECT_EQ(dec.decoder_groups(), 0u);
  EXPECT_EQ(dec.stored_bytes(), 0u);
  EXPECT_EQ(dec.open_decoder_groups(), 0u);
  // Once the record is gone, a late shard of group 4 is a new group again.
  EXPECT_EQ(dec.decode(frame(1, 4, 1, 2, 1, 0xF1, data_payload({2})))->size(), 1u);
}

// At high packet rates a group id comes round before its old record expires.
TEST(FecDecode, ReusedGroupIdStartsANewGroup) {
  Fec dec;
  ASSERT_EQ(dec.decode(frame(100, 5, 0, 1, 0, 0xF1, data_payload({1})))->size(), 1u);  // done
  ASSERT_EQ(dec.decode(frame(200, 6, 0, 2, 1, 0xF1, data_payload({2})))->size(), 1u);  // open

  // Groups hold ten frames and ids have 16 bits, so an id returns after 10 * 65536 frames. That
  // distance in sequence numbers marks the new use.
  const std::uint32_t later = 100 + 10 * 65536;
  EXPECT_EQ(dec.decode(frame(later, 5, 0, 1, 0, 0xF1, data_payload({3})))->size(), 1u);
  // Other counts than the stale open group: a new group, not a contradiction.
  auto r = dec.decode(frame(later + 1, 6, 0, 5, 5, 0xF1, data_payload({4})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 1u);
  // A frame from the old use of the id is stale.
  EXPECT_TRUE(dec.decode(frame(201, 6, 1, 2, 1, 0xF1, data_payload({5})))->empty());
  // Late frames of the current use still count as duplicates.
  EXPECT_TRUE(dec.decode(frame(later, 5, 0, 1, 0, 0xF1, data_payload({3})))->empty());
}

TEST(FecDecode, WrapAroundEndToEnd) {
  // Neither side is ticked, so no record expires by time and reused ids must be told apart by
  // sequence number.
  Fec enc, dec;
  // Brings the encoder to 10 + 0, so after the first group each packet is one frame and nothing
  // depends on parity.
  for (std::uint8_t r : {25, 20, 15, 10, 5, 0}) feed_report(enc, r);
  std::size_t sent = 0, delivered = 0;
  const Bytes pkt = {1, 2, 3};
  // Far more than 65536 groups inside one expiry period.
  for (int i = 0; i < 10 * 65536 + 500; ++i) {
    auto frames = enc.encode(pkt);
    ASSERT_TRUE(frames.ok());
    ++sent;
    for (const auto& f : *frames) {
      auto got = dec.decode(f);
      ASSERT_TRUE(got.ok());
      delivered += got->size();
    }
  }
  EXPECT_EQ(delivered, sent);
}

TEST(FecDecode, MemoryIsBounded) {
  Fec dec;
  // Groups that can never complete: one data shard of two, no parity.
  std::uint32_t seq = 0;
  // 3000 groups with one of two shards each. Old groups have to be given up to stay under the
  // limit, but every packet is still delivered on arrival.
  for (std::uint16_t g = 100; g < 3100; ++g) {
    ASSERT_EQ(dec.decode(frame(seq++, g, 0, 2, 0, 0xF1, data_payload(Bytes(100, 1))))->size(), 1u);
  }
  EXPECT_LE(dec.open_decoder_groups(), tvx::fec::kMaxOpenDecoderGroups);
  // Large shards: the byte limit holds too.
  for (std::uint16_t g = 3100; g < 4100; ++g) {
    // 1000 shards of 60002 bytes offer about 60 MB.
    ASSERT_EQ(dec.decode(frame(seq++, g, 0, 3, 1, 0xF1, data_payload(Bytes(60000, 2))))->size(), 1u);
  }
  EXPECT_LE(dec.stored_bytes(), tvx::fec::kMaxStoredBytes);
  // A new group still rebuilds.
  Fec enc;
  // This encoder starts at sequence 0 and group 0, far behind the numbers the decoder has just
  // seen. Group 0 is new to it, so the frames must not be taken for stale ones.
  const auto frames = encode_all(enc, group_packets());
  std::vector<Bytes> delivered;
  // Frame 0 is left out and parity frame 9 replaces it: six packets arrive directly and the
  // seventh shard rebuilds the first.
  for (std::size_t i : {1u, 2u, 3u, 4u, 5u, 6u, 9u}) {
    auto r = dec.decode(frames[i]);
    ASSERT_TRUE(r.ok());
    delivered.insert(delivered.end(), r->begin(), r->end());
  }
  EXPECT_EQ(delivered.size(), 7u);
}

// Two sides over a seeded link that loses 20% each way, with the loss
// reports flowing back as the plane sends them.
TEST(FecLink, TwentyPercentLossBothWays) {
  std::mt19937 rng(20261219);
  std::bernoulli_distribution lose(0.2);
  Fec a, b;
  // One direction of the link, with the packets handed to the encoder and those the far decoder
  // delivered.
  struct Dir {
    Fec* from;
    Fec* to;
    std::vector<Bytes> sent;
    std::vector<Bytes> got;
  };
  Dir ab{&a, &b, {}, {}}, ba{&b, &a, {}, {}};
  std::uint64_t now = 0;
  for (int i = 0; i < 10000; ++i) {
    now += 1;
    for (Dir* d : {&ab, &ba}) {
      // The reverse direction, whose receiving end is the side now sending; loss reports go there.
      Dir& back = d == &ab ? ba : ab;
      // The seed is odd for one direction and even for the other and grows with i, so packets get
      // different contents and a double delivery can be told from two equal packets.
      Bytes pkt = packet_of(20 + static_cast<std::size_t>(i % 1300), static_cast<unsigned>(i * 2 + (d == &ab)));
      d->from->tick(now);
      d->to->tick(now);
      auto frames = d->from->encode(pkt);
      ASSERT_TRUE(frames.ok());
      d->sent.push_back(pkt);
      for (const auto& f : *frames) {
        if (lose(rng)) continue;
        auto r = d->to->decode(f);
        ASSERT_TRUE(r.ok());
        d->got.insert(d->got.end(), r->begin(), r->end());
        // Checked after each decoded frame. A report can be lost as well; it is not sent again,
        // and the sender keeps its setting until the next one arrives.
        if (auto rep = d->to->take_loss_report(); rep && !lose(rng)) {
          ASSERT_TRUE(back.to->decode(*rep).ok());
        }
      }
    }
  }
  for (Dir* d : {&ab, &ba}) {
    // Every delivered packet is one that was sent, once, byte for byte.
    std::vector<Bytes> sent = d->sent, got = d->got;
    // Rebuilt packets come out later than their neighbours, so order is not compared.
    // std::includes and adjacent_find both rely on the sorting.
    std::sort(sent.begin(), sent.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(std::includes(sent.begin(), sent.end(), got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "duplicate delivery";
    const double fraction = static_cast<double>(d->got.size()) / static_cast<double>(d->sent.size());
    // Without rebuilding, about 80% would arrive, so 0.93 can only be reached if parity does its
    // work.
    EXPECT_GT(fraction, 0.93) << "delivered " << d->got.size() << " of " << d->sent.size();
  }
  // Both sides measured about 20% and moved to the matching row.
  for (Fec* f : {&a, &b}) {
    // Random loss swings around 20 and falls are smoothed, so the range is wide: 16 to 25 selects
    // 7 + 3, and 26 to 30 selects 6 + 4.
    EXPECT_GE(f->smoothed_loss(), 16);
    EXPECT_LE(f->smoothed_loss(), 30);
    EXPECT_TRUE(f->setting() == (ShardCounts{7, 3}) || f->setting() == (ShardCounts{6, 4}));
  }
}

}  // namespace
