// KCP-style transport: segment format, windows, timers and delivery order.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "kcp.h"

namespace tvx::kcp {
namespace {

// Byte i is seed + 31 * i modulo 256. As 31 is odd, 256 bytes in a row are all different, so
// swapped or shifted fragments show up in a comparison.
Bytes filled(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// Takes the value without checking, so it is for bytes that must parse; the tests of malformed
// input call decode_segments themselves.
std::vector<Segment> decode(const Bytes& b) { return decode_segments(b).value(); }

// The window is fixed at 512, and the default una of 0 acknowledges nothing.
Bytes push(std::uint32_t sn, std::uint8_t frg, const Bytes& data, std::uint32_t una = 0, std::uint8_t cmd = kPush) {
  return encode_segment(Segment{kConv, cmd, frg, 512, sn, una, data});
}

TEST(KcpSegments, RoundTripAndDecodeErrors) {
  Segment s{7, kPush, 3, 100, 0x01020304, 0xA0B0C0D0, {1, 2, 3}};
  Bytes wire = encode_segment(s);
  ASSERT_EQ(wire.size(), kHeaderSize + 3);
  // little-endian conv, sn and len
  EXPECT_EQ(wire[0], 7);
  EXPECT_EQ(wire[8], 0x04);
  EXPECT_EQ(wire[11], 0x01);
  EXPECT_EQ(wire[16], 3);
  EXPECT_EQ(wire[17], 0);
  // Two segments back to back: the decoder has to use len to find where the second header starts.
  Bytes two = wire;
  two.insert(two.end(), wire.begin(), wire.end());
  auto both = decode(two);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1], s);
  EXPECT_TRUE(decode_segments(Bytes{}).value().empty());

  // len sits at offsets 16 and 17, so 17 bytes end inside the header.
  Bytes short_seg(17, 0);
  EXPECT_EQ(decode_segments(short_seg).error(), "short");
  Bytes length = encode_segment(Segment{kConv, kPush, 0, 0, 0, 0, filled(10)});
  // The header still announces 10 bytes while 9 follow.
  length.pop_back();
  EXPECT_EQ(decode_segments(length).error(), "length");
  Bytes bad_cmd = encode_segment(Segment{kConv, 6, 0, 0, 0, 0, {}});
  EXPECT_EQ(decode_segments(bad_cmd).error(), "cmd");
  EXPECT_TRUE(decode_segments(encode_segment(Segment{kConv, 0, 0, 0, 0, 0, {}})).ok());

  Kcp k;
  // The encoded temporary lives until the full expression ends, so the pointer stays valid during
  // the call.
  auto r = k.input(encode_segment(Segment{2, kPush, 0, 0, 0, 0, {1}}).data(), kHeaderSize + 1, 0);
  EXPECT_EQ(r.error(), "channel");
}

// The views must be exactly the bytes a decode and re-encode gives, and the
// same inputs must fail.
TEST(KcpCodec, SplitMatchesDecodeThenEncode) {
  Bytes joined;
  for (std::size_t n : {0u, 1u, 17u, 1420u}) {
    Bytes seg = encode_segment(Segment{kConv, kPush, 3, 99, 7, 5, filled(n)});
    joined.insert(joined.end(), seg.begin(), seg.end());
  }
  auto views = split_segments(joined.data(), joined.size());
  auto segs = decode_segments(joined);
  ASSERT_TRUE(views);
  ASSERT_TRUE(segs);
  ASSERT_EQ(views->size(), segs->size());
  for (std::size_t i = 0; i < segs->size(); ++i) {
    EXPECT_EQ(Bytes((*views)[i].begin(), (*views)[i].end()), encode_segment((*segs)[i])) << i;
  }
  EXPECT_TRUE(split_segments(nullptr, 0).value().empty());

  Bytes length = encode_segment(Segment{kConv, kPush, 0, 0, 0, 0, filled(10)});
  length.pop_back();
  const Bytes bad[] = {Bytes(17, 0), length, encode_segment(Segment{kConv, 6, 0, 0, 0, 0, {}})};
  // Each bad segment follows four good ones, so both functions must fail the whole buffer instead
  // of returning the part that parsed.
  for (const Bytes& b : bad) {
    Bytes both = joined;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(split_segments(both.data(), both.size()).error(), decode_segments(both).error());
  }
}

TEST(KcpSend, FragmentCounts) {
  // The limits are one full segment of 1420 bytes and 255 fragments: 362100 bytes still fit, one
  // more would need a 256th. An empty packet succeeds and sends nothing.
  const struct {
    std::size_t size;
    std::size_t segments;
    bool ok;
  } cases[] = {{1420, 1, true}, {1421, 2, true}, {255 * 1420, 255, true}, {255 * 1420 + 1, 0, false}, {0, 0, true}};
  for (const auto& c : cases) {
    Kcp k;
    // The window must admit 255 segments at once, or send would hold some back and the count would
    // come out short.
    k.set_remote_window(1024);
    Bytes packet = filled(c.size);
    auto r = k.send(packet.data(), packet.size(), 0);
    ASSERT_EQ(r.ok(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "too many fragments");
      // Refusal is all or nothing: no sequence number may be used up, since the receiver would
      // wait for it.
      EXPECT_EQ(k.snd_nxt(), 0u);
      continue;
    }
    auto segs = decode(*r);
    ASSERT_EQ(segs.size(), c.segments) << c.size;
    EXPECT_EQ(k.snd_nxt(), c.segments);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // frg counts down to 0 on the last fragment, so 1421 bytes give frg 1 and then 0.
      EXPECT_EQ(segs[i].frg, c.segments - 1 - i);
      EXPECT_EQ(segs[i].sn, i);
      EXPECT_EQ(segs[i].cmd, kPush);
    }
    if (c.size == 1421) {
      EXPECT_EQ(segs[0].data.size(), 1420u);
      EXPECT_EQ(segs[1].data.size(), 1u);
    }
  }
}

TEST(KcpReceive, WindowEdge) {
  // A new receiver expects sn 0. It still stores 1536, which waits behind the gap, but answers
  // 1537 with its window and keeps nothing.
  for (std::uint32_t sn : {1536u, 1537u}) {
    Kcp k;
    Bytes seg = push(sn, 0, {9});
    auto replies = decode(k.input(seg.data(), seg.size(), 0).value());
    ASSERT_EQ(replies.size(), 1u);
    if (sn == 1536) {
      EXPECT_EQ(replies[0].cmd, kAck);
      EXPECT_EQ(replies[0].sn, 1536u);
      EXPECT_EQ(k.receive_buffered(), 1u);
    } else {
      EXPECT_EQ(replies[0].cmd, kWindowTell);
      EXPECT_EQ(replies[0].sn, 0u);
      EXPECT_EQ(k.receive_buffered(), 0u);
    }
  }
}

TEST(KcpReceive, OutOfOrderFragmentsDeliverOnceInOrder) {
  Kcp k;
  Bytes a = filled(5, 1), b = filled(6, 2), c = filled(7, 3);
  // sn 2 comes first and sn 1 last, so the gap closes with the final segment. frg 2, 1, 0 for sn
  // 0, 1, 2 makes them one packet of 5 + 6 + 7 bytes.
  const std::pair<std::uint32_t, std::uint8_t> order[] = {{2, 0}, {0, 2}, {1, 1}};
  const Bytes* parts[] = {&a, &b, &c};
  int acks = 0;
  for (auto [sn, frg] : order) {
    EXPECT_TRUE(k.delivered().empty());
    Bytes seg = push(sn, frg, *parts[sn]);
    for (auto& r : decode(k.input(seg.data(), seg.size(), 0).value())) {
      EXPECT_EQ(r.cmd, kAck);
      EXPECT_EQ(r.sn, sn);
      ++acks;
    }
  }
  EXPECT_EQ(acks, 3);
  ASSERT_EQ(k.delivered().size(), 1u);
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(k.delivered().front(), want);
  EXPECT_EQ(k.rcv_nxt(), 3u);

  // A duplicate below rcv_nxt is acknowledged again, not delivered again.
  k.delivered().clear();
  Bytes dup = push(0, 2, a);
  auto replies = decode(k.input(dup.data(), dup.size(), 0).value());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].cmd, kAck);
  // The ack names sn 0, while una 3 tells the sender that everything below 3 has arrived.
  EXPECT_EQ(replies[0].una, 3u);
  EXPECT_TRUE(k.delivered().empty());
}

TEST(KcpReceive, AdvertisedWindow) {
  Kcp k;
  // sn 0 is left out, so nothing can be delivered and every segment stays buffered. After sn 1000
  // the window is 1024 - 1000 = 24; after 1024 the difference is 0, yet 2 is still advertised.
  for (std::uint32_t sn = 1; sn <= 1024; ++sn) {
    Bytes seg = push(sn, 0, {1});
    ASSERT_TRUE(k.input(seg.data(), seg.size(), 0).ok());
    if (sn == 1000) {
      EXPECT_EQ(k.advertised_window(), 24);
    }
  }
  EXPECT_EQ(k.advertised_window(), 2);
}

TEST(KcpReceive, WindowAskAndFinish) {
  Kcp k;
  Bytes ask = encode_segment(Segment{kConv, kWindowAsk, 0, 77, 5, 0, {}});
  auto replies = decode(k.input(ask.data(), ask.size(), 0).value());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].cmd, kWindowTell);
  EXPECT_EQ(replies[0].wnd, 1024);

  // This command carries data as well as the end mark: the two bytes are delivered, and later
  // sends succeed without output.
  Bytes fin = push(0, 0, {1, 2}, 0, kPushFinished);
  ASSERT_TRUE(k.input(fin.data(), fin.size(), 0).ok());
  EXPECT_TRUE(k.peer_finished());
  EXPECT_EQ(k.delivered().size(), 1u);
  Bytes p = filled(10);
  EXPECT_TRUE(k.send(p.data(), p.size(), 0).value().empty());
}

TEST(KcpTimers, RtoFromFirstSample) {
  // The first sample sets srtt to the round trip and rttval to half of it, rounded down; rto is
  // srtt + 4 * rttval held between 50 and 2000. So 100 gives 100 + 200 = 300, 1 gives 1 and is
  // raised to 50, and 3000 gives 9000 and is cut to 2000.
  const struct {
    std::uint64_t rtt;
    std::uint32_t srtt, rttval, rto;
  } cases[] = {{100, 100, 50, 300}, {1, 1, 0, 50}, {3000, 3000, 1500, 2000}};
  for (const auto& c : cases) {
    Kcp k;
    Bytes p = filled(10);
    ASSERT_FALSE(k.send(p.data(), p.size(), 1000).value().empty());
    // una is 0 here, so it is the ack's own sn that frees the segment and moves snd_una on.
    Bytes ack = encode_segment(Segment{kConv, kAck, 0, 512, 0, 0, {}});
    ASSERT_TRUE(k.input(ack.data(), ack.size(), 1000 + c.rtt).ok());
    EXPECT_EQ(k.srtt(), c.srtt) << c.rtt;
    EXPECT_EQ(k.rttval(), c.rttval) << c.rtt;
    EXPECT_EQ(k.rto(), c.rto) << c.rtt;
    EXPECT_EQ(k.send_buffered(), 0u);
    EXPECT_EQ(k.snd_una(), 1u);
  }
}

TEST(KcpTimers, ResendBoundaryAndDeadLink) {
  Kcp k;
  Bytes p = filled(10);
  ASSERT_EQ(decode(k.send(p.data(), p.size(), 1000).value()).size(), 1u);
  // The resend falls due 300 after the send at 1000, which makes 1299 the last quiet moment.
  EXPECT_TRUE(k.flush(1299).empty());
  ASSERT_EQ(k.flush(1300).size(), 1u);

  // Keep resending at each due time until the 20th transmission kills the link.
  std::uint64_t now = 1300;
  // Counts the first send and the resend at 1300; eighteen passes of the loop bring it to 20.
  int transmissions = 2;
  while (!k.dead()) {
    // The step must be longer than the longest wait between resends, or a flush would come back
    // empty and fail the assertion.
    now += 10000;
    ASSERT_EQ(k.flush(now).size(), 1u);
    ++transmissions;
  }
  EXPECT_EQ(transmissions, 20);
  EXPECT_TRUE(k.flush(now + 100000).empty());
  EXPECT_TRUE(k.send(p.data(), p.size(), now).value().empty());
}

TEST(KcpTimers, WindowLimitsNewSegmentsBesideResends) {
  Kcp k;
  k.set_remote_window(3);
  Bytes p = filled(10);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(decode(k.send(p.data(), p.size(), 0).value()).size(), 1u);
  // A closed remote window holds new packets back.
  k.set_remote_window(0);
  // send succeeds and returns no bytes; the four packets wait in the buffer.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(k.send(p.data(), p.size(), 0).value().empty());
  k.set_remote_window(5);
  // snd_wnd 512 - 3 in flight vs remote 5: window 5; three due resends, two new.
  auto out = k.flush(1000);
  ASSERT_EQ(out.size(), 5u);
  std::vector<std::uint32_t> sns;
  for (auto& b : out) sns.push_back(decode(b)[0].sn);
  // Resends come before new segments. Two of the four waiting packets do not fit the window and
  // stay queued.
  EXPECT_EQ(sns, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

// A peer that closes its window after acknowledging everything: nothing is in
// flight, so nothing ever times out; the send buffer must stop at its bound and
// drop whole packets, and what it kept goes out in order once the window opens.
TEST(KcpSend, ClosedWindowBoundsTheSendBuffer) {
  Kcp k;
  Bytes p = filled(10);
  ASSERT_EQ(decode(k.send(p.data(), p.size(), 0).value()).size(), 1u);
  // One segment does two jobs: una 1 acknowledges sn 0, and wnd 0 closes the window.
  Bytes zero = encode_segment(Segment{kConv, kWindowTell, 0, 0, 0, 1, {}});
  ASSERT_TRUE(k.input(zero.data(), zero.size(), 5).ok());
  ASSERT_EQ(k.send_buffered(), 0u);

  const struct {
    std::size_t size;
    std::size_t segments;
  } packets[] = {{1400, 1}, {3000, 3}, {1, 1}};
  std::uint64_t total = 0, segments = 0;
  for (int i = 0; i < 100000; ++i) {
    const auto& c = packets[i % 3];
    Bytes big = filled(c.size, static_cast<std::uint8_t>(i));
    // send reports success even for a packet it drops, so the drop shows in dropped_packets and
    // not in the result.
    ASSERT_TRUE(k.send(big.data(), big.size(), 10 + i).value().empty()) << i;
    ++total;
    segments += c.segments;
    ASSERT_LE(k.send_buffered(), kMaxSendSegments);
    ASSERT_LE(k.send_buffered_bytes(), kMaxSendSegments * kMss);
  }
  // The largest packet takes 3 segments, so the first one refused leaves at most 2 places free,
  // and with the window closed the buffer does not shrink again.
  EXPECT_GE(k.send_buffered(), kMaxSendSegments - 2);  // full but for the last packet that did not fit
  EXPECT_GT(k.dropped_packets(), 0u);
  EXPECT_LT(k.dropped_packets(), total);
  EXPECT_FALSE(k.dead());
  EXPECT_EQ(k.in_flight(), 0u);
  // sn 0 went to the first packet and the kept segments follow it. Dropped packets must not use up
  // numbers, because a gap would stall the receiver for good.
  EXPECT_EQ(k.snd_nxt(), 1u + k.send_buffered());

  // The window opens: the kept segments go out in sn order, with no gap.
  Bytes open = encode_segment(Segment{kConv, kWindowTell, 0, 512, 0, 1, {}});
  ASSERT_TRUE(k.input(open.data(), open.size(), 200000).ok());
  auto out = k.flush(200000);
  ASSERT_EQ(out.size(), 512u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(decode(out[i])[0].sn, 1u + i);
  // Acknowledged up to the window's end, the rest follows and nothing is lost twice.
  Bytes una = encode_segment(Segment{kConv, kWindowTell, 0, 512, 0, 513, {}});
  ASSERT_TRUE(k.input(una.data(), una.size(), 200010).ok());
  auto rest = k.flush(200010);
  ASSERT_EQ(rest.size(), k.send_buffered());
  EXPECT_EQ(decode(rest.front())[0].sn, 513u);
  EXPECT_EQ(decode(rest.back())[0].sn, k.snd_nxt() - 1);
}

// A sample that shortens the rto makes in-flight segments due earlier: a
// flush must not wait for the time the old rto gave.
TEST(KcpTimers, ShorterRtoBringsResendsForward) {
  Kcp k;
  k.set_rto(2000);
  Bytes p = filled(10);
  ASSERT_EQ(decode(k.send(p.data(), p.size(), 0).value()).size(), 1u);
  ASSERT_EQ(decode(k.send(p.data(), p.size(), 0).value()).size(), 1u);
  EXPECT_TRUE(k.flush(1000).empty());
  Bytes ack = encode_segment(Segment{kConv, kAck, 0, 512, 0, 0, {}});
  // The ack is stamped 10 although the flush above ran at 1000, so the sample is 10 - 0. That
  // gives 10 + 4 * 5 = 30, raised to the floor of 50.
  ASSERT_TRUE(k.input(ack.data(), ack.size(), 10).ok());
  ASSERT_EQ(k.rto(), 50u);  // srtt 10, rttval 5
  // sn 1, sent at 0: due at 0 + 25 + 50.
  EXPECT_TRUE(k.flush(74).empty());
  auto out = k.flush(75);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(decode(out[0])[0].sn, 1u);
}

TEST(KcpReceive, EndlessFragmentRunStaysBounded) {
  Kcp k;
  Bytes data = filled(kMss);
  for (std::uint32_t sn = 0; sn < 2000; ++sn) {
    // frg stays at 1, so no fragment ever ends a packet and reassembly would grow by a full
    // segment each time. The input must still succeed and the bound must hold after every step.
    Bytes seg = push(sn, 1, data);
    ASSERT_TRUE(k.input(seg.data(), seg.size(), 0).ok());
    ASSERT_LE(k.reassembly_bytes(), kMaxReassemblyBytes);
  }
  EXPECT_TRUE(k.delivered().empty());
}

// Two ends over a seeded lossy, reordering link: every packet arrives once, in order.
TEST(KcpLink, LossyLinkDeliversEverythingInOrder) {
  Kcp a, b;
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> coin(0, 1);
  struct InFlight {
    std::uint64_t at;
    bool to_b;
    Bytes seg;
  };
  std::vector<InFlight> link;
  // Splits the bytes into segments first, so that each is lost or delayed by itself.
  auto transmit = [&](const Bytes& concatenated, bool to_b, std::uint64_t now) {
    for (auto& s : decode(concatenated)) {
      if (coin(rng) < 0.10) continue;
      // Delays run from 20 to just under 60: a segment sent at 0 with a draw of 0.9 arrives at 56,
      // after one sent at 20 with a draw of 0, which arrives at 40.
      std::uint64_t delay = 20 + static_cast<std::uint64_t>(coin(rng) * 40);  // reorders
      link.push_back({now + delay, to_b, encode_segment(s)});
    }
  };
  const int kPackets = 300;
  std::vector<Bytes> sent;
  std::uint64_t now = 0;
  for (int i = 0; i < kPackets; ++i) {
    // Sizes stay between 100 and 3099 bytes, which is one to three fragments.
    sent.push_back(filled(100 + (i * 37) % 3000, static_cast<std::uint8_t>(i)));
  }
  int next = 0;
  std::vector<Bytes> got;
  // The time limit ends a stalled transfer, which then fails the comparison at the bottom instead
  // of looping forever.
  for (; now < 600000 && got.size() < sent.size(); now += 10) {
    if (next < kPackets && now % 20 == 0) {
      transmit(a.send(sent[next].data(), sent[next].size(), now).value(), true, now);
      ++next;
    }
    // Only this end sends data, so only it needs flushing; the other end's acks come back from
    // input. A lost ack is made good when the resent duplicate is acknowledged again.
    for (auto& s : a.flush(now)) transmit(s, true, now);
    std::vector<InFlight> arriving;
    // Due segments are moved out of the link before they are handled, because the replies are
    // pushed onto the same vector and would invalidate iterators into it. partition does not keep
    // order, hence the sort by arrival time.
    auto split = std::partition(link.begin(), link.end(), [&](const auto& f) { return f.at > now; });
    std::move(split, link.end(), std::back_inserter(arriving));
    link.erase(split, link.end());
    std::stable_sort(arriving.begin(), arriving.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
    for (auto& f : arriving) {
      Kcp& to = f.to_b ? b : a;
      auto replies = to.input(f.seg.data(), f.seg.size(), now);
      ASSERT_TRUE(replies.ok());
      if (!replies->empty()) transmit(*replies, !f.to_b, now);
    }
    while (!b.delivered().empty()) {
      got.push_back(std::move(b.delivered().front()));
      b.delivered().pop_front();
    }
  }
  ASSERT_FALSE(a.dead());
  // Comparing the whole lists checks content, count and order at once.
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace tvx::kcp
