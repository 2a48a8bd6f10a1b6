/*
 * Checks how a batch of packets is sorted into runs of mergeable TCP segments, and how one run
 * becomes a single write behind a virtio-net header. Tests make segments with train(), number them
 * with resequence(), change a field and turn them into bytes with build(). plan_of() then unfolds
 * the resulting plan into lists of packet indices to compare. The merged write is checked field by
 * field against sums worked out by hand, and the checksum routine has a test of its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <functional>
#include <vector>

#include "net/inet_checksum.h"
#include "net/tcp_coalescer.h"
#include "support/tcp_segment.h"

namespace tvx::platform::net {
namespace {

using namespace tvx::platform::testing;
using Runs = std::vector<std::vector<std::uint32_t>>;

// `n` contiguous segments of one flow, `size` payload bytes each.
std::vector<TcpSegment> train(std::size_t n, std::size_t size) {
  // Sequence numbers keep their default here, the same in each segment, so resequence() has to
  // follow before the train is contiguous.
  std::vector<TcpSegment> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The pattern goes on from one segment to the next, so the joined payloads equal one long
    // numbered() block.
    out[i].payload = numbered(size, i * size);
    out[i].id = static_cast<std::uint16_t>(100 + i);
  }
  return out;
}

// Sequence numbers contiguous again after payload sizes changed.
void resequence(std::vector<TcpSegment>& s) {
  // The first number stands and each later one is the previous plus its payload length, wrapping
  // at 32 bits as TCP does.
  for (std::size_t i = 1; i < s.size(); ++i) s[i].seq = s[i - 1].seq + static_cast<std::uint32_t>(s[i - 1].payload.size());
}

// The plan is flat: order holds packet indices and runs holds how many of them belong to each run.
// Order 0 2 1 with runs 2 1 becomes {0, 2}, {1}.
Runs plan_of(const std::vector<Bytes>& packets) {
  CoalescePlan plan;
  coalesce_runs(packets, plan);
  Runs runs;
  std::size_t at = 0;
  for (std::uint32_t n : plan.runs) {
    runs.emplace_back(plan.order.begin() + static_cast<std::ptrdiff_t>(at),
                      plan.order.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  // The run lengths must use up the order exactly, or some index would belong to no run.
  EXPECT_EQ(at, plan.order.size());
  return runs;
}

// Comes after all edits, because the bytes are fixed here.
std::vector<Bytes> build(const std::vector<TcpSegment>& s) {
  std::vector<Bytes> out;
  for (const auto& x : s) out.push_back(x.build());
  return out;
}

TEST(TcpCoalescer, MergesWhatTheKernelWouldMergeAndNothingElse) {
  // edit runs on a train that is already contiguous, so an edit that changes a payload size must
  // resequence again. want lists the runs in output order, each as indices into the batch.
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t size;
    std::function<void(std::vector<TcpSegment>&)> edit;
    Runs want;
  };
  const Bytes ts = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};  // NOP NOP timestamps
  // Three patterns recur. A segment with PSH or a shorter payload may close a run but not continue
  // it. A differing header field starts a new run, which later segments like it may join. A
  // segment unfit for merging stands alone and also parts its neighbours, since the one after it
  // no longer continues the one before.
  const Case cases[] = {
      {"one flow, all alike", 4, 100, [](auto&) {}, {{0, 1, 2, 3}}},
      {"a single segment", 1, 100, [](auto&) {}, {{0}}},
      {"PSH on the last", 3, 100, [](auto& s) { s[2].flags = kAck | kPsh; }, {{0, 1, 2}}},
      {"PSH in the middle ends the run there", 4, 100, [](auto& s) { s[1].flags = kAck | kPsh; }, {{0, 1}, {2, 3}}},
      {"PSH on the first", 3, 100, [](auto& s) { s[0].flags = kAck | kPsh; }, {{0}, {1, 2}}},
      {"a shorter last", 3, 100,
       [](auto& s) {
         s[2].payload.resize(40);
         resequence(s);
       },
       {{0, 1, 2}}},
      {"a shorter one in the middle ends the run", 4, 100,
       [](auto& s) {
         s[1].payload.resize(40);
         resequence(s);
       },
       {{0, 1}, {2, 3}}},
      {"a longer one after the first", 3, 100,
       [](auto& s) {
         // The first segment sets the run's size of 100, so 120 cannot join it. At the new size of
         // 120 the last segment counts as a shorter end.
         s[1].payload.resize(120);
         resequence(s);
       },
       {{0}, {1, 2}}},  // which starts a run of its own size
      {"options alike", 3, 100, [&](auto& s) { for (auto& x : s) x.options = ts; }, {{0, 1, 2}}},
      {"options differ", 3, 100,
       [&](auto& s) {
         for (auto& x : s) x.options = ts;
         // The last byte of the timestamp value, 7 in the others: options have to match byte for
         // byte.
         s[2].options[7] = 8;
       },
       {{0, 1}, {2}}},
      {"acknowledgement differs", 3, 100, [](auto& s) { s[1].ack = s[2].ack = 5001; }, {{0}, {1, 2}}},
      {"window differs", 3, 100, [](auto& s) { s[2].window += 1; }, {{0, 1}, {2}}},
      {"TOS differs", 3, 100, [](auto& s) { s[1].tos = s[2].tos = 0x10; }, {{0}, {1, 2}}},
      {"TTL differs", 3, 100, [](auto& s) { s[1].ttl = s[2].ttl = 63; }, {{0}, {1, 2}}},
      {"DF differs", 3, 100, [](auto& s) { s[1].df = s[2].df = false; }, {{0}, {1, 2}}},
      {"ids apart with DF", 3, 100, [](auto& s) { s[1].id = 7; s[2].id = 7; }, {{0, 1, 2}}},
      {"ids consecutive without DF", 3, 100, [](auto& s) { for (auto& x : s) x.df = false; }, {{0, 1, 2}}},
      {"ids wrap without DF", 3, 100,
       [](auto& s) {
         for (auto& x : s) x.df = false;
         // Ids are 16 bits wide, so 0 follows 0xffff and still counts as consecutive.
         s[0].id = 0xfffe, s[1].id = 0xffff, s[2].id = 0;
       },
       {{0, 1, 2}}},
      {"ids apart without DF", 3, 100,
       [](auto& s) {
         for (auto& x : s) x.df = false;
         // 102 would be next; without DF the jump to 200 ends the run.
         s[2].id = 200;
       },
       {{0, 1}, {2}}},
      {"a gap in the sequence", 3, 100, [](auto& s) { s[2].seq += 1; }, {{0, 1}, {2}}},
      {"a segment sent again", 3, 100, [](auto& s) { s[2] = s[1]; }, {{0, 1}, {2}}},
      {"SYN", 3, 100, [](auto& s) { s[1].flags = kSyn | kAck; }, {{0}, {1}, {2}}},
      {"FIN", 3, 100, [](auto& s) { s[1].flags = kFin | kAck; }, {{0}, {1}, {2}}},
      {"RST", 3, 100, [](auto& s) { s[1].flags = kRst | kAck; }, {{0}, {1}, {2}}},
      {"URG", 3, 100, [](auto& s) { s[1].flags = kUrg | kAck; }, {{0}, {1}, {2}}},
      {"ECE", 3, 100, [](auto& s) { s[1].flags = kEce | kAck; }, {{0}, {1}, {2}}},
      {"CWR", 3, 100, [](auto& s) { s[1].flags = kCwr | kAck; }, {{0}, {1}, {2}}},
      {"no ACK", 3, 100, [](auto& s) { s[1].flags = kPsh; }, {{0}, {1}, {2}}},
      {"IP options", 3, 100, [](auto& s) { s[1].ip_options = {1, 1, 1, 0}; }, {{0}, {1}, {2}}},
      {"more fragments", 3, 100, [](auto& s) { s[1].more_fragments = true; }, {{0}, {1}, {2}}},
      // A later fragment carries no ports: another flow as far as anyone can tell.
      {"a later fragment", 3, 100, [](auto& s) {
         s[1].fragment_offset = 100;
         // Makes the last segment continue the first directly, so the two join across the
         // fragment.
         s[2].seq = s[1].seq;
       }, {{0, 2}, {1}}},
      {"bytes past the IP length", 3, 100, [](auto& s) { s[1].trailing = 4; }, {{0}, {1}, {2}}},
      {"a bad TCP checksum", 3, 100, [](auto& s) { s[1].bad_tcp_checksum = true; }, {{0}, {1}, {2}}},
      {"a bad IP checksum", 3, 100, [](auto& s) { s[1].bad_ip_checksum = true; }, {{0}, {1}, {2}}},
      {"a bare ACK between", 3, 100,
       [](auto& s) {
         s[1].payload.clear();
         // The last segment continues the first directly, yet the empty one between them still
         // ends the run.
         s[2].seq = s[1].seq;
       },
       {{0}, {1}, {2}}},
      {"another flow between", 2, 100,
       [](auto& s) {
         const auto a = s;
         // Each segment goes in twice, and the second copies get another source port below: two
         // flows interleaved packet by packet.
         s = {a[0], a[0], a[1], a[1]};
         s[1].sport = s[3].sport = 40001;
       },
       {{0, 2}, {1, 3}}},
      {"the length cap", 50, 1400, [](auto&) {},
       {[] {
          // A 47th segment would make 65840 bytes, more than the 65535 an IPv4 total length can
          // express, so the last four start a new run.
          std::vector<std::uint32_t> r;
          for (std::uint32_t i = 0; i < 46; ++i) r.push_back(i);  // 40 + 46 * 1400 = 64440
          return r;
        }(),
        {46, 47, 48, 49}}},
      {"the segment cap", 70, 10, [](auto&) {},
       {[] {
          // 64 segments of 10 bytes make only 680 bytes with headers, so here the count is the
          // limit and not the length.
          std::vector<std::uint32_t> r;
          for (std::uint32_t i = 0; i < 64; ++i) r.push_back(i);
          return r;
        }(),
        {64, 65, 66, 67, 68, 69}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = train(c.count, c.size);
    // Must come before the edit, or it would repair the sequence numbers an edit breaks on
    // purpose.
    resequence(s);
    c.edit(s);
    EXPECT_EQ(plan_of(build(s)), c.want);
  }
}

TEST(TcpCoalescer, OtherPacketsKeepTheirPlaceAndEachFlowItsOrder) {
  auto a = train(3, 100);
  auto b = train(2, 200);
  // Another destination address is enough to make this a second flow.
  for (auto& x : b) x.dst = "10.7.0.3";
  resequence(a);
  resequence(b);
  const Bytes udp = ipv4_udp("10.7.0.9", "10.7.0.2", 53, 5353, std::string(30, 'd'));
  // Only the first 8 bytes of an IPv6 header; it still gets a run of its own.
  const Bytes v6 = {0x60, 0, 0, 0, 0, 0, 17, 64};
  // a0 udp b0 a1 v6 b1 a2(PSH) a-after
  auto a_after = a[2];
  // Set after a_after was copied, so that one carries no PSH. It continues a[2] in sequence and
  // id, which leaves the PSH as the one thing keeping it out of the run.
  a[2].flags = kAck | kPsh;
  a_after.seq = a[2].seq + 100;
  a_after.id = a[2].id + 1;
  const std::vector<Bytes> batch = {a[0].build(), udp, b[0].build(), a[1].build(), v6, b[1].build(), a[2].build(),
                                    a_after.build()};
  // The run of a goes at a0's place, b's at b0's; what ends a run stays in it.
  EXPECT_EQ(plan_of(batch), (Runs{{0, 3, 6}, {1}, {2, 5}, {4}, {7}}));
  EXPECT_EQ(plan_of({}), Runs{});
  // Packets too short for a header are not dropped; each keeps its place.
  EXPECT_EQ(plan_of({Bytes{}, Bytes{0x45}}), (Runs{{0}, {1}}));
}

// Reads a field in network byte order; p needs two readable bytes.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

TEST(TcpCoalescer, AMergedWriteCarriesTheHeadersTheKernelExpects) {
  // 10.7.0.9:40000 -> 10.7.0.2:7000, timestamps, DF, 3 x 1000 + 300 bytes, PSH on the last.
  auto s = train(4, 1000);
  for (auto& x : s) x.options = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
  s[3].payload.resize(300);
  s[3].flags = kAck | kPsh;
  resequence(s);
  const auto packets = build(s);
  std::vector<const Bytes*> run;
  // The run points into packets, which must stay alive and unchanged until the write is built.
  for (const auto& p : packets) run.push_back(&p);
  const Bytes w = merged_write(run);
  // The virtio-net header, the IPv4 header, TCP with 12 bytes of options, then 3 * 1000 + 300
  // bytes of payload.
  ASSERT_EQ(w.size(), 10u + 20 + 32 + 3300);

  // Copied out and compared as plain integers, so these fields are in host byte order, unlike the
  // packet fields read with be16().
  VnetHeader h;
  std::memcpy(&h, w.data(), sizeof h);
  EXPECT_EQ(h.flags, 1);     // VIRTIO_NET_HDR_F_NEEDS_CSUM
  EXPECT_EQ(h.gso_type, 1);  // VIRTIO_NET_HDR_GSO_TCPV4
  // 20 bytes of IP and 32 of TCP, which the kernel repeats before each segment it cuts.
  EXPECT_EQ(h.hdr_len, 52);
  // The size of all segments but the last, which may be shorter.
  EXPECT_EQ(h.gso_size, 1000);
  // Counted from the start of the IP header, not of the write; the checksum field lies 16 bytes
  // further on.
  EXPECT_EQ(h.csum_start, 20);
  EXPECT_EQ(h.csum_offset, 16);

  const std::uint8_t* ip = w.data() + 10;
  const std::uint8_t* first = packets[0].data();
  EXPECT_EQ(ip[0], 0x45);
  EXPECT_EQ(ip[1], 0);
  EXPECT_EQ(be16(ip + 2), 20 + 32 + 3300);
  EXPECT_EQ(be16(ip + 4), 100);     // the first's id
  EXPECT_EQ(be16(ip + 6), 0x4000);  // DF, no fragment
  EXPECT_EQ(ip[8], 64);
  EXPECT_EQ(ip[9], 6);
  EXPECT_EQ(std::memcmp(ip + 12, first + 12, 8), 0);
  // By hand: 4500 + 0d18 + 0064 + 4000 + 4006 + 0a07 + 0009 + 0a07 + 0002 = e69b
  // (no carry), inverted 1964.
  EXPECT_EQ(be16(ip + 10), 0x1964);
  const std::uint8_t* tcp = ip + 20;
  // Stops before byte 13, the flags, because those come from the last segment.
  EXPECT_EQ(std::memcmp(tcp, first + 20, 13), 0);  // ports, the first's seq, ack, offset
  EXPECT_EQ(be16(tcp + 14), 8000);
  EXPECT_EQ(tcp[13], kAck | kPsh) << "the last's flags";
  // The header length in 32-bit words, 32 / 4 = 8, sits in the upper half of the byte.
  EXPECT_EQ(tcp[12], 8 << 4);
  // The pseudo-header sum, not inverted: 0a07 + 0009 + 0a07 + 0002 + 0006 + 0d04 (32 + 3300) = 2123.
  EXPECT_EQ(be16(tcp + 16), 0x2123);
  EXPECT_EQ(be16(tcp + 18), 0);
  EXPECT_EQ(std::memcmp(tcp + 20, first + 40, 12), 0);
  EXPECT_EQ(Bytes(w.begin() + 10 + 52, w.end()), numbered(3300)) << "payloads in order";

  // Completed as the kernel completes a partial checksum, the segment checks.
  Bytes done(w.begin() + 10, w.end());
  // The field already holds the pseudo-header sum, so summing the whole segment takes it in, and
  // the inverted result is the final checksum.
  const std::uint16_t c = static_cast<std::uint16_t>(~ones_sum(done.data() + 20, done.size() - 20));
  // Byte 36 is the 20 of the IP header plus the checksum's offset of 16.
  done[36] = static_cast<std::uint8_t>(c >> 8);
  done[37] = static_cast<std::uint8_t>(c);
  EXPECT_EQ(ones_add(pseudo_header_sum(done.data() + 12, 6, static_cast<std::uint16_t>(done.size() - 20)),
                     ones_sum(done.data() + 20, done.size() - 20)),
            0xffff);
  EXPECT_EQ(ones_sum(done.data(), 20), 0xffff);
}

TEST(InetChecksum, KnownSumsAndEveryTailLength) {
  // A textbook IPv4 header (192.168.0.1 -> 192.168.0.199, UDP): checksum b861.
  const std::uint8_t header[20] = {0x45, 0, 0, 0x73, 0, 0, 0x40, 0, 0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0, 0xc7};
  // A header summed together with its own correct checksum gives all ones.
  EXPECT_EQ(ones_sum(header, 20), 0xffff);
  std::uint8_t zeroed[20];
  std::memcpy(zeroed, header, 20);
  // The checksum is computed with its own field as zero, so it is cleared before the sum.
  zeroed[10] = zeroed[11] = 0;
  EXPECT_EQ(static_cast<std::uint16_t>(~ones_sum(zeroed, 20)), 0xb861);
  // Against a word-by-word sum, for lengths around each step of the loop.
  const Bytes data = numbered(300, 7);
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 299, 300}) {
    std::uint32_t sum = 0;
    // An odd last byte is the high half of a word padded with zero: for n = 3 the words are
    // data[0..1] and data[2] << 8. At most 150 words are added, so 32 bits cannot overflow before
    // the carries are folded in.
    for (std::size_t i = 0; i < n; i += 2) sum += (data[i] << 8) | (i + 1 < n ? data[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(ones_sum(data.data(), n), sum) << n;
  }
}

}  // namespace
}  // namespace tvx::platform::net
