// The FEC transport per 1400-byte packet: sending (data frames plus the
// group's parity), receiving without loss, and receiving with one frame of
// every group lost so that each group is rebuilt.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fec.h"

namespace {

using tvx::fec::Bytes;
using tvx::fec::Fec;

// Encoding is timed on one Fec kept for the whole run, its clock moved on before each packet. Both
// decoding rows go through decode_run, which replays frames prepared outside the timing into a new
// Fec each iteration, so no pass remembers the last one's frames. Rates count packets, not frames.
constexpr std::size_t kPacket = 1400;

// Xorshift filler, repeatable per seed. Seed 0 starts at x = 1; a state of zero would stay zero
// and fill the packet with zeros.
Bytes packet(unsigned seed) {
  Bytes p(kPacket);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : p) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return p;
}

// Frames of `groups` full 7 + 3 groups.
std::vector<Bytes> frames_of(std::size_t groups) {
  Fec enc;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < groups * 7; ++i) {
    auto r = enc.encode(packet(static_cast<unsigned>(i)));
    out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

void BM_FecEncode(benchmark::State& state) {
  Fec fec;
  const Bytes p = packet(1);
  std::uint64_t now = 0;
  for (auto _ : state) {
    fec.tick(++now);
    auto r = fec.encode(p);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FecEncode);

void decode_run(benchmark::State& state, bool lose_one) {
  constexpr std::size_t kGroups = 64;
  const auto frames = frames_of(kGroups);
  std::size_t packets = 0;
  for (auto _ : state) {
    Fec fec;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Ten frames make a group, so this drops frames 3, 13, 23 and so on, one per group. The 10
      // must follow the 7 + 3 split.
      if (lose_one && i % 10 == 3) continue;
      auto r = fec.decode(frames[i]);
      packets += r->size();
      benchmark::DoNotOptimize(r);
    }
  }
  // packets already sums over all iterations, so it is not multiplied by their number.
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * kPacket));
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}

void BM_FecDecode(benchmark::State& state) { decode_run(state, false); }
void BM_FecDecodeRebuilding(benchmark::State& state) { decode_run(state, true); }
BENCHMARK(BM_FecDecode);
BENCHMARK(BM_FecDecodeRebuilding);

}  // namespace
