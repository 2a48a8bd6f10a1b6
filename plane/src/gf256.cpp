/*
 * Multiplies byte buffers by constants in GF(2^8) and adds the products with XOR. One
 * multiplication table, built on first use, feeds all kernels: the SIMD ones cut their nibble
 * tables or bit matrices from it, so the results agree byte for byte. A caller picks a kernel
 * through best_kernel or kernel_available and passes it to mul_add, dot or dot_rows, which do not
 * test the CPU again but do move to another routine when the input count or length does not suit.
 * In dot and dot_rows an output must not overlap an input, because outputs are written before all
 * inputs have been read.
 */
#include "gf256.h"

#include <algorithm>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(TVX_GF_NO_SIMD)
#include <immintrin.h>
#define TVX_GF_X86 1
#endif

namespace tvx::reed {
namespace {

const Tables* build_tables() {
  auto* t = new Tables{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t->exp[i] = static_cast<std::uint8_t>(x);
    t->exp[i + 255] = static_cast<std::uint8_t>(x);
    t->log[x] = static_cast<std::uint8_t>(i);
    // Doubling steps to the next power of the generator. When bit 8 appears, the polynomial is
    // XORed in to bring x back to a byte: 0x80 becomes 0x100, then 0x1D, which is exp[8].
    x <<= 1;
    if (x & 0x100) x ^= kPolynomial;
  }
  t->log[0] = 255;
  t->inverse[0] = 0;
  // v times 2^(255 - log v) is 2^255, which is 1. For v = 2 this reads exp[254] = 0x8E; for v = 1
  // it reads exp[255], which exists only because the powers are stored twice.
  for (unsigned v = 1; v < 256; ++v) t->inverse[v] = t->exp[255 - t->log[v]];
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      // Logs of nonzero values are at most 254, so the index reaches 508 at most and stays inside
      // the 510 entries. Zero has no logarithm and must be handled apart.
      t->mul[a][b] = (a == 0 || b == 0) ? 0 : t->exp[t->log[a] + t->log[b]];
    }
  }
  return t;
}

void mul_add_portable(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  if (c == 0) return;
  const auto& row = tables().mul[c];
  // Addition in this field is XOR, so adding the same product twice would cancel it.
  for (std::size_t i = 0; i < len; ++i) out[i] ^= row[in[i]];
}

void dot_portable(const std::uint8_t* coefs, std::size_t n, const std::uint8_t* const* in,
                  std::uint8_t* out, std::size_t len) {
  // Returning first keeps a null out, possible with a zero length, away from memset.
  if (len == 0) return;
  std::memset(out, 0, len);
  for (std::size_t j = 0; j < n; ++j) mul_add_portable(coefs[j], in[j], out, len);
}

// Low and high nibble tables of one coefficient: c*x == lo[x & 15] ^ hi[x >> 4].
#ifdef TVX_GF_X86

// Inputs up to which the multi-output kernel keeps its tables on the stack.
constexpr std::size_t kRowsMaxInputs = 32;
// Sizes the stack arrays in the dot kernels; dot sends longer input lists to the portable loop.
constexpr std::size_t kMaxInputs = 255;

// c * (x << 4) == (c * 16) * x, so both halves are 16 bytes of a table row.
void nibble_tables(std::uint8_t c, std::uint8_t* lo, std::uint8_t* hi) {
  const auto& mul = tables().mul;
  // Example with c = 2 and x = 0x93: lo[3] is 0x06 and hi[9] is 2 * 0x90 = 0x3D, and their XOR
  // 0x3B equals 2 * 0x93.
  std::memcpy(lo, mul[c].data(), 16);
  std::memcpy(hi, mul[mul[c][16]].data(), 16);
}

// The SIMD loops below take whole vectors; dot products finish with one
// vector that overlaps the last full one (its bytes are recomputed to the
// same values), and an accumulating tail goes through a zero-padded copy.

__attribute__((target("ssse3"))) inline __m128i mul_vec_ssse3(__m128i tlo, __m128i thi, __m128i x) {
  // The byte shuffle performs sixteen table lookups at once, but yields zero for an index with its
  // top bit set, so the low half must be masked. The high half needs the mask as well: there is no
  // per-byte shift, and the 64-bit one drags in bits from the neighbouring byte.
  const __m128i mask = _mm_set1_epi8(0x0f);
  return _mm_xor_si128(_mm_shuffle_epi8(tlo, _mm_and_si128(x, mask)),
                       _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi64(x, 4), mask)));
}

__attribute__((target("ssse3"))) void mul_add_ssse3(std::uint8_t c, const std::uint8_t* in,
                                                     std::uint8_t* out, std::size_t len) {
  if (c == 0) return;
  alignas(16) std::uint8_t lo[16], hi[16];
  nibble_tables(c, lo, hi);
  const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  // A lambda is a function of its own, so it repeats the target attribute; otherwise the compiler
  // may refuse to inline the intrinsics.
  auto step = [&](const std::uint8_t* src, std::uint8_t* dst) __attribute__((target("ssse3"))) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_xor_si128(o, mul_vec_ssse3(tlo, thi, x)));
  };
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) step(in + i, out + i);
  if (const std::size_t rest = len - i; rest != 0) {
    // An overlapping last vector would not work here, since bytes already updated would get their
    // product XORed in a second time and lose it. For len = 40 two full steps run and the last 8
    // bytes go through these buffers.
    alignas(16) std::uint8_t src[16] = {}, dst[16] = {};
    std::memcpy(src, in + i, rest);
    std::memcpy(dst, out + i, rest);
    step(src, dst);
    std::memcpy(out + i, dst, rest);
  }
}

__attribute__((target("ssse3"))) void dot_ssse3(const std::uint8_t* coefs, std::size_t n,
                                                 const std::uint8_t* const* in, std::uint8_t* out,
                                                 std::size_t len) {
  // The overlapping last step starts at len - 16, which would wrap around for a shorter buffer.
  if (len < 16) return dot_portable(coefs, n, in, out, len);
  struct Term {
    __m128i lo, hi;
    const std::uint8_t* src;
  };
  Term terms[kMaxInputs];
  std::size_t count = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // Dropping zero coefficients saves work and means that their input pointers are never
    // dereferenced.
    if (coefs[j] == 0) continue;
    alignas(16) std::uint8_t lo[16], hi[16];
    nibble_tables(coefs[j], lo, hi);
    terms[count++] = {_mm_load_si128(reinterpret_cast<const __m128i*>(lo)),
                      _mm_load_si128(reinterpret_cast<const __m128i*>(hi)), in[j]};
  }
  auto step = [&](std::size_t i) __attribute__((target("ssse3"))) {
    // If every coefficient was zero there are no terms, and the zero accumulator still clears the
    // output.
    __m128i acc = _mm_setzero_si128();
    for (std::size_t t = 0; t < count; ++t) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(terms[t].src + i));
      acc = _mm_xor_si128(acc, mul_vec_ssse3(terms[t].lo, terms[t].hi, x));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), acc);
  };
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) step(i);
  // For len = 40 the steps start at 0, 16 and then 24; bytes 24 to 31 are written twice with the
  // same values. This works because step overwrites out instead of adding to it.
  if (i < len) step(len - 16);
}

__attribute__((target("avx2"))) inline __m256i mul_vec_avx2(__m256i tlo, __m256i thi, __m256i x) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  return _mm256_xor_si256(_mm256_shuffle_epi8(tlo, _mm256_and_si256(x, mask)),
                          _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)));
}

__attribute__((target("avx2"))) inline __m256i load_table_avx2(const std::uint8_t* t16) {
  // The AVX2 byte shuffle looks up within each 128-bit lane separately, so both lanes need their
  // own copy of the 16-byte table.
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t16)));
}

__attribute__((target("avx2"))) void mul_add_avx2(std::uint8_t c, const std::uint8_t* in,
                                                   std::uint8_t* out, std::size_t len) {
  if (c == 0) return;
  alignas(16) std::uint8_t lo[16], hi[16];
  nibble_tables(c, lo, hi);
  const __m256i tlo = load_table_avx2(lo);
  const __m256i thi = load_table_avx2(hi);
  auto step = [&](const std::uint8_t* src, std::uint8_t* dst) __attribute__((target("avx2"))) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_xor_si256(o, mul_vec_avx2(tlo, thi, x)));
  };
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) step(in + i, out + i);
  if (const std::size_t rest = len - i; rest != 0) {
    // As in the SSSE3 version, the tail is accumulated in a copy so that no byte of out is added
    // to twice.
    alignas(32) std::uint8_t src[32] = {}, dst[32] = {};
    std::memcpy(src, in + i, rest);
    std::memcpy(dst, out + i, rest);
    step(src, dst);
    std::memcpy(out + i, dst, rest);
  }
}

__attribute__((target("avx2"))) void dot_avx2(const std::uint8_t* coefs, std::size_t n,
                                               const std::uint8_t* const* in, std::uint8_t* out,
                                               std::size_t len) {
  // The last step starts at len - 32, so anything shorter goes to the portable loop.
  if (len < 32) return dot_portable(coefs, n, in, out, len);
  struct Term {
    __m256i lo, hi;
    const std::uint8_t* src;
  };
  Term terms[kMaxInputs];
  std::size_t count = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (coefs[j] == 0) continue;
    alignas(16) std::uint8_t lo[16], hi[16];
    nibble_tables(coefs[j], lo, hi);
    terms[count++] = {load_table_avx2(lo), load_table_avx2(hi), in[j]};
  }
  auto step = [&](std::size_t i) __attribute__((target("avx2"))) {
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t t = 0; t < count; ++t) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(terms[t].src + i));
      acc = _mm256_xor_si256(acc, mul_vec_avx2(terms[t].lo, terms[t].hi, x));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), acc);
  };
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) step(i);
  if (i < len) step(len - 32);
}

// Up to four outputs per pass, so every input vector is loaded and split into
// nibbles once for all of them.
template <int R>
__attribute__((target("avx2"))) void dot_rows_avx2(const std::uint8_t* const* rows, std::size_t n,
                                                    const std::uint8_t* const* in,
                                                    std::uint8_t* const* out, std::size_t len) {
  // The caller must keep n within kRowsMaxInputs and len at 32 or more; dot_rows checks both. With
  // four rows and 32 inputs this takes 32 * 4 * 2 * 32 = 8192 bytes of stack.
  alignas(32) std::uint8_t tbl[kRowsMaxInputs][R][2][32];
  for (std::size_t j = 0; j < n; ++j) {
    for (int r = 0; r < R; ++r) {
      nibble_tables(rows[r][j], tbl[j][r][0], tbl[j][r][1]);
      // The second copy serves the upper lane, so that the step can load a table as one aligned
      // 32-byte vector.
      std::memcpy(tbl[j][r][0] + 16, tbl[j][r][0], 16);
      std::memcpy(tbl[j][r][1] + 16, tbl[j][r][1], 16);
    }
  }
  const __m256i mask = _mm256_set1_epi8(0x0f);
  auto step = [&](std::size_t i) __attribute__((target("avx2"))) {
    __m256i acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
    // No zero test here, unlike in the single-output kernels: each input is read even if its
    // coefficients are all zero, so all the pointers must be readable.
    for (std::size_t j = 0; j < n; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + i));
      const __m256i l = _mm256_and_si256(x, mask);
      const __m256i h = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
      for (int r = 0; r < R; ++r) {
        const __m256i tl = _mm256_load_si256(reinterpret_cast<const __m256i*>(tbl[j][r][0]));
        const __m256i th = _mm256_load_si256(reinterpret_cast<const __m256i*>(tbl[j][r][1]));
        acc[r] = _mm256_xor_si256(acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l),
                                                           _mm256_shuffle_epi8(th, h)));
      }
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + i), acc[r]);
  };
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) step(i);
  if (i < len) step(len - 32);
}

// Multiplying by c is linear over GF(2): bit j of c * x comes from the
// bits of x through the 8 x 8 matrix whose column k is c * 2^k. The affine
// instruction takes row i of it in byte 7 - i.
std::uint64_t affine_matrix_of(std::uint8_t c) {
  const auto& mul = tables().mul;
  std::uint64_t m = 0;
  for (unsigned i = 0; i < 8; ++i) {
    std::uint64_t row = 0;
    // For c = 1, row i has just bit i set, and the rows packed from byte 7 down give
    // 0x0102040810204080, the identity matrix.
    for (unsigned k = 0; k < 8; ++k) row |= static_cast<std::uint64_t>((mul[c][1u << k] >> i) & 1) << k;
    m |= row << (8 * (7 - i));
  }
  return m;
}

// All 256 matrices, made once.
std::uint64_t affine_matrix(std::uint8_t c) {
  // Initialising a local static is thread-safe, so concurrent first calls build the array only
  // once.
  static const std::array<std::uint64_t, 256> matrices = [] {
    std::array<std::uint64_t, 256> m{};
    for (unsigned c = 0; c < 256; ++c) m[c] = affine_matrix_of(static_cast<std::uint8_t>(c));
    return m;
  }();
  return matrices[c];
}

#define TVX_GFNI_TARGET __attribute__((target("avx512f,avx512bw,gfni")))

// Bytes [0, n) of a 64-byte step; whole vectors take the full mask.
TVX_GFNI_TARGET inline __mmask64 tail_mask(std::size_t n) {
  // Shifting a 64-bit value by 64 is undefined, so a full vector needs its own case. A remainder
  // of 3 gives binary 111.
  return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

TVX_GFNI_TARGET void mul_add_gfni(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  if (c == 0) return;
  // The GFNI multiply instruction is tied to the polynomial 0x11B, while these tables use 0x11D,
  // so the product is made with the affine instruction and a matrix for c.
  const __m512i a = _mm512_set1_epi64(static_cast<long long>(affine_matrix(c)));
  for (std::size_t i = 0; i < len; i += 64) {
    const __mmask64 k = tail_mask(len - i);
    // Masked-off bytes are neither read nor able to fault, so the tail needs no copy even if the
    // buffer ends at a page boundary. The masked store likewise leaves the bytes past len alone.
    const __m512i x = _mm512_maskz_loadu_epi8(k, in + i);
    const __m512i o = _mm512_maskz_loadu_epi8(k, out + i);
    _mm512_mask_storeu_epi8(out + i, k, _mm512_xor_si512(o, _mm512_gf2p8affine_epi64_epi8(x, a, 0)));
  }
}

// Up to four outputs per pass, every input vector loaded once for all.
template <int R>
TVX_GFNI_TARGET void dot_rows_gfni(const std::uint8_t* const* rows, std::size_t n, const std::uint8_t* const* in,
                                   std::uint8_t* const* out, std::size_t len) {
  // Holds at most kRowsMaxInputs inputs, a limit both callers check. There is no minimum length,
  // since the mask covers short buffers.
  __m512i a[kRowsMaxInputs][R];
  for (std::size_t j = 0; j < n; ++j) {
    for (int r = 0; r < R; ++r) a[j][r] = _mm512_set1_epi64(static_cast<long long>(affine_matrix(rows[r][j])));
  }
  for (std::size_t i = 0; i < len; i += 64) {
    const __mmask64 k = tail_mask(len - i);
    __m512i acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (std::size_t j = 0; j < n; ++j) {
      const __m512i x = _mm512_maskz_loadu_epi8(k, in[j] + i);
      for (int r = 0; r < R; ++r) acc[r] = _mm512_xor_si512(acc[r], _mm512_gf2p8affine_epi64_epi8(x, a[j][r], 0));
    }
    for (int r = 0; r < R; ++r) _mm512_mask_storeu_epi8(out[r] + i, k, acc[r]);
  }
}

void dot_gfni(const std::uint8_t* coefs, std::size_t n, const std::uint8_t* const* in, std::uint8_t* out,
              std::size_t len) {
  // Zero coefficients are skipped: their inputs are never read.
  std::uint8_t row[kMaxInputs];
  const std::uint8_t* src[kMaxInputs];
  std::size_t count = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (coefs[j] == 0) continue;
    row[count] = coefs[j];
    src[count++] = in[j];
  }
  if (count == 0) {
    std::memset(out, 0, len);
    return;
  }
  // The limit applies after zeros are dropped: 40 inputs with 10 zero coefficients leave 30 and
  // stay on this kernel. Beyond it the AVX2 routine takes over, which any CPU with AVX-512F can
  // run.
  if (count > kRowsMaxInputs) return dot_avx2(row, count, src, out, len);
  const std::uint8_t* rows[1] = {row};
  std::uint8_t* outs[1] = {out};
  dot_rows_gfni<1>(rows, count, src, outs, len);
}

#endif  // TVX_GF_X86

}  // namespace

const Tables& tables() {
  // Because the tables are never destroyed, code running during process exit can still use them.
  static const Tables* const t = build_tables();
  return *t;
}

std::uint8_t gf_pow(std::uint8_t x, unsigned j) {
  // This test comes first, so 0 to the power 0 is 1.
  if (j == 0) return 1;
  if (x == 0) return 0;
  const auto& t = tables();
  // Powers multiply logarithms, and exponents repeat every 255: for x = 2 and j = 300 this reads
  // exp[45]. The product must fit in unsigned, which with 32 bits allows j up to about 16.9
  // million.
  return t.exp[(j * t.log[x]) % 255];
}

bool kernel_available(Kernel k) {
  switch (k) {
    case Kernel::portable:
      return true;
#ifdef TVX_GF_X86
    case Kernel::ssse3:
      return __builtin_cpu_supports("ssse3");
    case Kernel::avx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::gfni:
      // All three features are needed because the kernel is compiled for all three; the byte-wise
      // masks come from AVX-512BW.
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
#endif
    // In a build without the SIMD code, every kernel but the portable one ends up here.
    default:
      return false;
  }
}

Kernel best_kernel() {
  // Tries the widest vectors first and keeps the answer for the life of the process.
  static const Kernel k = kernel_available(Kernel::gfni)    ? Kernel::gfni
                          : kernel_available(Kernel::avx2)  ? Kernel::avx2
                          : kernel_available(Kernel::ssse3) ? Kernel::ssse3
                                                            : Kernel::portable;
  return k;
}

void mul_add(Kernel k, std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  // The kernel is taken on trust: one the CPU lacks would stop the process with an illegal
  // instruction.
  switch (k) {
#ifdef TVX_GF_X86
    case Kernel::gfni:
      return mul_add_gfni(c, in, out, len);
    case Kernel::avx2:
      return mul_add_avx2(c, in, out, len);
    case Kernel::ssse3:
      return mul_add_ssse3(c, in, out, len);
#endif
    default:
      return mul_add_portable(c, in, out, len);
  }
}

void dot(Kernel k, const std::uint8_t* coefs, std::size_t n, const std::uint8_t* const* in,
         std::uint8_t* out, std::size_t len) {
  switch (k) {
#ifdef TVX_GF_X86
    case Kernel::gfni:
      // The SIMD versions collect terms in arrays of 255 entries, so a longer list breaks out to
      // the portable loop below.
      if (n <= 255) return dot_gfni(coefs, n, in, out, len);
      break;
    case Kernel::avx2:
      if (n <= 255) return dot_avx2(coefs, n, in, out, len);
      break;
    case Kernel::ssse3:
      if (n <= 255) return dot_ssse3(coefs, n, in, out, len);
      break;
#endif
    default:
      break;
  }
  dot_portable(coefs, n, in, out, len);
}

}  // namespace tvx::reed

namespace tvx::reed {

void dot_rows(Kernel k, const std::uint8_t* matrix, std::size_t rows, std::size_t n,
              const std::uint8_t* const* in, std::uint8_t* const* out, std::size_t len) {
  std::size_t r = 0;
#ifdef TVX_GF_X86
  // Batches read every input, even where a coefficient is zero, whereas dot skips those; callers
  // must therefore supply readable buffers for all n inputs.
  if (k == Kernel::gfni && n <= kRowsMaxInputs) {
    const std::uint8_t* row_ptr[4];
    while (r < rows) {
      const std::size_t take = std::min<std::size_t>(4, rows - r);
      // The matrix is stored row by row with a stride of n. Ten rows are handled as 4, 4 and 2,
      // the last batch starting at matrix + 8 * n.
      for (std::size_t i = 0; i < take; ++i) row_ptr[i] = matrix + (r + i) * n;
      switch (take) {
        case 4: dot_rows_gfni<4>(row_ptr, n, in, out + r, len); break;
        case 3: dot_rows_gfni<3>(row_ptr, n, in, out + r, len); break;
        case 2: dot_rows_gfni<2>(row_ptr, n, in, out + r, len); break;
        default: dot_rows_gfni<1>(row_ptr, n, in, out + r, len); break;
      }
      r += take;
    }
    return;
  }
  // The length test is needed because the AVX2 batch ends with an overlapping 32-byte step.
  if (k == Kernel::avx2 && n <= kRowsMaxInputs && len >= 32) {
    const std::uint8_t* row_ptr[4];
    while (r < rows) {
      const std::size_t take = std::min<std::size_t>(4, rows - r);
      for (std::size_t i = 0; i < take; ++i) row_ptr[i] = matrix + (r + i) * n;
      switch (take) {
        case 4: dot_rows_avx2<4>(row_ptr, n, in, out + r, len); break;
        case 3: dot_rows_avx2<3>(row_ptr, n, in, out + r, len); break;
        case 2: dot_rows_avx2<2>(row_ptr, n, in, out + r, len); break;
        default: dot_rows_avx2<1>(row_ptr, n, in, out + r, len); break;
      }
      r += take;
    }
    return;
  }
#endif
  // Handles the remaining kernels, inputs beyond the batch limit and short AVX2 buffers, one row
  // at a time.
  for (; r < rows; ++r) dot(k, matrix + r * n, n, in, out[r], len);
}

}  // namespace tvx::reed
