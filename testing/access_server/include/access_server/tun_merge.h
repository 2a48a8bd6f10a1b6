// Runs of TCP/IPv4 segments of one flow written to a TUN device as one
// packet (a virtio-net header asking for segmentation), as a NIC's receive
// offload hands them to the stack: the receiving socket then acknowledges
// per run, as a host behind a real link does, not every second segment.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::access {

using Packet = std::vector<uint8_t>;

constexpr size_t kVnetHeader = 10;
// Virtio-net header + IPv4 header without options + TCP header with options.
constexpr size_t kMaxMergedHead = kVnetHeader + 20 + 60;

// How many packets from `at` on merge into one write (1 when none does):
// IPv4 without options, TCP, the same addresses, ports, ack, window, options
// and header fields; sequence numbers contiguous; equal payloads but a
// shorter last; ACK alone but PSH on the last; each checksum whole; at most
// 64 segments and 65,535 bytes.
size_t tcp_run(const std::vector<Packet>& packets, size_t at);

// The head of the merged write of packets[at, at + count): virtio-net header
// and the first segment's headers with the run's length, PSH of the last and
// the pseudo-header sum for the kernel to finish. Returns its length.
size_t merged_head(const std::vector<Packet>& packets, size_t at, size_t count, uint8_t out[kMaxMergedHead]);

// The head of a packet written as it is: a virtio-net header asking nothing.
extern const uint8_t kPlainVnetHeader[kVnetHeader];

}  // namespace tvx::access
