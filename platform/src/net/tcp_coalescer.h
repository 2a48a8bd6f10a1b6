// Runs of TCP/IPv4 segments in a batch for the TUN device that the kernel's
// own receive offload would merge, and the headers that make one write of
// each run (one pass of the receiving stack for up to 64 segments).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/vnet_header.h"
#include "platform/bytes.h"

namespace tvx::platform::net {

inline constexpr std::size_t kMaxRunSegments = 64;
inline constexpr std::size_t kMaxRunLength = 65535;  // the merged IP packet
// Room for the vnet header and the largest IP and TCP headers.
inline constexpr std::size_t kMaxRunHead = kVnetHeaderSize + 60 + 60;

// The writes of a batch: `order` lists the packets' indexes in the order
// they are written, `runs` the lengths of its consecutive stretches, each
// one write (a single packet as it is, or two or more merged segments).
struct CoalescePlan {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> runs;
  // Scratch, kept for the next batch.
  std::vector<std::uint32_t> next;
  std::vector<bool> joined;
};

// Splits the batch into runs. Segments of a flow merge when the kernel would
// merge them: IPv4 without options or fragmentation, TCP flags ACK (PSH on
// the last only), same TOS, TTL and DF, IP ids consecutive unless DF is set,
// same acknowledgement, window and options, contiguous sequence numbers,
// payloads of the first's size but for a shorter last one, a valid checksum;
// at most kMaxRunSegments and kMaxRunLength. Runs of different flows may
// interleave in the batch; each run is placed at its first packet, so every
// flow's packets keep their order (and another flow's packets in between go
// after the run).
void coalesce_runs(std::span<const Bytes> packets, CoalescePlan& plan);

// The vnet header followed by the merged IP and TCP header of a run of two
// or more (`segments` in order): the first's headers with the total length,
// the IP checksum, the last's flags and the pseudo-header sum in the TCP
// checksum field. The payloads of every segment follow it. Answers its
// length.
std::size_t merged_head(std::span<const Bytes* const> segments, std::uint8_t out[kMaxRunHead]);

// The header and the payloads in one buffer (what a run's write carries).
Bytes merged_write(std::span<const Bytes* const> segments);

// Where a TCP/IPv4 segment's payload starts (past its IP and TCP headers).
std::size_t tcp_payload_offset(const Bytes& segment);

}  // namespace tvx::platform::net
