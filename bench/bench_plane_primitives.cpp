// Per-datagram costs of the plane's ciphers, envelope, data packets and LZ4,
// and the envelope's CRC-32 beside zlib's (the same CRC), by CPU time; CBC
// encryption of many messages at once (their blocks interleaved on AES-NI)
// beside OpenSSL's one message at a time.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "aes_cbc.h"
#include "cbc_lanes.h"
#include "packet.h"
#include "shuffle.h"

namespace {

using namespace tvx::plane;

const Bytes kAes(32, 0x11);
const Bytes kShuf(16, 0x22);

Bytes body(std::size_t n, bool compressible) {
  Bytes b(n);
  XorShiftRng rng(99);
  if (compressible) {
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
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(1400);

void BM_SealEnvelope(benchmark::State& state) {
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
    if (state.range(0) != 0) {
      benchmark::DoNotOptimize(build_data_packet('A', 7, aes, shuf, b, rng));
    } else {
      benchmark::DoNotOptimize(build_data_packet('A', 7, kAes, kShuf, b, rng));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_BuildDataPacket)->ArgNames({"keyed", "compressible"})->Args({1, 0})->Args({1, 1})->Args({0, 0});

// A batch of data packets as the plane seals them now: laid out one by one,
// then both CBC passes over the whole batch; per packet. Beside it the
// keyed build above, one packet and two serial passes at a time.
void BM_SealBatch(benchmark::State& state) {
  auto aes = *aes_cbc::Cipher::create(kAes);
  auto shuf = *aes_cbc::Cipher::create(kShuf);
  XorShiftRng rng(1);
  const Bytes b = body(1400, false);
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<PreparedPacket> prepared(n);
  std::vector<Unsealed> batch(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      prepared[i] = prepare_data_packet('A', 7, b, rng);
      batch[i] = {&prepared[i].bytes, prepared[i].layout};
    }
    benchmark::DoNotOptimize(seal_prepared(batch, aes, shuf));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SealBatch)->ArgName("packets")->Arg(1)->Arg(4)->Arg(8)->Arg(32);

// The CBC encryption alone of `packets` 1424-byte messages: OpenSSL one
// message after the other (mode 0), or interleaved in lanes (mode 1).
void BM_CbcEncryptMessages(benchmark::State& state) {
  const bool lanes_mode = state.range(0) != 0;
  const auto n = static_cast<std::size_t>(state.range(1));
  const Bytes key(16, 0x22);
  const Bytes iv(16, 0x39);
  std::vector<Bytes> msgs(n, body(1424, false));
  aes_cbc::CbcLanes lanes;
  lanes.set_key(key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::vector<aes_cbc::Chain> chains;
  for (auto& m : msgs) chains.push_back({m.data(), m.size()});
  for (auto _ : state) {
    if (lanes_mode) {
      benchmark::DoNotOptimize(lanes.encrypt(chains, iv.data()));
    } else {
      for (auto& m : msgs) {
        int out = 0;
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(ctx.get(), m.data(), &out, m.data(), static_cast<int>(m.size()));
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 1424));
}
BENCHMARK(BM_CbcEncryptMessages)
    ->ArgNames({"lanes", "messages"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Args({0, 32})
    ->Args({1, 32});

void BM_Lz4Decompress(benchmark::State& state) {
  Bytes f = lz4_frame::lz4_compress(body(static_cast<std::size_t>(state.range(0)), true));
  for (auto _ : state) benchmark::DoNotOptimize(lz4_frame::lz4_decompress(f));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Lz4Decompress)->Arg(1400)->Arg(65535);

}  // namespace
