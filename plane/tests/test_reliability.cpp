// Numbering, resend schedules, give-up, peer death and acknowledgements of the
// client's control frames, all on a virtual clock.

#include <gtest/gtest.h>

#include "control_fixture.h"

namespace tvx::plane {
namespace {

using testing::accept_body;
using testing::ack_body;
using testing::establish;
using testing::handshake_stub;
using testing::make_session;

// Sends of one frame first tracked at `t`, polled every millisecond until `until`.
std::vector<std::uint64_t> resend_times(Session& s, std::uint32_t seq, std::uint64_t t,
                                        std::uint64_t until) {
  // Tracking counts as the first send, so the returned times hold only the resends, measured from
  // t.
  s.track_pending(seq, seq, Bytes{1, 2, 3}, t);
  std::vector<std::uint64_t> times;
  // Stepping one millisecond at a time makes each recorded time the exact moment the frame fell
  // due. A coarser step would round the times up and shift the later ones.
  for (std::uint64_t now = t; now <= until; ++now) {
    for (const DueFrame& d : s.retransmit_due(now)) {
      EXPECT_EQ(d.marker, 0);
      EXPECT_EQ(d.frame, (Bytes{1, 2, 3}));
      times.push_back(now - t);
    }
  }
  return times;
}

TEST(NextSeq, WrapsAndSkipsZero) {
  struct Case {
    std::uint32_t counter;
    std::uint32_t next;
  } cases[] = {{0, 1}, {5, 6}, {100000, 100001}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}};
  // The counter holds the number last given out, and 0 is not a valid number, so 0xFFFFFFFF is
  // followed by 1.
  for (const Case& c : cases) {
    Session s = make_session(c.counter);
    EXPECT_EQ(s.next_seq(), c.next) << c.counter;
    EXPECT_EQ(s.seq_counter, c.next);
  }
}

TEST(ResendSchedule, BeforeTheHandshakeIsAccepted) {
  Session s = make_session();
  auto times = resend_times(s, 7, 1000, 1000 + 3100);
  // The gaps are four of 230, then 460 and 500, then 230, 460 and 500 again.
  std::vector<std::uint64_t> want = {230, 460, 690, 920, 1380, 1880, 2110, 2570, 3070};
  EXPECT_EQ(times, want);
}

TEST(ResendSchedule, WithASessionMeasuredAt40ms) {
  Session s = make_session();
  // Sent at 5000 and accepted at 5040, so the measured round trip is 40 ms.
  establish(s, 0xABCDEF, 5000, 5040);
  EXPECT_EQ(s.rto_ms, 40u);
  EXPECT_TRUE(s.pending.empty());
  // 40 + 20, then three of 150 x 1.5, then 300, 450, 150, 300, 450.
  auto times = resend_times(s, 50, 6000, 6000 + 2200);
  // The next gap of 450 would give 2385, which lies past the end of polling at 2200.
  std::vector<std::uint64_t> want = {60, 285, 510, 735, 1035, 1485, 1635, 1935};
  EXPECT_EQ(times, want);
}

TEST(ResendSchedule, HandshakeRoundTripSetsRto) {
  struct Case {
    std::uint64_t sent, accepted, rto;
  } cases[] = {
      {1000, 1040, 40},   // measured
      {1000, 1700, 600},  // capped
      {1000, 1600, 600},  // exactly the cap
      {1000, 1599, 599},
      {1000, 1000, 1},  // same millisecond
      {1000, 900, 1},   // clock behind the send
  };
  // The round trip is held between 1 and the cap of 600. In the last case 900 - 1000 would wrap to
  // a huge unsigned value and end up at the cap, yet the expected result is 1.
  for (const Case& c : cases) {
    Session s = make_session();
    establish(s, 9, c.sent, c.accepted);
    EXPECT_EQ(s.rto_ms, c.rto) << c.sent << "->" << c.accepted;
    EXPECT_LE(s.rto_ms, s.rto_cap_ms);
  }
}

TEST(GiveUp, AfterTheSixteenthSend) {
  Session s = make_session();
  s.track_pending(11, 11, Bytes{9}, 0);
  // Tracking already counted as send one, so the loop waits for fifteen resends.
  std::uint32_t sends = 1;
  std::uint64_t now = 0;
  while (sends < 16) {
    ++now;
    sends += static_cast<std::uint32_t>(s.retransmit_due(now).size());
  }
  ASSERT_EQ(s.pending.at(11).send_count, 16u);
  // Given up at the next pass, although its next resend is not due yet.
  ASSERT_GT(s.pending.at(11).next_resend_ms, now + 1);
  EXPECT_TRUE(s.retransmit_due(now + 1).empty());
  EXPECT_TRUE(s.pending.empty());
  // No session was established, so giving up drops the frame without declaring the peer dead.
  EXPECT_FALSE(s.peer_dead);
}

TEST(GiveUp, AtThirtyWholeSeconds) {
  Session s = make_session();
  s.track_pending(11, 11, Bytes{9}, 999);  // second 0
  // Nothing was polled for 29 seconds, yet the frame comes back once and not once for each missed
  // resend.
  EXPECT_EQ(s.retransmit_due(29999).size(), 1u);  // age 29 s: resent
  EXPECT_EQ(s.pending.count(11), 1u);
  // Seconds are cut off before subtracting: 999 is second 0 and 30000 is second 30, which makes
  // 30, although only 29001 ms have passed.
  EXPECT_TRUE(s.retransmit_due(30000).empty());  // age 30 s in whole seconds
  EXPECT_TRUE(s.pending.empty());
}

// A ping first sent `after_ms` after the handshake's acceptance and never answered.
struct DeathCase {
  std::uint64_t after_ms;
  bool dead;
};

TEST(PeerDeath, OnlyThirtySecondsAfterTheHandshake) {
  for (DeathCase c : {DeathCase{31000, true}, DeathCase{1000, false}, DeathCase{20000, false}}) {
    Session s = make_session();
    establish(s, 77, 10000, 10100);
    // An unfinished message is planted so that the clearing of fragments on peer death can be
    // seen.
    s.fragments[5] = PartialMessage{};
    const std::uint32_t ping = s.next_seq();
    const std::uint64_t t = 10100 + c.after_ms;
    s.track_pending(ping, ping, Bytes{1}, t);
    // The loop ends because a frame is given up after its sixteenth send or at thirty seconds of
    // age. All three pings are given up; they differ only in how long after the acceptance they
    // were sent.
    std::uint64_t now = t;
    while (!s.pending.empty()) s.retransmit_due(++now);
    EXPECT_EQ(s.peer_dead, c.dead) << c.after_ms;
    // Death clears the session id, turns pings off and drops fragments together. In the other
    // cases all of these stay as they were.
    EXPECT_EQ(s.session_id, c.dead ? 0u : 77u);
    EXPECT_EQ(s.ping_enabled, !c.dead);
    EXPECT_EQ(s.fragments.empty(), c.dead);
  }
}

TEST(PeerDeath, HandshakeNeverAcceptedIsOnlyDropped) {
  Session s = make_session();
  const std::uint32_t seq = s.next_seq();
  // The clock is already past 30 seconds, but without an acceptance there is no session that could
  // die.
  s.track_pending(seq, seq, handshake_stub(seq), 40000);
  std::uint64_t now = 40000;
  while (!s.pending.empty()) s.retransmit_due(++now);
  EXPECT_FALSE(s.peer_dead);
}

TEST(PeerDeath, ResetKeepsCounterRtoAndReceived) {
  Session s = make_session(41);
  establish(s, 77, 0, 50);
  s.received.insert(900);
  const std::uint32_t ping = s.next_seq();
  s.track_pending(ping, ping, Bytes{1}, 40000);
  std::uint64_t now = 40000;
  while (!s.pending.empty()) s.retransmit_due(++now);
  ASSERT_TRUE(s.peer_dead);
  // Starting at 41, the handshake took 42 and the ping 43. Keeping the counter means numbers are
  // not handed out again after the reset.
  EXPECT_EQ(s.seq_counter, 43u);
  EXPECT_EQ(s.rto_ms, 50u);
  EXPECT_TRUE(s.received.contains(900));
  EXPECT_EQ(s.server_pub, testing::kBobPub);
}

class Acks : public ::testing::Test {
 protected:
  // Each test gets a fresh session, accepted at 100 ms, before it tracks frames of its own.
  void SetUp() override {
    establish(s, 3, 0, 100);
  }
  void track(std::initializer_list<std::uint32_t> seqs, std::uint64_t at) {
    // The single byte of each frame is the low byte of its number, so a resent frame can be
    // recognised by its content.
    for (std::uint32_t q : seqs) s.track_pending(q, q, Bytes{static_cast<std::uint8_t>(q)}, at);
  }
  std::vector<std::uint32_t> pending_seqs() const {
    std::vector<std::uint32_t> out;
    for (const auto& [q, p] : s.pending) out.push_back(q);
    return out;
  }
  Session s = make_session();
};

TEST_F(Acks, RangeAcrossTheWrapReleasesBothEnds) {
  track({0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFEu, 1, 3, 5, 6, 9}, 1000);
  const std::uint64_t before6 = s.pending.at(6).next_resend_ms;
  // The range runs over the wrap: 16 numbers up to 0xFFFFFFFF and 6 from 0 to 5. It releases six
  // of the tracked frames and leaves 6 and 9.
  ASSERT_TRUE(s.apply_acks(ack_body({{0xFFFFFFF0u, 5}}), 1010).ok());
  EXPECT_EQ(pending_seqs(), (std::vector<std::uint32_t>{6, 9}));
  // top is 5, so the later frames keep their times.
  EXPECT_EQ(s.pending.at(6).next_resend_ms, before6);
}

TEST_F(Acks, RangeNamingTheTopNumberIsIgnored) {
  track({5, 6, 7}, 1000);
  for (auto range : {std::pair<std::uint32_t, std::uint32_t>{5, 0xFFFFFFFFu},
                     std::pair<std::uint32_t, std::uint32_t>{0xFFFFFFFFu, 6}}) {
    // The call succeeds, but the valid range {6, 6} in the same body releases nothing either:
    // frame 6 is still pending.
    ASSERT_TRUE(s.apply_acks(ack_body({{6, 6}, range}), 1010).ok());
    EXPECT_EQ(pending_seqs(), (std::vector<std::uint32_t>{5, 6, 7}));
  }
}

TEST_F(Acks, LaterAckMakesEarlierFramesDueAtOnce) {
  track({7, 10, 12}, 1000);
  const std::uint64_t before12 = s.pending.at(12).next_resend_ms;
  ASSERT_TRUE(s.apply_acks(ack_body({{10, 10}}), 1050).ok());
  EXPECT_EQ(pending_seqs(), (std::vector<std::uint32_t>{7, 12}));
  EXPECT_EQ(s.pending.at(12).next_resend_ms, before12);
  // Frames 7 and 12 were tracked at the same time and 12 is not due yet, so 7 is due only because
  // the acknowledgement of 10 overtook it.
  auto due = s.retransmit_due(1050);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].frame, Bytes{7});
}

TEST_F(Acks, EarlyClockDoesNotUnderflow) {
  track({1, 2}, 0);
  ASSERT_TRUE(s.apply_acks(ack_body({{2, 2}}), 10).ok());
  // With the clock at 10, moving the due time back must stop at 0. A wrap would put it near 2^64
  // and the frame would not be resent.
  EXPECT_EQ(s.pending.at(1).next_resend_ms, 0u);
}

TEST_F(Acks, MalformedBodiesReleaseNothing) {
  track({1, 2, 3}, 1000);
  struct Case {
    const char* what;
    Bytes body;
  } cases[] = {
      {"empty", {}},
      {"count 2, one range", ack_body({{1, 3}}, 2)},
      {"range cut short", [] { Bytes b = ack_body({{1, 3}}); b.pop_back(); return b; }()},
      {"count only", Bytes{1}},
  };
  for (const Case& c : cases) {
    auto r = s.apply_acks(c.body, 1010);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, PlaneErrorKind::Malformed) << c.what;
    // The range {1, 3} covers every tracked frame, so releasing anything before the whole body has
    // been checked would show here. The frames are not tracked again between cases.
    EXPECT_EQ(pending_seqs(), (std::vector<std::uint32_t>{1, 2, 3})) << c.what;
  }
}

TEST_F(Acks, PaddingAfterRangesAndZeroCount) {
  track({1, 2, 3}, 1000);
  // A count of zero is valid, and the 15 bytes after it are ignored rather than read as ranges.
  ASSERT_TRUE(s.apply_acks(ack_body({}, 0, 15), 1010).ok());
  EXPECT_EQ(pending_seqs(), (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(s.apply_acks(ack_body({{1, 1}, {3, 3}}, -1, 3), 1010).ok());
  EXPECT_EQ(pending_seqs(), (std::vector<std::uint32_t>{2}));
}

TEST(SeqInRanges, InclusiveAndWrapping) {
  using R = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::uint32_t seq;
    R ranges;
    bool in;
  } cases[] = {
      {5, {{5, 5}}, true},
      {4, {{5, 9}}, false},
      {9, {{5, 9}}, true},
      {10, {{5, 9}}, false},
      {0xFFFFFFF0u, {{0xFFFFFFF0u, 5}}, true},
      {0, {{0xFFFFFFF0u, 5}}, true},
      {5, {{0xFFFFFFF0u, 5}}, true},
      {6, {{0xFFFFFFF0u, 5}}, false},
      {0xFFFFFFEFu, {{0xFFFFFFF0u, 5}}, false},
      {20, {{1, 2}, {19, 21}}, true},
      {20, {}, false},
  };
  // For {0xFFFFFFF0, 5}, offsets from the start modulo 2^32 show the rule: the end is at 21, 0 is
  // at 16 and inside, 6 is at 22 and outside, and 0xFFFFFFEF wraps to the largest offset.
  for (const Case& c : cases) EXPECT_EQ(seq_in_ranges(c.seq, c.ranges), c.in) << c.seq;
}

TEST(TrackPending, ReplacesAndSaturates) {
  Session s = make_session();
  s.track_pending(4, 4, Bytes{1}, 100);
  // Tracking the same number again replaces the entry and restarts its send count. The time is so
  // close to the maximum that adding a resend delay would overflow, so it must stop at the largest
  // value.
  s.track_pending(4, 9, Bytes{2}, 0xFFFFFFFFFFFFFFF0ull);
  ASSERT_EQ(s.pending.size(), 1u);
  const PendingFrame& p = s.pending.at(4);
  EXPECT_EQ(p.frame, Bytes{2});
  EXPECT_EQ(p.message_id, 9u);
  EXPECT_EQ(p.send_count, 1u);
  EXPECT_EQ(p.next_resend_ms, 0xFFFFFFFFFFFFFFFFull);
}

}  // namespace
}  // namespace tvx::plane
