/*
 * Recovers lost byte shards from parity by matrix arithmetic in which bytes are added by XOR and
 * multiplied through tables(). create() builds a (k + m) x k matrix whose top is the identity, so
 * data shards go out unchanged and encode_into() computes just the parity rows. For recovery,
 * decoder() picks k present shards, inverts their rows and keeps the rows of the lost data, which
 * rebuild() applies with combine(). CoderCache and decoders_ save that setup between calls; since
 * const methods also write decoders_, calls on one coder must not overlap between threads.
 */
#include "reed.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tvx::reed {
namespace {

// create() uses row numbers as field elements, so they must be distinct and fit a byte.
constexpr std::size_t kMaxShards = 255;

using MulTable = std::array<std::array<std::uint8_t, 256>, 256>;

void add_scaled_row(const MulTable& mul, std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c,
                    std::size_t n) {
  if (c == 0) return;
  const auto& row = mul[c];
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

}  // namespace

// Works in place on an n x n matrix stored by rows. A failure leaves m half reduced, so callers
// pass a copy they can throw away.
Status invert_matrix(std::vector<std::uint8_t>& m, std::size_t n) {
  // Gauss-Jordan with full pivoting; swaps are undone on the columns at the end.
  std::vector<std::size_t> scratch(3 * n, 0);
  std::size_t* used = scratch.data();
  std::size_t* row_of = used + n;
  std::size_t* col_of = row_of + n;
  auto at = [&](std::size_t r, std::size_t c) -> std::uint8_t& { return m[r * n + c]; };
  const MulTable& mul = tables().mul;

  for (std::size_t step = 0; step < n; ++step) {
    std::size_t prow = n, pcol = n;
    // An unused nonzero diagonal entry is taken at once; otherwise unused rows and columns are
    // searched. One flag in used covers both row and column, as the swap below moves the pivot
    // onto the diagonal.
    if (used[step] != 1 && at(step, step) != 0) {
      prow = pcol = step;
    } else {
      for (std::size_t r = 0; r < n && pcol == n; ++r) {
        if (used[r] == 1) continue;
        for (std::size_t c = 0; c < n; ++c) {
          if (used[c] == 0) {
            if (at(r, c) != 0) {
              prow = r;
              pcol = c;
              break;
            }
          } else if (used[c] > 1) {
            return fail("singular");
          }
        }
      }
      if (pcol == n) return fail("pivot");
    }
    if (++used[pcol] > 1) return fail("singular");
    if (prow != pcol) {
      for (std::size_t c = 0; c < n; ++c) std::swap(at(prow, c), at(pcol, c));
    }
    row_of[step] = prow;
    col_of[step] = pcol;

    std::uint8_t* pivot_row = &m[pcol * n];
    std::uint8_t c = pivot_row[pcol];
    if (c == 0) return fail("singular");
    if (c != 1) {
      const auto& row = mul[tables().inverse[c]];
      // The inverse grows in the same storage: 1 takes the pivot's place before scaling, so the
      // slot ends up holding the inverse of c. For n = 1 that is already the whole answer.
      pivot_row[pcol] = 1;
      for (std::size_t i = 0; i < n; ++i) pivot_row[i] = row[pivot_row[i]];
    }
    // With a unit pivot row the elimination would zero p[pcol] and add the same f back, changing
    // nothing. Present data shards give such rows in a decoding matrix.
    bool is_unit = true;
    for (std::size_t i = 0; i < n && is_unit; ++i) is_unit = pivot_row[i] == (i == pcol ? 1 : 0);
    if (!is_unit) {
      for (std::size_t r = 0; r < n; ++r) {
        if (r == pcol) continue;
        std::uint8_t* p = &m[r * n];
        const std::uint8_t f = p[pcol];
        p[pcol] = 0;
        add_scaled_row(mul, p, pivot_row, f, n);
      }
    }
  }
  // Swapping rows of the input swaps columns of its inverse, so the undoing runs over columns,
  // last swap first.
  for (std::size_t step = n; step-- > 0;) {
    if (row_of[step] == col_of[step]) continue;
    for (std::size_t r = 0; r < n; ++r) std::swap(at(r, row_of[step]), at(r, col_of[step]));
  }
  return {};
}

// Row j of the matrix gives output j as the sum of coefficient times input. Inputs may be shorter
// than an output and then count as zero beyond their end. Outputs must come in zeroed: a row of
// zero coefficients can be skipped, and the mul_add() path adds to what is there.
void combine(const std::uint8_t* matrix, std::span<const std::span<const std::uint8_t>> inputs,
             std::span<const std::span<std::uint8_t>> outputs, Kernel kernel) {
  const std::size_t cols = inputs.size();
  std::vector<const std::uint8_t*> src(cols);
  for (std::size_t i = 0; i < cols; ++i) src[i] = inputs[i].data();
  // Outputs of one length that every input covers: all rows in passes that
  // read each input once.
  bool uniform = !outputs.empty();
  for (const auto& o : outputs) uniform = uniform && o.size() == outputs[0].size();
  for (const auto& in : inputs) uniform = uniform && in.size() >= outputs[0].size();
  if (uniform) {
    std::vector<std::uint8_t*> dst(outputs.size());
    for (std::size_t j = 0; j < outputs.size(); ++j) dst[j] = outputs[j].data();
    dot_rows(kernel, matrix, outputs.size(), cols, src.data(), dst.data(), outputs[0].size());
    return;
  }
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    const std::uint8_t* coefs = matrix + j * cols;
    const auto out = outputs[j];
    bool full = true;
    bool zero = true;
    for (std::size_t i = 0; i < cols; ++i) {
      if (coefs[i] == 0) continue;
      zero = false;
      if (inputs[i].size() < out.size()) full = false;
    }
    if (zero) continue;
    if (full) {
      // Inputs at least as long as the output: one fused pass that stores the sum.
      dot(kernel, coefs, cols, src.data(), out.data(), out.size());
      continue;
    }
    for (std::size_t i = 0; i < cols; ++i) {
      mul_add(kernel, coefs[i], src[i], out.data(), std::min(inputs[i].size(), out.size()));
    }
  }
}

Result<ReedSolomon> ReedSolomon::create(std::size_t k, std::size_t m) {
  if (k == 0 || m == 0 || k + m > kMaxShards) return fail("shard count");
  ReedSolomon rs(k, m);
  const std::size_t rows = k + m;

  // V[i][j] = i^j, each power one product from the last (0^0 = 1, 0^j = 0).
  const MulTable& mul = tables().mul;
  std::vector<std::uint8_t> v(rows * k);
  for (std::size_t i = 0; i < rows; ++i) {
    std::uint8_t p = 1;
    for (std::size_t j = 0; j < k; ++j) {
      v[i * k + j] = p;
      p = mul[i][p];
    }
  }
  std::vector<std::uint8_t> top(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k * k));
  if (auto st = invert_matrix(top, k); !st) return fail(st.error());

  // The top k rows are T x (T inverse), exactly the identity.
  rs.matrix_.assign(rows * k, 0);
  for (std::size_t i = 0; i < k; ++i) rs.matrix_[i * k + i] = 1;
  // Multiplying by the inverse of the top keeps any k rows independent. For k = 2 and m = 1, V is
  // [1 0], [1 1], [1 2]; the top is its own inverse, and the parity row becomes [1 ^ 2, 2] = [3,
  // 2], so parity is 3*d0 ^ 2*d1.
  for (std::size_t i = k; i < rows; ++i) {
    std::uint8_t* out = &rs.matrix_[i * k];
    for (std::size_t x = 0; x < k; ++x) add_scaled_row(mul, out, &top[x * k], v[i * k + x], k);
  }
  rs.parity_.assign(rs.matrix_.begin() + static_cast<std::ptrdiff_t>(k * k), rs.matrix_.end());
  return rs;
}

Result<std::vector<Shard>> ReedSolomon::encode(const std::vector<Shard>& data) const {
  if (data.empty() || data.size() != k_) return fail("data shards");
  const std::size_t len = data[0].size();
  for (const auto& s : data) {
    if (s.size() != len) return fail("width");
  }
  std::vector<Shard> parity(m_, Shard(len, 0));
  std::vector<const std::uint8_t*> in(k_);
  std::vector<std::uint8_t*> out(m_);
  for (std::size_t i = 0; i < k_; ++i) in[i] = data[i].data();
  for (std::size_t j = 0; j < m_; ++j) out[j] = parity[j].data();
  if (auto st = encode_into(in, out, len); !st) return fail(st.error());
  return parity;
}

// Only the pointer counts can be checked here; each pointer must reach len bytes.
Status ReedSolomon::encode_into(std::span<const std::uint8_t* const> data,
                                std::span<std::uint8_t* const> parity, std::size_t len) const {
  if (data.empty() || data.size() != k_) return fail("data shards");
  if (parity.size() != m_) return fail("parity shards");
  dot_rows(best_kernel(), parity_.data(), m_, k_, data.data(), parity.data(), len);
  return {};
}

// erased must have k + m entries, which rebuild() checks. With k = 3, m = 2 and data shard 1 lost,
// lost is {1}, taken is {0}, inputs is {0, 2, 3}, and rows is row 1 of the inverse. The returned
// pointer lives in decoders_ and must not be kept across a later call, which may clear the cache.
Result<const ReedSolomon::Decoder*> ReedSolomon::decoder(const std::vector<bool>& erased) const {
  if (auto it = decoders_.find(erased); it != decoders_.end()) return &it->second;

  Decoder d;
  for (std::size_t i = 0; i < k_; ++i) {
    if (erased[i]) d.lost.push_back(i);
  }
  std::vector<std::size_t> taken;
  for (std::size_t p = 0; p < m_ && taken.size() < d.lost.size(); ++p) {
    if (!erased[k_ + p]) taken.push_back(p);
  }
  if (taken.size() < d.lost.size()) return fail("not enough parity");

  std::vector<std::uint8_t> dec;
  dec.reserve(k_ * k_);
  // Rows go in the same order as d.inputs, since column i of the inverse belongs to input i.
  for (std::size_t i = 0; i < k_; ++i) {
    if (erased[i]) continue;
    for (std::size_t c = 0; c < k_; ++c) dec.push_back(c == i ? 1 : 0);
    d.inputs.push_back(i);
  }
  for (std::size_t p : taken) {
    const std::uint8_t* row = &matrix_[(k_ + p) * k_];
    dec.insert(dec.end(), row, row + k_);
    d.inputs.push_back(k_ + p);
  }
  if (d.inputs.size() != k_) return fail("cannot correct");
  if (auto st = invert_matrix(dec, k_); !st) return fail(st.error());
  d.rows.reserve(d.lost.size() * k_);
  for (std::size_t e : d.lost) d.rows.insert(d.rows.end(), &dec[e * k_], &dec[e * k_] + k_);

  // A peer choosing patterns cannot grow the cache without end; each pattern
  // costs at most one inversion again.
  constexpr std::size_t kMaxPatterns = 256;
  if (decoders_.size() >= kMaxPatterns) decoders_.clear();
  return &decoders_.emplace(erased, std::move(d)).first->second;
}

// Returns the lost data shards in rising index order, the order reconstruct() relies on to put
// them back, and an empty list when none is lost. Missing parity is not rebuilt, and erased
// entries of shards are not read.
Result<std::vector<Shard>> ReedSolomon::rebuild(std::span<const std::span<const std::uint8_t>> shards,
                                                const std::vector<bool>& erased, std::size_t len) const {
  const std::size_t total = k_ + m_;
  if (shards.size() != total || erased.size() != total) return fail("layout");
  bool any = false;
  for (std::size_t i = 0; i < k_ && !any; ++i) any = erased[i];
  if (!any) return std::vector<Shard>{};

  auto d = decoder(erased);
  if (!d) return fail(d.error());
  const Decoder& dec = **d;
  std::vector<std::span<const std::uint8_t>> inputs;
  inputs.reserve(k_);
  for (std::size_t i : dec.inputs) inputs.push_back(shards[i]);
  std::vector<Shard> rebuilt(dec.lost.size(), Shard(len, 0));
  std::vector<std::span<std::uint8_t>> outputs(rebuilt.begin(), rebuilt.end());
  combine(dec.rows.data(), inputs, outputs);
  return rebuilt;
}

Status ReedSolomon::reconstruct(std::vector<Shard>& shards, const std::vector<bool>& erased) const {
  const std::size_t total = k_ + m_;
  if (shards.size() != total || erased.size() != total) return fail("layout");
  std::vector<std::size_t> lost;
  for (std::size_t i = 0; i < k_; ++i) {
    if (erased[i]) lost.push_back(i);
  }
  if (lost.empty()) return {};

  // Rebuilt shards take the length of the shards that rebuild them: an erased
  // entry may come in empty, and its length must not decide the output.
  // The first present shard is the first input of the decoding matrix.
  std::size_t len = 0;
  for (std::size_t i = 0; i < total; ++i) {
    if (!erased[i]) {
      len = shards[i].size();
      break;
    }
  }
  std::vector<std::span<const std::uint8_t>> views(shards.begin(), shards.end());
  auto rebuilt = rebuild(views, erased, len);
  if (!rebuilt) return fail(rebuilt.error());
  for (std::size_t i = 0; i < lost.size(); ++i) shards[lost[i]] = std::move((*rebuilt)[i]);
  return {};
}

// Returns nullptr for counts create() refuses. A later get() for a new pair may clear the cache,
// so callers must not hold the pointer across calls.
const ReedSolomon* CoderCache::get(std::size_t k, std::size_t m) {
  const auto key = std::make_pair(k, m);
  if (auto it = coders_.find(key); it != coders_.end()) return &it->second;
  auto rs = ReedSolomon::create(k, m);
  if (!rs) return nullptr;
  // Counts come from the peer's frames too: keep only a handful.
  constexpr std::size_t kMaxCoders = 16;
  if (coders_.size() >= kMaxCoders) coders_.clear();
  return &coders_.emplace(key, std::move(*rs)).first->second;
}

}  // namespace tvx::reed
