// The stand-in's FEC and KCP engines on their own, on a virtual clock.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fec.h"
#include "kcp.h"

namespace tvx::access {
namespace {

// Runs the Fec and Kcp engines by passing their frames and segments from one object to another by
// hand, with each time given as a number, so no test sleeps or opens a socket. The FEC tests go
// from group layout through recovery, refused frames and loss reports to the choice of shard
// counts; the KCP tests go from fragmenting through the receive window to timers. Each half has a
// run over a path with 20% drops from a fixed seed. Payloads come from a byte pattern set by size
// and tag, so damaged or mixed-up data shows in a comparison.
Bytes packet(size_t n, uint8_t tag) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(tag + i * 13);
  return p;
}

TEST(Fec, GroupOfSevenGetsThreeParityFramesWithoutSequenceGaps) {
  Fec f;
  std::vector<FecFrame> frames;
  for (int i = 0; i < 7; ++i) {
    auto out = f.encode(view(packet(50 + i, uint8_t(i))));
    // Data frames leave at once, one per packet. The seventh packet closes the group, so its call
    // returns its own frame and the three parity frames, 4 in all and 10 for the group.
    EXPECT_EQ(out.size(), i < 6 ? 1u : 4u);
    for (auto& b : out) frames.push_back(*read_fec_frame(view(b)));
  }
  ASSERT_EQ(frames.size(), 10u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].seq, i);
    EXPECT_EQ(frames[i].index, i);
    EXPECT_EQ(frames[i].group, 0);
    EXPECT_EQ(frames[i].type, i < 7 ? kFecData : kFecParity);
    EXPECT_EQ(frames[i].d, 7);
    EXPECT_EQ(frames[i].p, 3);
  }
  EXPECT_EQ(read_fec_frame(view(f.encode(view(packet(5, 0)))[0]))->group, 1);
}

TEST(Fec, ThreeLostFramesAreRebuiltFourAreNot) {
  for (int lost : {3, 4}) {
    SCOPED_TRACE(lost);
    Fec tx, rx;
    std::vector<Bytes> frames, sent;
    for (int i = 0; i < 7; ++i) {
      // Sizes run from 30 to 96 bytes, so a rebuilt packet must get back its own length as well as
      // its bytes.
      sent.push_back(packet(30 + 11 * i, uint8_t(i)));
      for (auto& b : tx.encode(view(sent.back()))) frames.push_back(b);
    }
    std::set<Bytes> got;
    for (int i = 0; i < 10; ++i) {
      // Indexes 1, 4 and 5 are data and 8 is parity. Losing three leaves 7 of 10 frames, enough
      // for all 7 packets; losing 8 too leaves 6, and only the 4 data frames that arrived count.
      if (i == 1 || i == 4 || i == 5 || (lost == 4 && i == 8)) continue;
      auto out = rx.decode(view(frames[i]));
      ASSERT_TRUE(out);
      for (auto& p : *out) EXPECT_TRUE(got.insert(p).second) << "delivered twice";
    }
    EXPECT_EQ(got.size(), lost == 3 ? 7u : 4u);
    for (const auto& p : got) EXPECT_NE(std::find(sent.begin(), sent.end(), p), sent.end());
  }
}

TEST(Fec, MalformedAndContradictingFrames) {
  auto frame = [](uint16_t index, uint8_t d, uint8_t p, uint16_t type, size_t n = 4) {
    FecFrame f{1, 9, index, d, p, type, Bytes(n, 0)};
    return write_fec_frame(f);
  };
  Bytes thirteen(13, 0);
  Bytes truncated = frame(0, 7, 3, kFecData);
  truncated.pop_back();
  // In order: 13 bytes, a frame missing its last byte, a data index not below d, a parity index
  // below d, type 0xF4, no data shards, a one-byte data payload, and a loss report with no
  // payload.
  const Bytes bad[] = {thirteen, truncated, frame(7, 7, 3, kFecData), frame(6, 7, 3, kFecParity),
                       frame(0, 7, 3, 0xF4), frame(0, 0, 3, kFecData), frame(0, 7, 3, kFecData, 1),
                       frame(0, 0, 0, kFecLoss, 0)};
  Fec f;
  for (const auto& b : bad) EXPECT_FALSE(f.decode(view(b))) << to_hex(view(b));
  ASSERT_TRUE(f.decode(view(frame(0, 7, 3, kFecData))));
  // A duplicate is accepted but yields no packets, unlike a refused frame, which gives no value at
  // all.
  EXPECT_TRUE(f.decode(view(frame(0, 7, 3, kFecData)))->empty()) << "duplicate";
  EXPECT_FALSE(f.decode(view(frame(1, 6, 3, kFecData)))) << "counts differ from the group's";
}

TEST(Fec, LossWindowReportsTheMeasuredLoss) {
  Fec f;
  f.tick(1);
  // Frames 100 to 119, of which 15 arrive; the last of them 3 s after the start.
  for (uint32_t s = 100; s < 119; ++s) {
    // Skips 101, 105, 109, 113 and 117, so with frame 119 below 15 of 20 arrive and the loss is
    // 25%. One data shard and no parity per group keeps recovery out of the count.
    if (s % 4 == 1) continue;
    FecFrame fr{s, uint16_t(s), 0, 1, 0, kFecData, Bytes{1, 0, 7}};
    ASSERT_TRUE(f.decode(view(write_fec_frame(fr))));
  }
  EXPECT_FALSE(f.take_loss_report());
  f.tick(3001);
  FecFrame late{119, 119, 0, 1, 0, kFecData, Bytes{1, 0, 7}};
  ASSERT_TRUE(f.decode(view(write_fec_frame(late))));
  auto report = f.take_loss_report();
  ASSERT_TRUE(report);
  auto r = read_fec_frame(view(*report));
  EXPECT_EQ(r->type, kFecLoss);
  EXPECT_EQ(r->payload, Bytes{25});
  // Taking a report clears it, so one window is reported once.
  EXPECT_FALSE(f.take_loss_report());
}

TEST(Fec, PeerReportsDriveTheShardTable) {
  auto report = [](Fec& f, uint8_t loss) {
    FecFrame r{0, 0, 0, 0, 0, kFecLoss, Bytes{loss}};
    ASSERT_TRUE(f.decode(view(write_fec_frame(r))));
  };
  Fec f;
  // A rise to 40 is taken at once, while the reports of 10 lower the smoothed value by only 5
  // each. 35 and 30 share the setting 6 + 4, and 25 moves it to 7 + 3.
  const std::pair<uint8_t, std::pair<uint8_t, uint8_t>> steps[] = {
      {40, {5, 5}}, {10, {6, 4}}, {10, {6, 4}}, {10, {7, 3}}};
  const uint8_t smoothed[] = {40, 35, 30, 25};
  for (size_t i = 0; i < 4; ++i) {
    report(f, steps[i].first);
    EXPECT_EQ(f.smoothed(), smoothed[i]);
    EXPECT_EQ(f.setting(), steps[i].second);
  }
  // Reports of 0 step the smoothed loss down by 5 until it is below 6, then it follows at once.
  Fec g;
  for (int i = 0; i < 5; ++i) report(g, 0);
  EXPECT_EQ(g.smoothed(), 5);
  report(g, 0);
  EXPECT_EQ(g.smoothed(), 0);
  EXPECT_EQ(g.setting(), (std::pair<uint8_t, uint8_t>{10, 0}));
  // The new setting starts with the next group; a 10 + 0 group has no parity.
  size_t frames = 0;
  for (int i = 0; i < 17; ++i) frames += g.encode(view(packet(10, 1))).size();
  EXPECT_EQ(frames, 17u + 3u);  // the first group was still 7 + 3
}

TEST(Fec, StaleOpenGroupIsAbandoned) {
  Fec f;
  f.tick(10000);
  for (int i = 0; i < 3; ++i) f.encode(view(packet(10, 1)));
  // The open group holds 3 of its 7 packets and is 5101 ms old, so the next packet starts group 1
  // at index 0.
  f.tick(15101);
  auto next = read_fec_frame(view(f.encode(view(packet(10, 1)))[0]));
  EXPECT_EQ(next->group, 1);
  EXPECT_EQ(next->index, 0);
}

TEST(Fec, LossyPathBothWaysDeliversMostPacketsIntact) {
  std::mt19937 rng(20);
  std::bernoulli_distribution drop(0.2);
  Fec a, b;
  std::vector<Bytes> sent;
  std::set<Bytes> got;
  size_t delivered = 0;
  for (int i = 0; i < 700; ++i) {
    uint64_t now = uint64_t(i) * 20;
    a.tick(now);
    b.tick(now);
    sent.push_back(packet(40 + size_t(i % 200), uint8_t(i)));
    // The packet's number goes into its first two bytes, so no two packets are equal and a failed
    // insert into got means a second delivery.
    sent.back()[0] = uint8_t(i >> 8);
    sent.back()[1] = uint8_t(i);
    for (auto& fr : a.encode(view(sent.back()))) {
      if (drop(rng)) continue;
      auto out = b.decode(view(fr));
      ASSERT_TRUE(out);
      for (auto& p : *out) {
        EXPECT_TRUE(got.insert(p).second);
        ++delivered;
      }
      // Reports cross the same lossy path; a lost one only delays the sender's change of setting.
      if (auto rep = b.take_loss_report())
        if (!drop(rng)) a.decode(view(*rep));
    }
  }
  for (const auto& p : got) EXPECT_TRUE(std::find(sent.begin(), sent.end(), p) != sent.end());
  EXPECT_GT(delivered, sent.size() * 9 / 10);
  EXPECT_GE(a.smoothed(), 15);  // 20% loss reported back moves the sender to more parity
  EXPECT_LE(a.setting().first, 8);
}

TEST(Kcp, FragmentsCountDownToZero) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint8_t, size_t>> segs;  // frg, length
  };
  // A segment carries at most 1420 bytes, and frg is the number of fragments still to follow: 1421
  // bytes become frg 1 with 1420 bytes and frg 0 with 1.
  const Case cases[] = {{1420, {{0, 1420}}}, {1421, {{1, 1420}, {0, 1}}}, {1, {{0, 1}}}};
  for (const auto& c : cases) {
    Kcp k;
    auto out = k.send(view(Bytes(c.size, 1)), 0);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), c.segs.size());
    for (size_t i = 0; i < c.segs.size(); ++i) {
      auto s = decode_segments(view((*out)[i]))->at(0);
      EXPECT_EQ(s.conv, 1u);
      EXPECT_EQ(s.cmd, kKcpPush);
      EXPECT_EQ(s.sn, i);
      EXPECT_EQ(s.frg, c.segs[i].first);
      EXPECT_EQ(s.data.size(), c.segs[i].second);
    }
  }
  Kcp k;
  auto all = k.send(view(Bytes(255 * 1420, 1)), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 255u);
  // One byte more would need a 256th fragment, and the whole packet is refused.
  EXPECT_FALSE(k.send(view(Bytes(255 * 1420 + 1, 1)), 0));
  EXPECT_TRUE(k.send({}, 0)->empty());
}

TEST(Kcp, DecodeErrors) {
  Segment s{1, kKcpPush, 0, 100, 0, 0, Bytes(10, 3)};
  Bytes good = encode_segment(s);
  Bytes short_data(good.begin(), good.end() - 1);
  Segment bad_cmd = s;
  bad_cmd.cmd = 6;
  Segment other_conv = s;
  other_conv.conv = 2;
  Kcp k;
  EXPECT_FALSE(k.input(View(good).first(17), 0));
  EXPECT_FALSE(k.input(view(short_data), 0));
  EXPECT_FALSE(k.input(view(encode_segment(bad_cmd)), 0));
  EXPECT_FALSE(k.input(view(encode_segment(other_conv)), 0));
  EXPECT_TRUE(k.input({}, 0)->empty());
}

TEST(Kcp, ReceiveWindowAndReassembly) {
  Kcp k;
  auto push = [](uint32_t sn, uint8_t frg, uint8_t tag) {
    return encode_segment(Segment{1, kKcpPush, frg, 512, sn, 0, Bytes(3, tag)});
  };
  // With nothing received yet, sn 1536 is still acknowledged, while 1537 lies outside the window
  // and gets a tell instead.
  auto reply = k.input(view(push(1537, 0, 9)), 0).value();
  EXPECT_EQ(decode_segments(view(reply[0]))->at(0).cmd, kKcpTell);
  reply = k.input(view(push(1536, 0, 9)), 0).value();
  EXPECT_EQ(decode_segments(view(reply[0]))->at(0).cmd, kKcpAck);

  // Three fragments arriving as sn 2, 0, 1: three acks, one packet after the last.
  Kcp r;
  for (uint32_t sn : {2u, 0u, 1u}) {
    // frg is 2 - sn, so sn 2 ends the packet. Delivery waits for sn 1, which fills the gap, and
    // the bytes come out in sn order.
    auto acks = r.input(view(push(sn, uint8_t(2 - sn), uint8_t(sn))), 0).value();
    ASSERT_EQ(acks.size(), 1u);
    auto a = decode_segments(view(acks[0]))->at(0);
    EXPECT_EQ(a.cmd, kKcpAck);
    EXPECT_EQ(a.sn, sn);
    auto d = r.take_delivered();
    if (sn != 1) EXPECT_TRUE(d.empty());
    else EXPECT_EQ(d, (std::vector<Bytes>{{0, 0, 0, 1, 1, 1, 2, 2, 2}}));
  }
  // A repeat below rcv_nxt is acknowledged again and not delivered again.
  EXPECT_EQ(r.input(view(push(0, 2, 0)), 0)->size(), 1u);
  EXPECT_TRUE(r.take_delivered().empty());
}

TEST(Kcp, RetransmissionTimerAndRto) {
  Kcp k;
  k.send(view(Bytes(10, 1)), 1000);
  EXPECT_TRUE(k.flush(1299).empty());
  EXPECT_EQ(k.flush(1300).size(), 1u);

  struct Case {
    uint64_t rtt;
    uint32_t rto;
  };
  // Sending at 0 and acknowledging at rtt makes the sample equal to rtt. 300 is also the starting
  // timeout, so the other two cases show that the sample counts: 1 gives 50 and 3000 gives 2000.
  for (const auto& c : {Case{100, 300}, Case{1, 50}, Case{3000, 2000}}) {
    Kcp s;
    s.send(view(Bytes(10, 1)), 0);
    Bytes ack = encode_segment(Segment{1, kKcpAck, 0, 512, 0, 0, {}});
    s.input(view(ack), c.rtt);
    EXPECT_EQ(s.rto(), c.rto) << c.rtt;
  }
}

TEST(Kcp, DeadAfterTwentyTransmissions) {
  Kcp k;
  k.send(view(Bytes(10, 1)), 0);
  uint64_t t = 0;
  // Counts the first transmission, so 20 sends are 19 retransmissions.
  int sends = 1;
  while (!k.dead() && sends < 100) {
    t += 100000;
    sends += static_cast<int>(k.flush(t).size());
  }
  EXPECT_EQ(sends, 20);
  EXPECT_TRUE(k.flush(t + 100000).empty());
  EXPECT_TRUE(k.send(view(Bytes(10, 1)), t)->empty());
}

TEST(Kcp, LossyPathBothWaysDeliversEverythingInOrder) {
  std::mt19937 rng(7);
  std::bernoulli_distribution drop(0.2);
  Kcp a, b;
  std::vector<Bytes> sent, got;
  std::vector<Bytes> to_b, to_a;
  auto carry = [&](std::vector<Bytes>& q, std::vector<Bytes>& back, Kcp& dst, uint64_t now) {
    for (auto& seg : q) {
      if (drop(rng)) continue;
      auto r = dst.input(view(seg), now);
      ASSERT_TRUE(r);
      for (auto& x : *r) back.push_back(x);
    }
    q.clear();
  };
  for (uint64_t now = 0; now < 60000; now += 10) {
    if (now < 20000 && now % 50 == 0) {
      sent.push_back(packet(200 + (now / 50) % 3000, uint8_t(now)));
      auto segs = a.send(view(sent.back()), now);
      ASSERT_TRUE(segs);
      for (auto& s : *segs) to_b.push_back(s);
    }
    for (auto& s : a.flush(now)) to_b.push_back(s);
    carry(to_b, to_a, b, now);
    // Acks queued by the line above reach a in the same step, so drops are the only disturbance.
    carry(to_a, to_b, a, now);
    for (auto& p : b.take_delivered()) got.push_back(p);
    // Before 20000 got can catch up with sent while packets are still being added, so equal sizes
    // end the run only after that.
    if (got.size() == sent.size() && now > 20000) break;
  }
  EXPECT_FALSE(a.dead());
  EXPECT_EQ(got, sent);
  // Shows that the drops really forced resends.
  EXPECT_GT(a.stats().retransmits, 0u);
}

}  // namespace
}  // namespace tvx::access
