// Per-datagram costs of the plane's ciphers, envelope, data packets and LZ4,
// and the envelope's CRC-32 beside zlib's (the same CRC), by CPU time.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "aes_cbc.h"
#include "packet.h"
#include "shuffle.h"

namespace {

using namespace tvx::plane;

// Sized 32 bytes for an AES-256 key, where the 16 of kShuf make an AES-128 one. The parentheses
// matter: braces would make a two-byte list.
const Bytes kAes(32, 0x11);
const Bytes kShuf(16, 0x22);

// The fixed seed gives the same bytes on every call, so runs and the two CRC benchmarks compare
// equal input.
Bytes body(std::size_t n, bool compressible) {
  Bytes b(n);
  XorShiftRng rng(99);
  if (compressible) {
    // The text has 17 characters before its terminating NUL, so i % 17 stays off the NUL: i = 16
    // takes the '\n' and i = 17 starts again at 'G'.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("GET /a HTTP/1.1\r\n"[i % 17]);
  } else {
    rng.fill(b);
  }
  return b;
}

void BM_Crc32(benchmark::State& state) {
  const Bytes b = body(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(shuffle::crc32(b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1400);

void BM_ZlibCrc32(benchmark::State& state) {
  const Bytes b = body(static_cast<std::size_t>(state.range(0)), false);
  // zlib takes the running checksum first; 0 starts a new one.
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(1400);

void BM_SealEnvelope(benchmark::State& state) {
  // Made before the loop so that key setup stays out of the timing.
  auto cipher = *aes_cbc::Cipher::create(kShuf);
  XorShiftRng rng(1);
  Bytes payload = body(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(shuffle::shuf_packet(payload, cipher, rng));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealEnvelope)->Arg(64)->Arg(1400);

void BM_OpenEnvelope(benchmark::State& state) {
  auto cipher = *aes_cbc::Cipher::create(kShuf);
  XorShiftRng rng(1);
  // Sealed once, untimed; each pass opens this same envelope. The rate below counts payload bytes,
  // not the envelope's larger size.
  Bytes d = *shuffle::shuf_packet(body(static_cast<std::size_t>(state.range(0)), false), cipher, rng);
  for (auto _ : state) benchmark::DoNotOptimize(shuffle::deshuf_packet(d, cipher));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenEnvelope)->Arg(64)->Arg(1400);

// Keyed contexts against a fresh key schedule per datagram.
void BM_BuildDataPacket(benchmark::State& state) {
  auto aes = *aes_cbc::Cipher::create(kAes);
  auto shuf = *aes_cbc::Cipher::create(kShuf);
  XorShiftRng rng(1);
  Bytes b = body(1400, state.range(1) != 0);
  for (auto _ : state) {
    // Both branches build from the same body; the second passes raw keys in place of the ready
    // contexts.
    if (state.range(0) != 0) {
      benchmark::DoNotOptimize(build_data_packet('A', 7, aes, shuf, b, rng));
    } else {
      benchmark::DoNotOptimize(build_data_packet('A', 7, kAes, kShuf, b, rng));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1400);
}
// Pairs are {keyed, compressible}: {1, 1} against {1, 0} shows the effect of the body, {0, 0}
// against {1, 0} that of the keys.
BENCHMARK(BM_BuildDataPacket)->ArgNames({"keyed", "compressible"})->Args({1, 0})->Args({1, 1})->Args({0, 0});

void BM_Lz4Decompress(benchmark::State& state) {
  Bytes f = lz4_frame::lz4_compress(body(static_cast<std::size_t>(state.range(0)), true));
  for (auto _ : state) benchmark::DoNotOptimize(lz4_frame::lz4_decompress(f));
  // Counts bytes after decompression, so 1400 per pass for Arg(1400) however small the frame is.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Lz4Decompress)->Arg(1400)->Arg(65535);

}  // namespace
