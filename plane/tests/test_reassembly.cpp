// Joining fragmented server messages, and the bounds on what is held.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "control_fixture.h"

namespace tvx::plane {
namespace {

using testing::make_session;

// Feeds hand-built message fragments straight into a Session and checks what comes out, with no
// network or encryption involved. A message is wrapped as a stored frame, cut into numbered
// pieces, and passed piece by piece to reassemble_fragment, which answers Ignored until the set is
// complete and then yields the joined Notice or Response. The session holds the unfinished pieces
// in its fragments map beside a separate byte tally, so the tests check that the two agree as
// messages complete, are dropped, are evicted or are reset.
constexpr std::uint8_t kNoticeFrag = 9, kLastNotice = 10, kRespFrag = 11, kLastResp = 12;

// A stored LZ4 frame: flag 0 and the bytes.
Bytes stored(const Bytes& data) {
  Bytes f{0};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Bytes notice_message(const std::string& name, const Bytes& body) {
  pack::PackWriter w;
  w.str(name).bytes(body);
  return stored(w.take());
}

// Passing `first` makes this the body of a last fragment, which alone names where its message
// began. For m = 7 and first = 100 the body opens 0,0,0,7, 0,0,0,100, followed by the chunk's
// length and bytes. The length matters because the padding behind the chunk must not be joined
// into the message.
Bytes fragment_body(std::uint32_t m, const Bytes& chunk, std::optional<std::uint32_t> first = {}) {
  pack::PackWriter w;
  w.u32(m);
  if (first) w.u32(*first);
  w.bytes(chunk);
  for (int i = 0; i < 5; ++i) w.u8(0);  // decrypted bodies keep their zero padding
  return w.take();
}

// Holds the three arguments of one reassemble_fragment call, so a test can reorder or repeat
// arrivals freely.
struct Fragment {
  std::uint8_t command;
  std::uint32_t seq;
  Bytes body;
};

// Cuts `message` into n fragments numbered from first_seq (wrapping).
std::vector<Fragment> cut(std::uint32_t m, const Bytes& message, std::size_t n, std::uint32_t first_seq,
                          bool response = false) {
  std::vector<Fragment> out;
  // Rounds up so that n pieces always cover the message; n must not be zero. Ten bytes in 4 pieces
  // gives per = 3 and chunks of 3, 3, 3 and 1.
  const std::size_t per = (message.size() + n - 1) / n;
  for (std::size_t i = 0; i < n; ++i) {
    // Both ends are clamped because rounding up can use the bytes early. Five bytes in 4 pieces
    // gives per = 2, and the fourth piece would start at 6, so it becomes an empty chunk at 5.
    const std::size_t a = std::min(message.size(), i * per), b = std::min(message.size(), a + per);
    Bytes chunk(message.begin() + a, message.begin() + b);
    const std::uint32_t seq = first_seq + static_cast<std::uint32_t>(i);
    const bool last = i + 1 == n;
    const std::uint8_t cmd = response ? (last ? kLastResp : kRespFrag) : (last ? kLastNotice : kNoticeFrag);
    out.push_back({cmd, seq, fragment_body(m, chunk, last ? std::optional(first_seq) : std::nullopt)});
  }
  return out;
}

// Checks ok() first, so an error counts as not ignored and is never dereferenced.
bool ignored(const PlaneResult<Inbound>& r) {
  return r.ok() && std::holds_alternative<inbound::Ignored>(*r);
}

TEST(Reassembly, CompletesInAnyArrivalOrder) {
  const Bytes body = testing::filled(40, 1);
  const Bytes msg = notice_message("route.update", body);
  std::vector<std::size_t> order = {0, 1, 2};
  do {
    // A fresh session for each of the six orders keeps one order's leftovers from completing the
    // next.
    Session s = make_session();
    auto frags = cut(500, msg, 3, 100);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Fragment& f = frags[order[k]];
      auto r = s.reassemble_fragment(f.command, f.seq, f.body);
      ASSERT_TRUE(r.ok());
      if (k + 1 < order.size()) {
        EXPECT_TRUE(ignored(r)) << "early completion at " << k;
      } else {
        ASSERT_TRUE(std::holds_alternative<inbound::Notice>(*r));
        EXPECT_EQ(std::get<inbound::Notice>(*r), (inbound::Notice{"route.update", body}));
      }
    }
    // Completion must release the map entry and its share of the tally together.
    EXPECT_TRUE(s.fragments.empty());
    EXPECT_EQ(s.fragment_bytes(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Reassembly, TwoFragmentsCompleteWithTheSecondArrival) {
  const Bytes msg = notice_message("n", Bytes{1, 2, 3});
  for (bool last_first : {false, true}) {
    Session s = make_session();
    auto frags = cut(7, msg, 2, 100);
    if (last_first) std::swap(frags[0], frags[1]);
    EXPECT_TRUE(ignored(s.reassemble_fragment(frags[0].command, frags[0].seq, frags[0].body)));
    auto r = s.reassemble_fragment(frags[1].command, frags[1].seq, frags[1].body);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<inbound::Notice>(*r)) << last_first;
  }
}

TEST(Reassembly, NumbersWrapPastTheTop) {
  Session s = make_session();
  const Bytes msg = notice_message("wrap", testing::filled(30, 0));
  // The span still comes out right in 32-bit arithmetic: 1 - 0xFFFFFFFF + 1 wraps to 3. Pieces
  // have to be joined by distance from the first number, since plain numeric order would put
  // 0xFFFFFFFF behind 0 and 1.
  auto frags = cut(1, msg, 3, 0xFFFFFFFFu);  // 0xFFFFFFFF, 0, 1
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[2].command, frags[2].seq, frags[2].body)));
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[0].command, frags[0].seq, frags[0].body)));
  auto r = s.reassemble_fragment(frags[1].command, frags[1].seq, frags[1].body);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<inbound::Notice>(*r));
}

TEST(Reassembly, DuplicateCompletesNothing) {
  Session s = make_session();
  auto frags = cut(9, notice_message("d", Bytes{5}), 3, 20);
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[0].command, frags[0].seq, frags[0].body)));
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[2].command, frags[2].seq, frags[2].body)));
  // The last fragment again: its chunk is replaced, still incomplete.
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[2].command, frags[2].seq, frags[2].body)));
  // Three arrivals have been fed for a span of three, yet only numbers 20 and 22 are held.
  // Completion therefore depends on distinct numbers, not on a count of arrivals.
  ASSERT_EQ(s.fragments.at(9).chunks.size(), 2u);
  auto r = s.reassemble_fragment(frags[1].command, frags[1].seq, frags[1].body);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<inbound::Notice>(*r));
  // A copy arriving after completion starts a new partial message and completes nothing.
  EXPECT_TRUE(ignored(s.reassemble_fragment(frags[1].command, frags[1].seq, frags[1].body)));
}

TEST(Reassembly, DuplicateOfACompletingFragmentIsOnlyAReplacement) {
  Session s = make_session();
  auto frags = cut(9, notice_message("d", Bytes{5}), 2, 20);
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[0].command, frags[0].seq, frags[0].body)));
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[0].command, frags[0].seq, frags[0].body)));
  EXPECT_EQ(s.fragments.at(9).chunks.size(), 1u);
}

TEST(Reassembly, ResponseReleasesTheRequest) {
  Session s = make_session();
  // Both entries share 300 as their second argument, so releasing by that value would wrongly
  // remove 301 as well.
  s.track_pending(300, 300, Bytes{1}, 0);
  s.track_pending(301, 300, Bytes{1}, 0);
  const Bytes answer = testing::filled(25, 9);
  auto frags = cut(300, stored(answer), 2, 40, true);
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[0].command, frags[0].seq, frags[0].body)));
  auto r = s.reassemble_fragment(frags[1].command, frags[1].seq, frags[1].body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<inbound::Response>(*r), (inbound::Response{300, answer}));
  EXPECT_EQ(s.pending.count(300), 0u);
  EXPECT_EQ(s.pending.count(301), 1u);  // only the frame numbered like the message
}

TEST(Reassembly, MalformedBodies) {
  Bytes bad_name_msg;
  {
    pack::PackWriter w;
    w.bytes(Bytes{0xC3, 0x28}).bytes(Bytes{1});
    bad_name_msg = stored(w.take());
  }
  // The first three bodies fail while their own fields are read. The last two parse as fragments
  // and fail only once the message is joined and decoded. In the missing-body case, the padding
  // must already be cut off, or its zeros could pass for an empty body.
  struct Case {
    const char* what;
    std::uint8_t command;
    Bytes body;
    bool first_two_fragments;  // feed a first fragment before so the last completes
  } cases[] = {
      {"under 4 bytes", kNoticeFrag, {0, 0, 1}, false},
      {"last under 8 bytes", kLastNotice, {0, 0, 0, 1, 0, 0, 0}, false},
      {"chunk length past the end", kNoticeFrag, {0, 0, 0, 1, 0, 0, 0, 9, 1}, false},
      {"notice without body field", kLastNotice,
       fragment_body(1, stored([] { pack::PackWriter w; w.str("x"); return w.take(); }()), 10), true},
      {"name not utf-8", kLastNotice, fragment_body(1, bad_name_msg, 10), true},
  };
  for (const Case& c : cases) {
    Session s = make_session();
    if (c.first_two_fragments) {
      // An empty chunk at number 10 lets the last fragment, number 11 with first = 10, fill a span
      // of two while carrying the whole message itself. Without it the bad content would stay held
      // as incomplete.
      ASSERT_TRUE(ignored(s.reassemble_fragment(kNoticeFrag, 10, fragment_body(1, {}))));
    }
    auto r = s.reassemble_fragment(c.command, 11, c.body);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, PlaneErrorKind::Malformed) << c.what;
  }
}

// Chunk bytes held, counted from the map itself rather than the session's tally.
std::size_t retained(const Session& s) {
  // Only chunk bytes are added, so the tally it is compared with must likewise leave out headers
  // and padding.
  std::size_t n = 0;
  for (const auto& [m, pm] : s.fragments) {
    for (const auto& [q, c] : pm.chunks) n += c.size();
  }
  return n;
}

TEST(ReassemblyBounds, RandomFloodStaysWithinTheBound) {
  Session s = make_session();
  // The fixed seed makes each run feed the same flood.
  std::mt19937 rng(1234);
  std::size_t peak = 0;
  for (int i = 0; i < 20000; ++i) {
    // Mostly middle fragments: first of as many messages as the table holds,
    // so they grow against the byte bounds, then of random messages.
    const std::uint32_t m = i < 10000 ? rng() % Session::kMaxPartialMessages : rng();
    const std::uint8_t cmd = rng() % 100 ? kNoticeFrag : static_cast<std::uint8_t>(10 + rng() % 3);
    const std::uint32_t seq = rng() % 100000;
    const Bytes chunk(rng() % 1101, static_cast<std::uint8_t>(i));
    const bool last = cmd == kLastNotice || cmd == kLastResp;
    // A last fragment declares a span of 1 to 300, and its first number wraps when seq is smaller
    // than the offset. The result is discarded because random pieces may join into something
    // malformed; only the bounds matter here.
    auto r = s.reassemble_fragment(cmd, seq, fragment_body(m, chunk, last ? std::optional(seq - rng() % 300) : std::nullopt));
    (void)r;
    ASSERT_LE(s.fragment_bytes(), Session::kMaxPartialBytes);
    // The independent count walks every chunk, so it runs on a sample.
    if (i % 64 == 0) {
      ASSERT_EQ(retained(s), s.fragment_bytes());
    }
    peak = std::max(peak, s.fragment_bytes());
    ASSERT_LE(s.fragments.size(), Session::kMaxPartialMessages);
    for (const auto& [id, pm] : s.fragments) ASSERT_LE(pm.chunks.size(), Session::kMaxFragmentsPerMessage);
  }
  EXPECT_LE(peak, Session::kMaxPartialBytes);
  EXPECT_GT(peak, Session::kMaxPartialBytes / 2);  // the flood did fill it

  // Stale partial messages never block a real one.
  const Bytes msg = notice_message("after", Bytes{1});
  // If room has to be made for message 1000, older entries must go and its first piece must stay
  // until the second arrives.
  auto frags = cut(1000, msg, 2, 90000);
  ASSERT_TRUE(ignored(s.reassemble_fragment(frags[0].command, frags[0].seq, frags[0].body)));
  auto r = s.reassemble_fragment(frags[1].command, frags[1].seq, frags[1].body);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<inbound::Notice>(*r));
}

// Each case goes just past a limit, and the drop is reported as Ignored rather than as an error.
// The byte case rounds down and adds one: a limit of 10000 would give 9 + 1 chunks, or 11000
// bytes. Sending more would reopen message 3 as a new partial message and spoil the final check.
TEST(ReassemblyBounds, OversizedMessagesAreDroppedWhole) {
  struct Case {
    const char* what;
    std::size_t fragments;
    std::size_t chunk;
    std::uint32_t declared_span;  // 0: the real one
  } cases[] = {
      {"too many fragments", Session::kMaxFragmentsPerMessage + 1, 10, 0},
      {"too many bytes", Session::kMaxMessageBytes / 1100 + 1, 1100, 0},
      {"declared span too long", 1, 10, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    Session s = make_session();
    for (std::size_t i = 0; i < c.fragments; ++i) {
      ASSERT_TRUE(ignored(s.reassemble_fragment(kNoticeFrag, 1 + static_cast<std::uint32_t>(i),
                                                fragment_body(3, Bytes(c.chunk, 1)))));
    }
    if (c.declared_span) {
      // Solves the span formula for the first number: 5 - 0xFFFFFFFF + 1 wraps to 7, and 5 - 7 + 1
      // wraps back to 0xFFFFFFFF. The message must be dropped on the declaration alone, with
      // hardly any bytes held.
      ASSERT_TRUE(ignored(s.reassemble_fragment(kLastNotice, 5, fragment_body(3, {}, 5 - c.declared_span + 1))));
    }
    EXPECT_EQ(s.fragments.count(3), 0u) << c.what;
    EXPECT_EQ(s.fragment_bytes(), retained(s)) << c.what;
  }
}

TEST(ReassemblyBounds, FullTableEvictsTheOldestMessage) {
  Session s = make_session();
  // Inserts one message more than the table holds, each with a single one-byte chunk, so the
  // number of messages is the limit reached. The newcomer is accepted and message 1 makes way.
  for (std::uint32_t m = 1; m <= Session::kMaxPartialMessages + 1; ++m) {
    ASSERT_TRUE(ignored(s.reassemble_fragment(kNoticeFrag, m * 10, fragment_body(m, Bytes{1}))));
  }
  EXPECT_EQ(s.fragments.size(), Session::kMaxPartialMessages);
  EXPECT_EQ(s.fragments.count(1), 0u);
  EXPECT_EQ(s.fragments.count(Session::kMaxPartialMessages + 1), 1u);
}

TEST(ReassemblyBounds, ResetEmptiesTheTally) {
  Session s = make_session();
  ASSERT_TRUE(ignored(s.reassemble_fragment(kNoticeFrag, 1, fragment_body(1, Bytes(100, 1)))));
  // The tally is kept apart from the map, so reset has to clear both; leftover bytes would count
  // against later messages.
  s.reset();
  EXPECT_EQ(s.fragment_bytes(), 0u);
  EXPECT_TRUE(s.fragments.empty());
}

}  // namespace
}  // namespace tvx::plane
