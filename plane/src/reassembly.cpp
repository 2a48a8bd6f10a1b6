// Joining the fragments of long server messages, within fixed bounds.

#include "classify.h"
#include "frame_header.h"
#include "packet.h"
#include "session.h"

namespace tvx::plane {

namespace {

using udp_frame::ControlCommand;

bool is_last_fragment(std::uint8_t c) {
  return c == static_cast<std::uint8_t>(ControlCommand::LastRequestFragment) ||
         c == static_cast<std::uint8_t>(ControlCommand::LastNoticeFragment) ||
         c == static_cast<std::uint8_t>(ControlCommand::LastResponseFragment);
}

bool is_response_fragment(std::uint8_t c) {
  return c == static_cast<std::uint8_t>(ControlCommand::ResponseFragment) ||
         c == static_cast<std::uint8_t>(ControlCommand::LastResponseFragment);
}

}  // namespace

// fragment_bytes_ is the sum of bytes over the stored messages, so the size is taken off before
// the erase invalidates the iterator.
void Session::drop_partial(std::map<std::uint32_t, PartialMessage>::iterator it) {
  fragment_bytes_ -= it->second.bytes;
  fragments.erase(it);
}

// keep is the message being filled, to which the caller may hold a reference. Age is the order
// given at creation, not the latest arrival.
void Session::evict_oldest_partial(std::uint32_t keep) {
  auto oldest = fragments.end();
  for (auto it = fragments.begin(); it != fragments.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == fragments.end() || it->second.order < oldest->second.order) oldest = it;
  }
  if (oldest != fragments.end()) drop_partial(oldest);
}

// The body is a u32 message id, then in a last fragment the u32 sequence number of the first
// fragment, then the chunk. A last fragment with seq 12 and first 10 tells that chunks 10, 11 and
// 12 are needed.
PlaneResult<Inbound> Session::reassemble_fragment(std::uint8_t command, std::uint32_t seq,
                                                  ByteView body) {
  pack::PackReader r(body);
  auto m = r.u32();
  if (!m) return fail(PlaneError::malformed());
  const bool last = is_last_fragment(command);
  std::uint32_t first = 0;
  if (last) {
    auto f = r.u32();
    if (!f) return fail(PlaneError::malformed());
    first = *f;
  }
  auto chunk = r.bytes();
  if (!chunk) return fail(PlaneError::malformed());

  auto it = fragments.find(*m);
  const bool created = it == fragments.end();
  if (created) {
    if (fragments.size() >= kMaxPartialMessages) evict_oldest_partial(*m);
    PartialMessage fresh;
    fresh.order = partial_order_++;
    it = fragments.emplace(*m, std::move(fresh)).first;
  }
  PartialMessage& pm = it->second;
  if (last) {
    pm.first_seq = first;
    pm.last_seq = seq;
    pm.last_seen = true;
  }

  // A message that cannot complete within the bounds is dropped whole.
  const std::uint64_t span = std::uint64_t{pm.last_seq - pm.first_seq} + 1;
  auto old = pm.chunks.find(seq);
  const std::size_t old_size = old == pm.chunks.end() ? 0 : old->second.size();
  // A repeated sequence number replaces its chunk, so the old size comes off: 500 stored, with 100
  // replaced by 120, gives 520.
  const std::size_t new_bytes = pm.bytes - old_size + chunk->size();
  const std::size_t new_count = pm.chunks.size() + (old == pm.chunks.end() ? 1 : 0);
  // The 32-bit difference in span stays right when sequence numbers wrap: first 0xFFFFFFFE and
  // last 1 give 3, so span is 4. Adding 1 in 64 bits keeps a difference of 0xFFFFFFFF from
  // becoming a span of 0.
  if ((pm.last_seen && span > kMaxFragmentsPerMessage) || new_count > kMaxFragmentsPerMessage ||
      new_bytes > kMaxMessageBytes) {
    drop_partial(it);
    return Inbound{inbound::Ignored{}};
  }
  // Erasing other map entries leaves pm, it and old valid. The size test ends the loop when this
  // message is the only one left.
  while (fragment_bytes_ - pm.bytes + new_bytes > kMaxPartialBytes && fragments.size() > 1) {
    evict_oldest_partial(*m);
  }

  fragment_bytes_ = fragment_bytes_ - pm.bytes + new_bytes;
  pm.bytes = new_bytes;
  if (old != pm.chunks.end()) {
    old->second = std::move(*chunk);
    return Inbound{inbound::Ignored{}};
  }
  pm.chunks.emplace(seq, std::move(*chunk));
  if (created) return Inbound{inbound::Ignored{}};

  if (!pm.last_seen) return Inbound{inbound::Ignored{}};
  const std::uint32_t expected = pm.last_seq - pm.first_seq + 1;
  if (pm.chunks.size() != expected) return Inbound{inbound::Ignored{}};

  Bytes joined;
  joined.reserve(pm.bytes);
  // The count alone does not prove the range is full, as a chunk may lie outside it, so each
  // number is looked up. Stopping on equality lets s wrap past zero.
  for (std::uint32_t s = pm.first_seq;; ++s) {
    auto c = pm.chunks.find(s);
    if (c == pm.chunks.end()) return Inbound{inbound::Ignored{}};
    joined.insert(joined.end(), c->second.begin(), c->second.end());
    if (s == pm.last_seq) break;
  }
  drop_partial(it);
  Bytes d = lz4_frame::lz4_decompress(joined);

  if (is_response_fragment(command)) {
    pending.erase(*m);
    return Inbound{inbound::Response{*m, std::move(d)}};
  }
  return notice_from_message(d);
}

}  // namespace tvx::plane
