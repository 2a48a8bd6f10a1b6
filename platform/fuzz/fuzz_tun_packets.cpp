// Packets on their way to the TUN device, as the writer plans and merges
// them, and bytes read from it behind their virtio-net header. Every packet
// is written exactly once, each run is one flow in the batch's order, and a
// merged write is as long as its headers and payloads.
//
// Input: packets, each behind a 2-byte big-endian length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/tcp_coalescer.h"
#include "net/vnet_header.h"

using namespace tvx::platform;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::vector<std::uint8_t> copy(data, data + size);
    if (auto at = net::read_packet(copy.data(), copy.size())) {
      check(at->first == net::kVnetHeaderSize && at->first + at->second == copy.size());
    }
  }
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i + 2 <= size;) {
    const std::size_t n = std::size_t{data[i]} << 8 | data[i + 1];
    i += 2;
    const std::size_t take = n < size - i ? n : size - i;
    packets.emplace_back(data + i, data + i + take);
    i += take;
  }
  net::CoalescePlan plan;
  net::coalesce_runs(packets, plan);
  check(plan.order.size() == packets.size());
  std::vector<bool> seen(packets.size(), false);
  std::size_t at = 0;
  for (const std::uint32_t count : plan.runs) {
    check(count > 0 && at + count <= plan.order.size());
    std::vector<const Bytes*> run;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t i = plan.order[at + k];
      check(i < packets.size() && !seen[i]);
      check(k == 0 || i > plan.order[at + k - 1]);
      seen[i] = true;
      run.push_back(&packets[i]);
    }
    at += count;
    if (count < 2) continue;
    check(count <= net::kMaxRunSegments);
    const Bytes w = net::merged_write(run);
    const std::size_t headers = net::tcp_payload_offset(*run[0]);
    std::size_t want = net::kVnetHeaderSize + headers;
    for (const Bytes* p : run) want += p->size() - headers;
    check(w.size() == want && w.size() - net::kVnetHeaderSize <= net::kMaxRunLength);
    check((std::size_t{w[12]} << 8 | w[13]) == w.size() - net::kVnetHeaderSize);
  }
  return 0;
}
