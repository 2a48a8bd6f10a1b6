// Per-datagram costs of the plane's ciphers, envelope, data packets and LZ4,
// and the envelope's CRC-32 beside zlib's (the same CRC), by CPU time; CBC
// encryption of many messages at once (their blocks interleaved on AES-NI)
// beside OpenSSL's one message at a time and libipsec-mb's multi-buffer CBC.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#if defined(TVX_HAVE_IPSEC_MB)
#define NO_COMPAT_IMB_API_053
#include <intel-ipsec-mb.h>
#endif

#include "aes_cbc.h"
#include "cbc_lanes.h"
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

// The CBC work of a batch: `n` 1424-byte messages, each its own chain under
// one key and one IV, as the plane's two passes see them; the key 16 bytes
// (the shuffle pass's usual AES-128) or 32 (an AES-256 data key).
constexpr std::size_t kMessage = 1424;

std::vector<Bytes> cbc_messages(std::size_t n) {
  std::vector<Bytes> msgs(n, Bytes(kMessage));
  for (std::size_t i = 0; i < n; ++i) XorShiftRng(static_cast<std::uint32_t>(99 + i)).fill(msgs[i]);
  return msgs;
}

const EVP_CIPHER* evp_cbc(std::size_t key_bytes) {
  return key_bytes == 32 ? EVP_aes_256_cbc() : key_bytes == 24 ? EVP_aes_192_cbc() : EVP_aes_128_cbc();
}

using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

EvpCtx evp_ctx(const Bytes& key, const Bytes& iv, bool encrypt) {
  EvpCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex(ctx.get(), evp_cbc(key.size()), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// OpenSSL one message after the other, each restarted at the IV.
void evp_messages(EVP_CIPHER_CTX* ctx, const Bytes& iv, std::vector<Bytes>& msgs) {
  for (auto& m : msgs) {
    int out = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1);
    EVP_CipherUpdate(ctx, m.data(), &out, m.data(), static_cast<int>(m.size()));
  }
}

std::vector<aes_cbc::Chain> chains_of(std::vector<Bytes>& msgs) {
  std::vector<aes_cbc::Chain> chains;
  for (auto& m : msgs) chains.push_back({m.data(), m.size()});
  return chains;
}

// OpenSSL's result for the same messages, the reference every other
// implementation is checked against before it is timed.
std::vector<Bytes> evp_reference(const Bytes& key, const Bytes& iv, std::vector<Bytes> msgs, bool encrypt) {
  auto ctx = evp_ctx(key, iv, encrypt);
  evp_messages(ctx.get(), iv, msgs);
  return msgs;
}

const Bytes kCbcIv(16, 0x39);

// The CBC encryption alone of `messages` messages: OpenSSL one message after
// the other (lanes 0), or interleaved in lanes (lanes 1).
void BM_CbcEncryptMessages(benchmark::State& state) {
  const bool lanes_mode = state.range(0) != 0;
  const Bytes key(static_cast<std::size_t>(state.range(1)), 0x22);
  const auto n = static_cast<std::size_t>(state.range(2));
  std::vector<Bytes> msgs = cbc_messages(n);
  aes_cbc::CbcLanes lanes;
  lanes.set_key(key);
  auto ctx = evp_ctx(key, kCbcIv, true);
  std::vector<aes_cbc::Chain> chains = chains_of(msgs);
  if (lanes_mode) {
    const auto want = evp_reference(key, kCbcIv, msgs, true);
    std::vector<Bytes> got = msgs;
    if (!lanes.encrypt(chains_of(got), kCbcIv.data()) || got != want) {
      state.SkipWithError("lanes' ciphertext differs from OpenSSL's");
      return;
    }
  }
  for (auto _ : state) {
    if (lanes_mode) {
      benchmark::DoNotOptimize(lanes.encrypt(chains, kCbcIv.data()));
    } else {
      evp_messages(ctx.get(), kCbcIv, msgs);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kMessage));
}
BENCHMARK(BM_CbcEncryptMessages)
    ->ArgNames({"lanes", "key", "messages"})
    ->ArgsProduct({{0, 1}, {16, 32}, {1, 4, 8, 12, 16, 32, 64}});

// OpenSSL's CBC decryption, one message after the other (its blocks are
// independent, so OpenSSL pipelines them within a message).
void BM_CbcDecryptMessages(benchmark::State& state) {
  const Bytes key(static_cast<std::size_t>(state.range(0)), 0x22);
  const auto n = static_cast<std::size_t>(state.range(1));
  std::vector<Bytes> msgs = cbc_messages(n);
  auto ctx = evp_ctx(key, kCbcIv, false);
  for (auto _ : state) {
    evp_messages(ctx.get(), kCbcIv, msgs);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kMessage));
}
BENCHMARK(BM_CbcDecryptMessages)->ArgNames({"key", "messages"})->ArgsProduct({{16, 32}, {1, 4, 8, 12, 16, 32, 64}});

#if defined(TVX_HAVE_IPSEC_MB)

// libipsec-mb's multi-buffer AES-CBC on the architecture it picks for this
// CPU: the chains go in as jobs of one synchronous cipher burst, or one by
// one through the job manager (then flushed).
class MbCbc {
 public:
  MbCbc() : mgr_(alloc_mb_mgr(0), free_mb_mgr) {
    if (mgr_) init_mb_mgr_auto(mgr_.get(), &arch_);
  }

  bool set_key(const Bytes& key) {
    if (!mgr_ || arch_ == IMB_ARCH_NONE) return false;
    switch (key.size()) {
      case 16: IMB_AES_KEYEXP_128(mgr_.get(), key.data(), enc_, dec_); key_ = IMB_KEY_128_BYTES; break;
      case 24: IMB_AES_KEYEXP_192(mgr_.get(), key.data(), enc_, dec_); key_ = IMB_KEY_192_BYTES; break;
      case 32: IMB_AES_KEYEXP_256(mgr_.get(), key.data(), enc_, dec_); key_ = IMB_KEY_256_BYTES; break;
      default: return false;
    }
    return true;
  }

  // The architecture it picked, and whether VAES (AES on wide vectors) is on.
  std::string arch() const {
    std::string a = "ipsec-mb ";
    switch (arch_) {
      case IMB_ARCH_NOAESNI: a += "no-aesni"; break;
      case IMB_ARCH_SSE: a += "sse"; break;
      case IMB_ARCH_AVX: a += "avx"; break;
      case IMB_ARCH_AVX2: a += "avx2"; break;
      case IMB_ARCH_AVX512: a += "avx512"; break;
      default: a += "none"; break;
    }
    if (mgr_ && (mgr_->features & IMB_FEATURE_VAES) != 0) a += "+vaes";
    return a;
  }

  bool burst(std::span<const aes_cbc::Chain> chains, const std::uint8_t* iv, bool encrypt) {
    const auto dir = encrypt ? IMB_DIR_ENCRYPT : IMB_DIR_DECRYPT;
    for (std::size_t at = 0; at < chains.size(); at += IMB_MAX_BURST_SIZE) {
      const std::size_t k = std::min<std::size_t>(IMB_MAX_BURST_SIZE, chains.size() - at);
      for (std::size_t i = 0; i < k; ++i) fill(jobs_[i], chains[at + i], iv, encrypt);
      const auto done = IMB_SUBMIT_CIPHER_BURST(mgr_.get(), jobs_, static_cast<std::uint32_t>(k), IMB_CIPHER_CBC, dir,
                                                key_);
      if (done != k) return false;
    }
    return true;
  }

  bool jobs(std::span<const aes_cbc::Chain> chains, const std::uint8_t* iv, bool encrypt) {
    bool ok = true;
    auto collect = [&](IMB_JOB* j) {
      for (; j != nullptr; j = IMB_GET_COMPLETED_JOB(mgr_.get())) ok = ok && j->status == IMB_STATUS_COMPLETED;
    };
    for (const aes_cbc::Chain& c : chains) {
      IMB_JOB* j = IMB_GET_NEXT_JOB(mgr_.get());
      fill(*j, c, iv, encrypt);
      j->hash_alg = IMB_AUTH_NULL;
      j->chain_order = encrypt ? IMB_ORDER_CIPHER_HASH : IMB_ORDER_HASH_CIPHER;
      collect(IMB_SUBMIT_JOB(mgr_.get()));
    }
    for (IMB_JOB* j; (j = IMB_FLUSH_JOB(mgr_.get())) != nullptr;) collect(j);
    return ok;
  }

 private:
  void fill(IMB_JOB& j, const aes_cbc::Chain& c, const std::uint8_t* iv, bool encrypt) const {
    j.cipher_mode = IMB_CIPHER_CBC;
    j.cipher_direction = encrypt ? IMB_DIR_ENCRYPT : IMB_DIR_DECRYPT;
    j.key_len_in_bytes = key_;
    j.enc_keys = enc_;
    j.dec_keys = dec_;
    j.src = c.data;
    j.dst = c.data;
    j.cipher_start_src_offset_in_bytes = 0;
    j.msg_len_to_cipher_in_bytes = c.length;
    j.iv = iv;
    j.iv_len_in_bytes = 16;
  }

  std::unique_ptr<IMB_MGR, decltype(&free_mb_mgr)> mgr_;
  IMB_ARCH arch_ = IMB_ARCH_NONE;
  IMB_KEY_SIZE_BYTES key_ = IMB_KEY_128_BYTES;
  alignas(16) std::uint8_t enc_[15 * 16]{};
  alignas(16) std::uint8_t dec_[15 * 16]{};
  IMB_JOB jobs_[IMB_MAX_BURST_SIZE]{};
};

// The same messages through libipsec-mb (burst 1: one cipher burst; burst
// 0: the job manager), checked against OpenSSL's bytes before timing.
void mb_messages(benchmark::State& state, bool encrypt) {
  const bool burst_mode = state.range(0) != 0;
  const Bytes key(static_cast<std::size_t>(state.range(1)), 0x22);
  const auto n = static_cast<std::size_t>(state.range(2));
  std::vector<Bytes> msgs = cbc_messages(n);
  MbCbc mb;
  if (!mb.set_key(key)) {
    state.SkipWithError("libipsec-mb has no architecture for this CPU");
    return;
  }
  auto run = [&](std::vector<Bytes>& m) {
    const auto chains = chains_of(m);
    return burst_mode ? mb.burst(chains, kCbcIv.data(), encrypt) : mb.jobs(chains, kCbcIv.data(), encrypt);
  };
  const auto want = evp_reference(key, kCbcIv, msgs, encrypt);
  std::vector<Bytes> got = msgs;
  if (!run(got) || got != want) {
    state.SkipWithError("libipsec-mb's bytes differ from OpenSSL's");
    return;
  }
  std::vector<aes_cbc::Chain> chains = chains_of(msgs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(burst_mode ? mb.burst(chains, kCbcIv.data(), encrypt)
                                        : mb.jobs(chains, kCbcIv.data(), encrypt));
    benchmark::ClobberMemory();
  }
  state.SetLabel(mb.arch());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kMessage));
}

void BM_CbcEncryptMessagesIpsecMb(benchmark::State& state) { mb_messages(state, true); }
void BM_CbcDecryptMessagesIpsecMb(benchmark::State& state) { mb_messages(state, false); }

#else

void no_ipsec_mb(benchmark::State& state) {
  state.SkipWithError("built without libipsec-mb (libipsec-mb-dev was not found)");
}
void BM_CbcEncryptMessagesIpsecMb(benchmark::State& state) { no_ipsec_mb(state); }
void BM_CbcDecryptMessagesIpsecMb(benchmark::State& state) { no_ipsec_mb(state); }

#endif

BENCHMARK(BM_CbcEncryptMessagesIpsecMb)
    ->ArgNames({"burst", "key", "messages"})
    ->ArgsProduct({{0, 1}, {16, 32}, {1, 4, 8, 12, 16, 32, 64}});
BENCHMARK(BM_CbcDecryptMessagesIpsecMb)
    ->ArgNames({"burst", "key", "messages"})
    ->ArgsProduct({{1}, {16, 32}, {1, 4, 8, 12, 16, 32, 64}});

void BM_Lz4Decompress(benchmark::State& state) {
  Bytes f = lz4_frame::lz4_compress(body(static_cast<std::size_t>(state.range(0)), true));
  for (auto _ : state) benchmark::DoNotOptimize(lz4_frame::lz4_decompress(f));
  // Counts bytes after decompression, so 1400 per pass for Arg(1400) however small the frame is.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Lz4Decompress)->Arg(1400)->Arg(65535);

}  // namespace
