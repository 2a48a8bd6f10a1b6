// Systematic Reed-Solomon erasure code over GF(2^8), polynomial 0x11D.
#pragma once

#include <string>

#include "bytes.h"

namespace tvx::access {

uint8_t gf_mul(uint8_t a, uint8_t b);
uint8_t gf_inv(uint8_t a);

class ReedSolomon {
 public:
  // Nothing when k or m is 0 or k + m > 255.
  static std::optional<ReedSolomon> make(size_t k, size_t m);

  // m parity shards of the shards' width; empty error on success.
  std::string encode(const std::vector<Bytes>& data, std::vector<Bytes>& parity) const;
  // Rebuilds every erased data shard in place (all shards of one width).
  std::string reconstruct(std::vector<Bytes>& shards, const std::vector<bool>& erased) const;

  size_t k() const { return k_; }
  size_t m() const { return m_; }
  uint8_t coef(size_t row, size_t col) const { return matrix_[row * k_ + col]; }

 private:
  ReedSolomon(size_t k, size_t m) : k_(k), m_(m) {}
  size_t k_, m_;
  Bytes matrix_;  // (k + m) x k, top k rows the identity
  Bytes parity_tables_;  // the parity rows expanded for ISA-L's encoder
};

// Inverts an n x n matrix in place; false when singular.
bool gf_invert(Bytes& a, size_t n);

}  // namespace tvx::access
