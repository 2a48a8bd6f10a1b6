// The plane's send and receive paths per 1400-byte incompressible IP packet,
// through the C interface of a ready plane, beside the sum of the primitives
// the path cannot avoid: two AES-CBC passes (data body and envelope), LZ4 and
// CRC-32, and in FEC mode with parity 10 datagrams and one Reed-Solomon group
// per 7 packets. The summary at the end gives the plane's own CPU time per
// packet sent and received, the figure the tunnel process's CPU per forwarded
// packet is held against, and each path beside its primitives. Every figure
// is CPU time (the minimum over repetitions when run with them).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "access_server/envelope.h"
#include "access_server/packet.h"
#include "packet.h"
#include "ready_plane.h"
#include "fec.h"
#include "reed.h"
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

// A plane logged in to the in-process server, set up as tvx_plane_create
// sets it (no event copies); null after reporting why not.
TvxPlaneHandle* ready_plane(InProcessWorld& w, const char* mode, benchmark::State& state) {
  if (!w.build(mode, access::DataReply::Count)) {
    state.SkipWithError("plane not ready");
    return nullptr;
  }
  w.plane().set_packet_events(false);
  return w.handle.get();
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

// The primitives of FEC mode with parity per packet, like for like with
// BM_PlaneSend/mode:0: every 7 packets make 7 data and 3 parity datagrams
// (1400-byte shards), and one Reed-Solomon encode of the group.
void BM_SendPrimitivesFec(benchmark::State& state) {
  const Bytes packet = incompressible(kPacket + 16, 1);
  auto aes = *plane::aes_cbc::Cipher::create(Bytes(32, 0x11));
  auto shuf = *plane::aes_cbc::Cipher::create(Bytes(16, 0x22));
  const auto data_iv = plane::wire::iv_bytes(plane::wire::kDataIv);
  const auto shuf_iv = plane::wire::iv_bytes(plane::wire::kShuffleIv);
  const auto rs = *reed::ReedSolomon::create(7, 3);
  std::vector<Bytes> shards(7, Bytes(packet.begin(), packet.end()));
  std::vector<Bytes> parity(3, Bytes(packet.size()));
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (auto& d : shards) in.push_back(d.data());
  for (auto& p : parity) out.push_back(p.data());
  for (auto _ : state) {
    (void)rs.encode_into(in, out, packet.size());
    for (int d = 0; d < 10; ++d) {
      Bytes lz = plane::lz4_frame::lz4_compress(packet);
      auto body = aes.cbc_encrypt_padded(data_iv, lz, true);
      benchmark::DoNotOptimize(plane::shuffle::crc32(*body));
      auto env = shuf.cbc_encrypt_padded(shuf_iv, *body, false);
      benchmark::DoNotOptimize(env);
    }
  }
  state.SetItemsProcessed(state.iterations() * 7);
}
BENCHMARK(BM_SendPrimitivesFec);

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
  TvxPlaneHandle* h = ready_plane(w, mode == 2 ? "kcp" : "fec", state);
  if (!h) return;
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
  TvxPlaneHandle* h = ready_plane(w, "fec", state);
  if (!h) return;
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

// push and take_tun of what a server sends in FEC mode with parity: 7 data
// and 3 parity frames per 7 packets, sealed by the stand-in's own code. One
// item is one packet delivered, so the parity's cost is in it.
void BM_PlaneReceiveFec(benchmark::State& state) {
  InProcessWorld w;
  TvxPlaneHandle* h = ready_plane(w, "fec", state);
  if (!h) return;
  access::XorShift rng(5);
  fec::Fec server_fec;
  std::vector<Bytes> datagrams;
  std::uint32_t made = 0;
  // The next 64 groups, so no frame is ever pushed twice.
  auto refill = [&] {
    datagrams.clear();
    for (std::uint32_t n = 0; n < 7 * 64; ++n) {
      const Bytes p = incompressible(kPacket, 100 + made++ % 1024);
      auto frames = server_fec.encode(p);
      for (const Bytes& frame : *frames) {
        auto payload = access::build_server_data('A', access::view(frame), access::view(w.aes_key));
        datagrams.push_back(*access::seal(access::view(*payload), access::view(w.shuf_key), rng));
      }
    }
  };
  refill();
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  drain(h, buf);
  std::size_t i = 0;
  std::int64_t delivered = 0;
  for (auto _ : state) {
    if (i == datagrams.size()) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
    const Bytes& d = datagrams[i++];
    if (tvx_plane_push(h, d.data(), d.size()) != 0) {
      state.SkipWithError("push failed");
      break;
    }
    while (tvx_plane_take_tun(h, buf.data(), buf.size()) > 0) ++delivered;
    drain(h, buf);  // loss reports
  }
  if (delivered == 0) state.SkipWithError("nothing delivered");
  state.SetItemsProcessed(delivered);
}
BENCHMARK(BM_PlaneReceiveFec);

// Prints the plane's CPU per packet from the rows of this run.
class PerPacketReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      if (r.run_type == Run::RT_Aggregate) continue;
      const auto items = r.counters.find("items_per_second");
      if (items == r.counters.end() || items->second.value <= 0) continue;
      // CPU ns per item: items_per_second is counted on CPU time.
      const double ns = 1e9 / items->second.value;
      auto [it, fresh] = ns_.emplace(r.run_name.str(), ns);
      if (!fresh) it->second = std::min(it->second, ns);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto get = [&](const char* name) { auto it = ns_.find(name); return it == ns_.end() ? -1.0 : it->second; };
    const double send_fec = get("BM_PlaneSend/mode:0"), recv_fec = get("BM_PlaneReceiveFec");
    const double send_kcp = get("BM_PlaneSend/mode:2"), recv_bare = get("BM_PlaneReceive");
    if (send_fec > 0 && recv_fec > 0) {
      std::printf("plane CPU per packet, FEC with parity: send %.2f us + receive %.2f us = %.2f us\n", send_fec / 1e3,
                  recv_fec / 1e3, (send_fec + recv_fec) / 1e3);
    }
    if (send_kcp > 0 && recv_bare > 0) {
      std::printf("plane CPU per packet, KCP: send %.2f us + receive %.2f us = %.2f us\n", send_kcp / 1e3,
                  recv_bare / 1e3, (send_kcp + recv_bare) / 1e3);
    }
    const double prims_fec = get("BM_SendPrimitivesFec"), prims = get("BM_SendPrimitives");
    const double recv_prims = get("BM_ReceivePrimitives");
    if (send_fec > 0 && prims_fec > 0) std::printf("FEC send path / its primitives: %.2f\n", send_fec / prims_fec);
    if (get("BM_PlaneSend/mode:1") > 0 && prims > 0) {
      std::printf("FEC send without parity / its primitives: %.2f\n", get("BM_PlaneSend/mode:1") / prims);
    }
    if (recv_bare > 0 && recv_prims > 0) std::printf("receive path / its primitives: %.2f\n", recv_bare / recv_prims);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PerPacketReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
