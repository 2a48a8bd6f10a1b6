// Numbering, retransmission and acknowledgement of the client's control frames.

#include <algorithm>
#include <limits>

#include "session.h"

namespace tvx::plane {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps at the maximum, so a deadline computed from a clock near the top of the range cannot wrap
// round into the past and look overdue.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }
// Gives 0 when b is the larger, so a clock reading behind a stored time counts as no time passed
// rather than a huge age.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// A range with first above last covers both ends of the number space: 0xFFFFFFF0 to 5 matches
// 0xFFFFFFF8 and 3 but not 6.
bool seq_in_ranges(std::uint32_t seq,
                   std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges) {
  for (auto [first, last] : ranges) {
    if (first <= last ? (seq >= first && seq <= last) : (seq >= first || seq <= last)) return true;
  }
  return false;
}

std::uint32_t Session::next_seq() {
  ++seq_counter;
  if (seq_counter == 0) seq_counter = 1;
  return seq_counter;
}

void Session::track_pending(std::uint32_t seq, std::uint32_t message_id, Bytes frame,
                            std::uint64_t clock_ms) {
  // With an rto of 230 ms the first wait is 230 before a session exists and 345 within one. The
  // floor plays no part here; retransmit_due applies it to later waits.
  std::uint64_t interval = rto_ms + (session_id != 0 ? rto_ms / 2 : 0);
  PendingFrame p;
  p.frame = std::move(frame);
  p.next_resend_ms = add_sat(clock_ms, interval);
  p.first_send_ms = clock_ms;
  p.seq = seq;
  p.message_id = message_id;
  p.send_count = 1;
  p.marker = 0;
  pending.insert_or_assign(seq, std::move(p));
}

// Returns copies of the frames to send now and drops those past their age or send limit. Silence
// alone does not end the session: a frame must also be given up during it.
std::vector<DueFrame> Session::retransmit_due(std::uint64_t clock_ms) {
  std::vector<DueFrame> due;
  if (pending.empty()) return due;

  const std::uint64_t now_s = clock_ms / 1000;
  const std::uint64_t silent_ms = sub_sat(clock_ms, last_heard_ms);
  const bool dead_candidate = silent_ms >= kPeerSilenceMs && session_id != 0;
  bool dead = false;

  for (auto it = pending.begin(); it != pending.end();) {
    PendingFrame& p = it->second;
    const std::uint64_t age_s = sub_sat(now_s, p.first_send_ms / 1000);
    // The first send counts, so a frame goes out at most kMaxSends times. Age is a difference of
    // whole seconds: sent at 1999 ms, a frame reaches age 30 at 31000 ms, after 29001 ms.
    if (age_s >= kGiveUpAgeS || p.send_count >= kMaxSends) {
      if (dead_candidate) dead = true;
      it = pending.erase(it);
      continue;
    }
    if (p.next_resend_ms <= clock_ms) {
      const std::uint32_t c = p.send_count;
      p.send_count = c + 1;
      const std::uint64_t base = std::max(rto_ms, rto_floor_ms);
      std::uint64_t interval;
      // c counts the sends before this one. From the fourth on, the factor cycles: with a base of
      // 230, c = 4, 5, 6 give waits of 460, 500 (690 capped) and 230.
      if (c < 4) {
        interval = session_id != 0 ? base + base / 2 : base;
      } else {
        interval = std::min<std::uint64_t>(base * ((c % 3) + 1), kBackoffCapMs);
      }
      p.next_resend_ms = add_sat(clock_ms, interval);
      due.push_back(DueFrame{p.marker, p.frame});
    }
    ++it;
  }

  // Left until after the loop because reset clears the map being walked. Frames already copied
  // into due are still returned.
  if (dead) {
    reset();
  }
  return due;
}

PlaneStatus Session::apply_acks(ByteView body, std::uint64_t clock_ms) {
  if (body.empty()) return fail(PlaneError::malformed());
  const std::size_t count = body[0];
  if (body.size() - 1 < count * 8) return fail(PlaneError::malformed());

  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(count);
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = body.data() + 1 + i * 8;
    const std::uint32_t first = pack::get_u32_be(p);
    const std::uint32_t last = pack::get_u32_be(p + 4);
    // Any range naming 0xFFFFFFFF voids the whole frame.
    if (first == 0xFFFFFFFFu || last == 0xFFFFFFFFu) return {};
    ranges.emplace_back(first, last);
    top = std::max(top, last);
  }

  for (auto it = pending.begin(); it != pending.end();) {
    if (seq_in_ranges(it->first, ranges)) {
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  // A later frame got through, so earlier ones still pending were likely lost.
  const std::uint64_t due_at = sub_sat(sub_sat(clock_ms, rto_ms), 20);
  // The map is ordered by number, so the walk can stop at the first one above top. If 5, 6 and 7
  // are pending and only 7 is acknowledged, 5 and 6 become due at once, keeping their age and send
  // count.
  for (auto& [seq, p] : pending) {
    if (seq > top) break;
    p.next_resend_ms = due_at;
  }
  return {};
}

// Keys, the sequence counter and the measured rto survive. With the id back at 0, accept_handshake
// can open a new session, and that also clears peer_dead.
void Session::reset() {
  session_id = 0;
  ping_enabled = false;
  peer_dead = true;
  pending.clear();
  fragments.clear();
  fragment_bytes_ = 0;
}

}  // namespace tvx::plane
