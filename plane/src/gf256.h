#pragma once
// GF(2^8) arithmetic for the Reed-Solomon coder: the shared tables and the
// multiply-accumulate kernels that everything bulk goes through.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tvx::reed {

inline constexpr unsigned kPolynomial = 0x11D;  // x^8 + x^4 + x^3 + x^2 + 1, generator 2

struct Tables {
  std::array<std::uint8_t, 510> exp;  // exp[i + 255] == exp[i], so no modulo in a product
  std::array<std::uint8_t, 256> log;  // log[0] == 255, a marker never used in a product
  std::array<std::uint8_t, 256> inverse;
  std::array<std::array<std::uint8_t, 256>, 256> mul;
};

// Built once per process on first use, never freed.
const Tables& tables();

inline std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) { return tables().mul[a][b]; }
inline std::uint8_t gf_inverse(std::uint8_t a) { return tables().inverse[a]; }
std::uint8_t gf_pow(std::uint8_t x, unsigned j);

// Implementations of the bulk loops. The SIMD ones look up 4-bit halves in
// 16-entry tables cut from rows of `mul`, or (gfni: AVX-512 with GFNI) apply
// the bit matrix of each coefficient read off `mul`, so their results are the
// table's.
enum class Kernel { portable, ssse3, avx2, gfni };

bool kernel_available(Kernel k);
// The fastest kernel this CPU runs; detected once.
Kernel best_kernel();

// out[i] ^= c * in[i] for i < len.
void mul_add(Kernel k, std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
// out[i] = sum over j < n of coefs[j] * in[j][i] for i < len; zero coefficients skipped.
void dot(Kernel k, const std::uint8_t* coefs, std::size_t n, const std::uint8_t* const* in,
         std::uint8_t* out, std::size_t len);

// out[r] = dot of row r of the rows x n matrix with in, for every row.
void dot_rows(Kernel k, const std::uint8_t* matrix, std::size_t rows, std::size_t n,
              const std::uint8_t* const* in, std::uint8_t* const* out, std::size_t len);

}  // namespace tvx::reed
