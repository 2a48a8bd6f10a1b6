/*
 * Encrypts independent CBC messages side by side with AES-NI. Key setup expands the key with plain
 * byte arithmetic and a compile-time S-box; each batch then loads those round keys into registers.
 * A scheduler keeps up to eight chains open, advances a group of them by the shortest one's block
 * count, drops finished chains and takes in waiting ones. A key must have been set successfully
 * before encryption does anything.
 */
#include "cbc_lanes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tvx::plane::aes_cbc {
namespace {

constexpr std::uint8_t rotl8(std::uint8_t x, int s) {
  return static_cast<std::uint8_t>((x << s) | (x >> (8 - s)));
}

// The AES S-box, from the multiplicative inverse in GF(2^8) and the affine
// map: walking the powers of 3 gives each element and its inverse together.
constexpr std::array<std::uint8_t, 256> make_sbox() {
  std::array<std::uint8_t, 256> s{};
  std::uint8_t p = 1, q = 1;
  do {
    // Multiplies p by 3 while the next four lines divide q by 3, so q stays the inverse of p. The
    // first pass gives p = 3, q = 0xF6 and s[3] = 0x7B.
    p = static_cast<std::uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
    q = static_cast<std::uint8_t>(q ^ (q << 1));
    q = static_cast<std::uint8_t>(q ^ (q << 2));
    q = static_cast<std::uint8_t>(q ^ (q << 4));
    if (q & 0x80) q = static_cast<std::uint8_t>(q ^ 0x09);
    s[p] = static_cast<std::uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and the walk never reaches it, so its entry is set by hand.
  s[0] = 0x63;
  return s;
}

constexpr auto kSbox = make_sbox();

#if defined(__x86_64__)

struct Lane {
  std::uint8_t* p;
  std::size_t blocks;
  // The last ciphertext block of the chain, or the IV before its first; it lets a chain pause and
  // resume in another group.
  __m128i prev;
};

// `m` blocks of each of L chains, the L chains' rounds interleaved.
template <int L>
__attribute__((target("aes,sse2"))) void run_lanes(Lane* lanes, std::size_t m, const __m128i* rk, int rounds) {
  // Each of the first L lanes must have at least m blocks left, or the subtraction at the end
  // wraps. Working on local copies keeps the chaining state out of memory during the rounds.
  __m128i prev[L];
  std::uint8_t* p[L];
#pragma GCC unroll 8
  for (int i = 0; i < L; ++i) {
    prev[i] = lanes[i].prev;
    p[i] = lanes[i].p;
  }
  for (std::size_t b = 0; b < m; ++b) {
    __m128i x[L];
#pragma GCC unroll 8
    for (int i = 0; i < L; ++i) {
      x[i] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[i] + 16 * b)), prev[i]),
                           rk[0]);
    }
    for (int r = 1; r < rounds; ++r) {
      const __m128i k = rk[r];
#pragma GCC unroll 8
      for (int i = 0; i < L; ++i) x[i] = _mm_aesenc_si128(x[i], k);
    }
#pragma GCC unroll 8
    for (int i = 0; i < L; ++i) {
      x[i] = _mm_aesenclast_si128(x[i], rk[rounds]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p[i] + 16 * b), x[i]);
      prev[i] = x[i];
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < L; ++i) {
    lanes[i].prev = prev[i];
    lanes[i].p = p[i] + 16 * m;
    lanes[i].blocks -= m;
  }
}

__attribute__((target("aes,sse2"))) void encrypt_chains(std::span<const Chain> chains, const std::uint8_t* round_keys,
                                                       int rounds, const std::uint8_t* iv) {
  __m128i rk[15];
  // The aligned load relies on round_keys_ being 16-byte aligned; the IV and message data may sit
  // anywhere.
  for (int r = 0; r <= rounds; ++r) rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * r));
  const __m128i start = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  Lane lanes[8];
  int n = 0;
  std::size_t next = 0;
  auto refill = [&] {
    for (; n < 8 && next < chains.size(); ++next) {
      // Empty chains are skipped because a lane with zero blocks would make m zero and stall the
      // loop.
      if (chains[next].length != 0) lanes[n++] = {chains[next].data, chains[next].length / 16, start};
    }
  };
  refill();
  while (n > 0) {
    // With 3, 2 and 1 blocks queued, n is 3 and width 2: one pass of m = 2 leaves the first lane 1
    // block, which then pairs with the third.
    const int width = n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 1;
    std::size_t m = lanes[0].blocks;
    for (int i = 1; i < width; ++i) m = std::min(m, lanes[i].blocks);
    switch (width) {
      case 8: run_lanes<8>(lanes, m, rk, rounds); break;
      case 4: run_lanes<4>(lanes, m, rk, rounds); break;
      case 2: run_lanes<2>(lanes, m, rk, rounds); break;
      default: run_lanes<1>(lanes, m, rk, rounds); break;
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      // Compacts in place; kept never passes i, so no unread lane is overwritten.
      if (lanes[i].blocks != 0) lanes[kept++] = lanes[i];
    }
    n = kept;
    refill();
  }
  OPENSSL_cleanse(rk, sizeof rk);
}

#endif

}  // namespace

bool CbcLanes::supported() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return has;
#else
  return false;
#endif
}

// The key schedule of FIPS-197, section 5.2; round key r is bytes
// [16r, 16r + 16), in the order AESENC takes them.
bool CbcLanes::set_key(ByteView key) {
  const std::size_t nk = key.size() / 4;
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
  // Gives 10, 12 or 14 rounds; the longest schedule, 60 words, fills the 240-byte array exactly. A
  // rejected key leaves the earlier schedule in place.
  rounds_ = static_cast<int>(nk) + 6;
  const std::size_t words = 4 * (static_cast<std::size_t>(rounds_) + 1);
  std::uint8_t* w = round_keys_.data();
  std::memcpy(w, key.data(), key.size());
  std::uint8_t rcon = 1;
  for (std::size_t i = nk; i < words; ++i) {
    std::uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      // t[0] is overwritten first, yet the rotation still needs its old value for t[3].
      const std::uint8_t t0 = t[0];
      t[0] = static_cast<std::uint8_t>(kSbox[t[1]] ^ rcon);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[t0];
      rcon = static_cast<std::uint8_t>((rcon << 1) ^ ((rcon & 0x80) ? 0x1B : 0));
    } else if (nk > 6 && i % nk == 4) {
      for (auto& b : t) b = kSbox[b];
    }
    for (int k = 0; k < 4; ++k) w[4 * i + k] = static_cast<std::uint8_t>(w[4 * (i - nk) + k] ^ t[k]);
  }
  return true;
}

CbcLanes::~CbcLanes() { OPENSSL_cleanse(round_keys_.data(), round_keys_.size()); }

bool CbcLanes::encrypt(std::span<const Chain> chains, const std::uint8_t* iv) const {
  if (rounds_ == 0 || !supported()) return false;
  // All lengths are checked before any block is written, so a refusal leaves every message
  // untouched.
  for (const Chain& c : chains) {
    if (c.length % 16 != 0) return false;
  }
#if defined(__x86_64__)
  encrypt_chains(chains, round_keys_.data(), rounds_, iv);
  return true;
#else
  (void)iv;
  return false;
#endif
}

}  // namespace tvx::plane::aes_cbc
