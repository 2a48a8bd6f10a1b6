// The plane's send and receive paths per 1400-byte incompressible IP packet,
// through the C interface of a ready plane, beside the sum of the primitives
// the path cannot avoid: two AES-CBC passes (data body and envelope), LZ4 and
// CRC-32. Compare the rows of one run: the send path should stay within about
// 1.3 times its primitives.

#include <benchmark/benchmark.h>

#include <random>

#include "access_server/src/envelope.h"
#include "access_server/src/packet.h"
#include "packet.h"
#include "ready_plane.h"
#include "fec.h"
#include "shuffle.h"

using namespace tvx;
using namespace tvx::plane_test;

namespace {

constexpr std::size_t kPacket = 1400;

Bytes incompressible(std::size_t n, std::uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  b[0] = 0x45;
  return b;
}

void drain(TvxPlaneHandle* h, std::vector<std::uint8_t>& buf) {
  while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
  }
}

// The primitives of one outgoing data packet, on keyed contexts as the plane
// keeps them.
void BM_SendPrimitives(benchmark::State& state) {
  const Bytes packet = incompressible(kPacket, 1);
  auto aes = *plane::aes_cbc::Cipher::create(Bytes(32, 0x11));
  auto shuf = *plane::aes_cbc::Cipher::create(Bytes(16, 0x22));
  const auto data_iv = plane::wire::iv_bytes(plane::wire::kDataIv);
  const auto shuf_iv = plane::wire::iv_bytes(plane::wire::kShuffleIv);
  for (auto _ : state) {
    Bytes lz = plane::lz4_frame::lz4_compress(packet);
    auto body = aes.cbc_encrypt_padded(data_iv, lz, true);
    benchmark::DoNotOptimize(plane::shuffle::crc32(*body));
    auto env = shuf.cbc_encrypt_padded(shuf_iv, *body, false);
    benchmark::DoNotOptimize(env);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendPrimitives);

// A server datagram around one FEC loss report of `loss` percent.
Bytes loss_report(const InProcessWorld& w, std::uint8_t loss, access::XorShift& rng) {
  fec::FecFrame f;
  f.type = fec::kTypeLossReport;
  f.payload = {loss};
  auto payload = access::build_server_data('A', access::view(fec::write_frame(f)), access::view(w.aes_key));
  return *access::seal(access::view(*payload), access::view(w.shuf_key), rng);
}

// tun_send and pull. Mode 0: FEC as it starts, 10 frames per 7 packets with
// parity; mode 1: FEC after the peer reported no loss, no parity; mode 2: KCP,
// one segment per packet, its datagrams handed to the server (and the acks
// back) outside the timing.
void BM_PlaneSend(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  InProcessWorld w;
  if (!w.build(mode == 2 ? "kcp" : "fec", access::DataReply::Count)) {
    state.SkipWithError("plane not ready");
    return;
  }
  TvxPlaneHandle* h = w.handle.get();
  if (mode == 1) {
    access::XorShift rng(9);
    for (int i = 0; i < 8; ++i) {
      const Bytes r = loss_report(w, 0, rng);
      (void)tvx_plane_push(h, r.data(), r.size());
    }
    if (w.plane().fec().setting().parity != 0) {
      state.SkipWithError("parity still on");
      return;
    }
  }
  const Bytes packet = incompressible(kPacket, 2);
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  drain(h, buf);
  std::size_t n = 0;
  for (auto _ : state) {
    if (tvx_plane_tun_send(h, packet.data(), packet.size()) != 0) {
      state.SkipWithError("tun_send failed");
      break;
    }
    if (mode != 2) {
      drain(h, buf);
    } else if (++n % 128 == 0) {
      state.PauseTiming();
      w.exchange(1);
      w.exchange(1);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaneSend)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

// The primitives of one received packet: two AES-CBC decryptions, CRC-32 and
// LZ4 of the stored body.
void BM_ReceivePrimitives(benchmark::State& state) {
  const Bytes packet = incompressible(kPacket, 3);
  auto aes = *plane::aes_cbc::Cipher::create(Bytes(32, 0x11));
  auto shuf = *plane::aes_cbc::Cipher::create(Bytes(16, 0x22));
  const auto data_iv = plane::wire::iv_bytes(plane::wire::kDataIv);
  const auto shuf_iv = plane::wire::iv_bytes(plane::wire::kShuffleIv);
  const Bytes lz = plane::lz4_frame::lz4_compress(packet);
  const Bytes body = *aes.cbc_encrypt_padded(data_iv, lz, true);
  const Bytes env = *shuf.cbc_encrypt_padded(shuf_iv, body, false);
  for (auto _ : state) {
    auto opened = shuf.cbc_crypt(shuf_iv, env, false);
    benchmark::DoNotOptimize(plane::shuffle::crc32(*opened));
    auto inner = aes.cbc_crypt(data_iv, *opened, false);
    benchmark::DoNotOptimize(plane::lz4_frame::lz4_decompress(plane::ByteView(*inner).subspan(4, lz.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePrimitives);

// push (which polls) and take_tun of server datagrams carrying bare IP
// packets, sealed by the stand-in's own code.
void BM_PlaneReceive(benchmark::State& state) {
  InProcessWorld w;
  if (!w.build("fec", access::DataReply::Count)) {
    state.SkipWithError("plane not ready");
    return;
  }
  TvxPlaneHandle* h = w.handle.get();
  access::XorShift rng(5);
  std::vector<Bytes> datagrams;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const Bytes p = incompressible(kPacket, 10 + i);
    auto payload = access::build_server_data(0x45, access::view(p), access::view(w.aes_key));
    datagrams.push_back(*access::seal(access::view(*payload), access::view(w.shuf_key), rng));
  }
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  drain(h, buf);
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& d = datagrams[i++ % datagrams.size()];
    if (tvx_plane_push(h, d.data(), d.size()) != 0 || tvx_plane_take_tun(h, buf.data(), buf.size()) <= 0) {
      state.SkipWithError("packet not delivered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaneReceive);

}  // namespace
