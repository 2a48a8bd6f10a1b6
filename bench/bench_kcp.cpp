// KCP mode against a peer that closed its window: one window tell of 0, then
// packets from the virtual interface through tvx_plane_tun_send. The send
// buffer must stop growing and a send must cost the same whether 1,000 or
// 100,000 packets came before it. Reference row in the same run: the same
// plane with the window open, its datagrams handed to the server and the acks
// back every 64 packets.
//
// Counters: cpu_ns_first / cpu_ns_last are thread CPU ns per send over the
// first and the last tenth of the flood; send_buffer_kb is what the KCP send
// buffer holds at the end; rss_growth_kb is how much the process's resident
// memory grew during the flood.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <random>

#include "ready_plane.h"

using namespace tvx;
using namespace tvx::plane_test;

namespace {

constexpr std::size_t kPacket = 1400;

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

long rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Bytes packet_bytes() {
  std::mt19937 g(1);
  Bytes b(kPacket);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  b[0] = 0x45;
  return b;
}

// A ready KCP-mode plane whose peer has just closed its window; false on a fault.
bool closed_window(InProcessWorld& w, benchmark::State& state) {
  if (!w.build("kcp", access::DataReply::Count)) {
    state.SkipWithError("plane not ready");
    return false;
  }
  TvxPlaneHandle* h = w.handle.get();
  const Bytes closed = w.kcp_window_tell(0);
  (void)tvx_plane_push(h, closed.data(), closed.size());
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
  }
  return true;
}

// Arg: packets in the flood.
void BM_KcpClosedWindowFlood(benchmark::State& state) {
  const int packets = static_cast<int>(state.range(0));
  const int tenth = packets / 10;
  const Bytes packet = packet_bytes();
  double first = 0, last = 0, buffered_kb = 0, rss_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    InProcessWorld w;
    if (!closed_window(w, state)) return;
    TvxPlaneHandle* h = w.handle.get();
    const long rss_before = rss_kb();
    state.ResumeTiming();

    std::uint64_t t0 = thread_cpu_ns(), first_ns = 0, last_start = 0;
    for (int i = 0; i < packets; ++i) {
      if (i == tenth) first_ns = thread_cpu_ns() - t0;
      if (i == packets - tenth) last_start = thread_cpu_ns();
      if (tvx_plane_tun_send(h, packet.data(), packet.size()) != 0) {
        state.SkipWithError("tun_send refused");
        return;
      }
    }
    const std::uint64_t last_ns = thread_cpu_ns() - last_start;

    state.PauseTiming();
    first = static_cast<double>(first_ns) / tenth;
    last = static_cast<double>(last_ns) / tenth;
    buffered_kb = static_cast<double>(w.plane().kcp().send_buffered_bytes()) / 1024;
    rss_growth = static_cast<double>(rss_kb() - rss_before);
    state.ResumeTiming();
  }
  state.counters["cpu_ns_first"] = first;
  state.counters["cpu_ns_last"] = last;
  state.counters["send_buffer_kb"] = buffered_kb;
  state.counters["rss_growth_kb"] = rss_growth;
  state.SetItemsProcessed(state.iterations() * packets);
}
BENCHMARK(BM_KcpClosedWindowFlood)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One send into a closed window after `queued` packets; per-send CPU time.
void BM_KcpClosedWindowSend(benchmark::State& state) {
  InProcessWorld w;
  if (!closed_window(w, state)) return;
  TvxPlaneHandle* h = w.handle.get();
  const Bytes packet = packet_bytes();
  for (std::int64_t i = 0; i < state.range(0); ++i) (void)tvx_plane_tun_send(h, packet.data(), packet.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tvx_plane_tun_send(h, packet.data(), packet.size()));
  }
  state.counters["send_buffer_kb"] = static_cast<double>(w.plane().kcp().send_buffered_bytes()) / 1024;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KcpClosedWindowSend)->Arg(0)->Arg(1000)->Arg(100000)->MeasureProcessCPUTime();

// Reference: the same send with the window open and the peer acknowledging.
void BM_KcpOpenWindowSend(benchmark::State& state) {
  InProcessWorld w;
  if (!w.build("kcp", access::DataReply::Count)) {
    state.SkipWithError("plane not ready");
    return;
  }
  TvxPlaneHandle* h = w.handle.get();
  const Bytes packet = packet_bytes();
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tvx_plane_tun_send(h, packet.data(), packet.size()));
    if (++n % 64 == 0) {
      state.PauseTiming();
      w.exchange(1);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KcpOpenWindowSend)->MeasureProcessCPUTime();

}  // namespace
