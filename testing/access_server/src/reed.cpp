#include "reed.h"

#include <isa-l/erasure_code.h>

#include <array>

namespace tvx::access {
namespace {

struct Tables {
  std::array<uint8_t, 512> exp{};
  // log[0] stays 0 although zero has no logarithm, so zero operands must be handled before a
  // lookup.
  std::array<int, 256> log{};
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    // The repeated half saves a modulo: two logs add up to at most 508, and the inverse of 1 reads
    // exp[255 - 0], which is 1 again.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

uint8_t gf_pow(uint8_t x, size_t j) {
  // 0^0 has to be 1. Testing x first would turn row 0 of the matrix in make into zeros and leave
  // its top block singular.
  if (j == 0) return 1;
  if (x == 0) return 0;
  const auto& t = tables();
  return t.exp[(static_cast<size_t>(t.log[x]) * j) % 255];
}

// out[r] ^= sum_c coef(r, c) * in[c]
void combine(const Bytes& rows, size_t nrows, size_t ncols, const std::vector<const Bytes*>& in,
             std::vector<Bytes>& out) {
  for (size_t r = 0; r < nrows; ++r) {
    for (size_t c = 0; c < ncols; ++c) {
      uint8_t f = rows[r * ncols + c];
      if (f == 0) continue;
      const Bytes& src = *in[c];
      Bytes& dst = out[r];
      size_t n = std::min(src.size(), dst.size());
      // One row of the product table per coefficient: a lookup per byte.
      std::array<uint8_t, 256> times;
      for (unsigned x = 0; x < 256; ++x) times[x] = gf_mul(f, static_cast<uint8_t>(x));
      for (size_t i = 0; i < n; ++i) dst[i] ^= times[src[i]];
    }
  }
}

}  // namespace

uint8_t gf_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const auto& t = tables();
  return t.exp[t.log[a] + t.log[b]];
}

uint8_t gf_inv(uint8_t a) {
  if (a == 0) return 0;
  const auto& t = tables();
  return t.exp[255 - t.log[a]];
}

// On failure a is left partly reduced, so the caller must discard it.
bool gf_invert(Bytes& a, size_t n) {
  // Gauss-Jordan on [a | I].
  Bytes inv(n * n, 0);
  for (size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (size_t col = 0; col < n; ++col) {
    size_t piv = col;
    while (piv < n && a[piv * n + col] == 0) ++piv;
    if (piv == n) return false;
    if (piv != col) {
      for (size_t j = 0; j < n; ++j) {
        std::swap(a[piv * n + j], a[col * n + j]);
        std::swap(inv[piv * n + j], inv[col * n + j]);
      }
    }
    uint8_t s = gf_inv(a[col * n + col]);
    for (size_t j = 0; j < n; ++j) {
      a[col * n + j] = gf_mul(a[col * n + j], s);
      inv[col * n + j] = gf_mul(inv[col * n + j], s);
    }
    for (size_t r = 0; r < n; ++r) {
      // Saved before the inner loop, which overwrites this very element once j reaches col.
      uint8_t f = a[r * n + col];
      if (r == col || f == 0) continue;
      for (size_t j = 0; j < n; ++j) {
        a[r * n + j] ^= gf_mul(f, a[col * n + j]);
        inv[r * n + j] ^= gf_mul(f, inv[col * n + j]);
      }
    }
  }
  a = std::move(inv);
  return true;
}

std::optional<ReedSolomon> ReedSolomon::make(size_t k, size_t m) {
  if (k == 0 || m == 0 || k + m > 255) return std::nullopt;
  ReedSolomon rs(k, m);
  size_t n = k + m;
  Bytes v(n * k);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < k; ++j) v[i * k + j] = gf_pow(static_cast<uint8_t>(i), j);
  Bytes top(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k * k));
  if (!gf_invert(top, k)) return std::nullopt;
  rs.matrix_.assign(n * k, 0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < k; ++j) {
      uint8_t acc = 0;
      for (size_t t = 0; t < k; ++t) acc ^= gf_mul(v[i * k + t], top[t * k + j]);
      rs.matrix_[i * k + j] = acc;
    }
  // ISA-L's multiply tables for the parity rows (its field is ours, 0x11D).
  rs.parity_tables_.resize(32 * k * m);
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), rs.matrix_.data() + k * k, rs.parity_tables_.data());
  return rs;
}

std::string ReedSolomon::encode(const std::vector<Bytes>& data, std::vector<Bytes>& parity) const {
  if (data.size() != k_) return "data shards";
  for (const auto& s : data)
    if (s.size() != data[0].size()) return "width";
  parity.assign(m_, Bytes(data[0].size(), 0));
  if (data[0].empty()) return {};
  std::vector<unsigned char*> in, out;
  for (const auto& s : data) in.push_back(const_cast<unsigned char*>(s.data()));  // only read
  for (auto& s : parity) out.push_back(s.data());
  ec_encode_data(static_cast<int>(data[0].size()), static_cast<int>(k_), static_cast<int>(m_),
                 const_cast<unsigned char*>(parity_tables_.data()), in.data(), out.data());
  return {};
}

std::string ReedSolomon::reconstruct(std::vector<Bytes>& shards, const std::vector<bool>& erased) const {
  size_t n = k_ + m_;
  if (shards.size() != n || erased.size() != n) return "layout";
  std::vector<size_t> missing;
  for (size_t i = 0; i < k_; ++i)
    if (erased[i]) missing.push_back(i);
  if (missing.empty()) return {};
  std::vector<size_t> rows;
  for (size_t i = 0; i < k_; ++i)
    if (!erased[i]) rows.push_back(i);
  // Takes one parity row per missing data shard, giving exactly k rows. With k = 2, m = 1 and
  // shard 0 lost, rows is {1, 2}. Erased parity shards are not rebuilt.
  size_t parity_taken = 0;
  for (size_t i = k_; i < n && parity_taken < missing.size(); ++i)
    if (!erased[i]) {
      rows.push_back(i);
      ++parity_taken;
    }
  if (parity_taken < missing.size()) return "not enough parity";
  Bytes dec(k_ * k_);
  std::vector<const Bytes*> in;
  for (size_t r = 0; r < k_; ++r) {
    for (size_t c = 0; c < k_; ++c) dec[r * k_ + c] = matrix_[rows[r] * k_ + c];
    in.push_back(&shards[rows[r]]);
  }
  if (!gf_invert(dec, k_)) return "singular";
  Bytes pick;
  for (size_t e : missing) pick.insert(pick.end(), dec.begin() + static_cast<std::ptrdiff_t>(e * k_),
                                       dec.begin() + static_cast<std::ptrdiff_t>((e + 1) * k_));
  // Results go to separate buffers because in still points into shards while combine runs.
  std::vector<Bytes> out(missing.size(), Bytes(in[0]->size(), 0));
  combine(pick, missing.size(), k_, in, out);
  for (size_t i = 0; i < missing.size(); ++i) shards[missing[i]] = std::move(out[i]);
  return {};
}

}  // namespace tvx::access
