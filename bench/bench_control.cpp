// Per-datagram costs of the control channel: classifying what arrives (data
// packets pass through the same classifier), building frames, and the resend pass.

#include <benchmark/benchmark.h>

#include "classify.h"
#include "frames.h"
#include "packet.h"

namespace {

using namespace tvx::plane;

constexpr std::uint64_t kSid = 0xABCDEF;

Session make_session() {
  Session s(Bytes(32, 9), Bytes(32, 0x42), Bytes(32, 0x11), Bytes(16, 0x22), 1000);
  s.session_id = kSid;
  return s;
}

Bytes server_data_packet(Session& s, std::size_t n, XorShiftRng& rng) {
  Bytes contents(n, 0x45);
  auto sealed = aes_cbc::encode_aes_with_len(s.aes_key.view(), lz4_frame::lz4_compress(contents), true,
                                             wire::iv_bytes(wire::kDataIv));
  Bytes p{0x45};
  p.insert(p.end(), sealed->begin(), sealed->end());
  return *shuffle::shuf_packet(p, s.shuf_key.view(), rng);
}

void BM_ClassifyDataPacket(benchmark::State& state) {
  Session s = make_session();
  XorShiftRng rng(1);
  const Bytes dg = server_data_packet(s, static_cast<std::size_t>(state.range(0)), rng);
  for (auto _ : state) benchmark::DoNotOptimize(decode_datagram(s, dg, 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ClassifyDataPacket)->Arg(64)->Arg(1400);

void BM_ClassifyAcknowledgement(benchmark::State& state) {
  Session s = make_session();
  XorShiftRng rng(2);
  // Our own ack frame has the server's layout too; a fresh number each round
  // would grow nothing, so the same copy runs the duplicate path after the first.
  const Bytes dg = *build_ack_frame(s, 5, rng);
  for (auto _ : state) benchmark::DoNotOptimize(decode_datagram(s, dg, 0));
}
BENCHMARK(BM_ClassifyAcknowledgement);

void BM_BuildMessage(benchmark::State& state) {
  Session s = make_session();
  XorShiftRng rng(3);
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x33);
  std::uint64_t now = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_message_frames(s, 4, s.next_seq(), "qauth", data, rng, ++now));
    s.pending.clear();
  }
}
BENCHMARK(BM_BuildMessage)->Arg(200)->Arg(4000);

void BM_RetransmitPass(benchmark::State& state) {
  Session s = make_session();
  for (std::uint32_t i = 1; i <= static_cast<std::uint32_t>(state.range(0)); ++i) {
    s.track_pending(i, i, Bytes(48, 1), 0);
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.retransmit_due(100));  // nothing due yet
}
BENCHMARK(BM_RetransmitPass)->Arg(4)->Arg(64);

}  // namespace
