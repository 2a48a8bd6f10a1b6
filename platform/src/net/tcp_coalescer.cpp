#include "net/tcp_coalescer.h"

#include <netinet/in.h>

#include <array>
#include <cstring>

#include "net/inet_checksum.h"

namespace tvx::platform::net {
namespace {

constexpr std::uint32_t kNone = 0xffffffff;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
// Flows followed at once; past that the oldest run ends early (merely shorter).
constexpr std::size_t kOpenRuns = 16;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

struct Segment {
  bool keyed = false;      // TCP/IPv4 with its ports: a flow of its own
  bool mergeable = false;  // may join or start a run
  std::size_t tcp_header = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

Segment inspect(const Bytes& b) {
  Segment s;
  const std::uint8_t* p = b.data();
  if (b.size() < 20 || p[0] >> 4 != 4 || p[9] != IPPROTO_TCP) return s;
  const std::size_t ihl = (p[0] & 0x0f) * 4u;
  const bool later_fragment = (be16(p + 6) & 0x1fff) != 0;
  if (ihl < 20 || later_fragment || b.size() < ihl + 4) return s;
  s.keyed = true;
  const bool more_fragments = p[6] & 0x20;
  if (ihl != 20 || more_fragments || be16(p + 2) != b.size() || b.size() > kMaxRunLength || b.size() < 40) return s;
  const std::uint8_t* t = p + 20;
  const std::size_t doff = (t[12] >> 4) * 4u;
  if (doff < 20 || 20 + doff >= b.size()) return s;  // no payload: nothing to merge
  s.flags = t[13];
  if (s.flags != kAck && s.flags != (kAck | kPsh)) return s;
  // The kernel drops a segment with a bad checksum; merged, it would not look.
  if (ones_sum(p, 20) != 0xffff) return s;
  const auto tcp_length = static_cast<std::uint16_t>(b.size() - 20);
  if (ones_add(pseudo_header_sum(p + 12, IPPROTO_TCP, tcp_length), ones_sum(t, tcp_length)) != 0xffff) return s;
  s.mergeable = true;
  s.tcp_header = doff;
  s.payload = b.size() - 20 - doff;
  s.seq = be32(t + 4);
  return s;
}

struct OpenRun {
  const std::uint8_t* head;  // the first segment
  std::uint32_t tail;        // index of the last segment so far
  std::size_t count;
  std::size_t length;  // of the merged packet
  std::size_t segment_size;
  std::uint32_t next_seq;
  std::uint16_t last_id;
};

bool same_flow(const std::uint8_t* a, const std::uint8_t* b) {
  const std::size_t ia = (a[0] & 0x0f) * 4u, ib = (b[0] & 0x0f) * 4u;
  return std::memcmp(a + 12, b + 12, 8) == 0 && std::memcmp(a + ia, b + ib, 4) == 0;
}

// Everything but the length, ids, sequence number, flags and checksums
// matches the run's first segment.
bool same_headers(const std::uint8_t* head, const std::uint8_t* p, std::size_t tcp_header) {
  const std::uint8_t* h = head + 20;
  const std::uint8_t* t = p + 20;
  return head[1] == p[1] && head[8] == p[8] && (head[6] & 0x40) == (p[6] & 0x40) &&
         std::memcmp(h + 8, t + 8, 5) == 0 &&   // acknowledgement, data offset and reserved bits
         std::memcmp(h + 14, t + 14, 2) == 0 &&  // window
         std::memcmp(h + 20, t + 20, tcp_header - 20) == 0;  // options
}

}  // namespace

void coalesce_runs(std::span<const Bytes> packets, CoalescePlan& plan) {
  const std::size_t n = packets.size();
  plan.order.clear();
  plan.runs.clear();
  // next[i]: the segment after i in its run; kNone for the last; a packet
  // that follows another in a run is marked so it is not written at its place.
  plan.next.assign(n, kNone);
  plan.joined.assign(n, false);
  auto& joined = plan.joined;
  std::array<OpenRun, kOpenRuns> open;
  std::size_t open_count = 0;
  auto close = [&](std::size_t k) { open[k] = open[--open_count]; };

  for (std::size_t i = 0; i < n; ++i) {
    const Segment s = inspect(packets[i]);
    if (!s.keyed) continue;
    const std::uint8_t* p = packets[i].data();
    std::size_t k = 0;
    while (k < open_count && !same_flow(open[k].head, p)) ++k;
    if (k < open_count) {
      OpenRun& r = open[k];
      const bool df = p[6] & 0x40;
      const bool fits = s.mergeable && s.payload <= r.segment_size && s.seq == r.next_seq &&
                        r.length + s.payload <= kMaxRunLength && (df || be16(p + 4) == std::uint16_t(r.last_id + 1)) &&
                        same_headers(r.head, p, s.tcp_header);
      if (fits) {
        plan.next[r.tail] = static_cast<std::uint32_t>(i);
        joined[i] = true;
        r.tail = static_cast<std::uint32_t>(i);
        ++r.count;
        r.length += s.payload;
        r.next_seq += static_cast<std::uint32_t>(s.payload);
        r.last_id = be16(p + 4);
        const bool ends = s.payload < r.segment_size || (s.flags & kPsh) || r.count == kMaxRunSegments ||
                          r.length + r.segment_size > kMaxRunLength;
        if (ends) close(k);
        continue;
      }
      close(k);  // this flow's later segments go after this one
    }
    if (!s.mergeable || (s.flags & kPsh)) continue;
    if (open_count == kOpenRuns) close(0);
    open[open_count++] = OpenRun{p, static_cast<std::uint32_t>(i), 1, packets[i].size(), s.payload,
                                 s.seq + static_cast<std::uint32_t>(s.payload), be16(p + 4)};
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (joined[i]) continue;
    std::uint32_t count = 0;
    for (std::uint32_t j = static_cast<std::uint32_t>(i); j != kNone; j = plan.next[j]) {
      plan.order.push_back(j);
      ++count;
    }
    plan.runs.push_back(count);
  }
}

std::size_t tcp_payload_offset(const Bytes& segment) {
  return (segment[0] & 0x0f) * 4u + (segment[(segment[0] & 0x0f) * 4u + 12] >> 4) * 4u;
}

std::size_t merged_head(std::span<const Bytes* const> segments, std::uint8_t out[kMaxRunHead]) {
  const Bytes& first = *segments.front();
  const std::size_t headers = tcp_payload_offset(first);
  std::size_t length = headers;
  for (const Bytes* s : segments) length += s->size() - headers;
  tcp4_gso_header(out, 20, static_cast<std::uint16_t>(headers), static_cast<std::uint16_t>(first.size() - headers));
  std::uint8_t* ip = out + kVnetHeaderSize;
  std::memcpy(ip, first.data(), headers);
  put16(ip + 2, static_cast<std::uint16_t>(length));
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<std::uint16_t>(~ones_sum(ip, 20)));
  std::uint8_t* tcp = ip + 20;
  tcp[13] = (*segments.back())[20 + 13];
  put16(tcp + 16, pseudo_header_sum(ip + 12, IPPROTO_TCP, static_cast<std::uint16_t>(length - 20)));
  return kVnetHeaderSize + headers;
}

Bytes merged_write(std::span<const Bytes* const> segments) {
  std::uint8_t head[kMaxRunHead];
  const std::size_t head_length = merged_head(segments, head);
  const std::size_t headers = head_length - kVnetHeaderSize;
  Bytes out(head, head + head_length);
  for (const Bytes* s : segments) out.insert(out.end(), s->begin() + static_cast<std::ptrdiff_t>(headers), s->end());
  return out;
}

}  // namespace tvx::platform::net
