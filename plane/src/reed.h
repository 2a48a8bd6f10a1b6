#pragma once
// Systematic Reed-Solomon erasure code over GF(2^8): k data shards give m
// parity shards, and any k of the k + m shards give back the data.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "common/result.h"
#include "gf256.h"

namespace tvx::reed {

using Shard = std::vector<std::uint8_t>;

// Inverts the n x n row-major matrix in place. Errors: "singular", "pivot".
Status invert_matrix(std::vector<std::uint8_t>& m, std::size_t n);

// outputs[j] = sum over i of matrix[j][i] * inputs[i], each product added over
// the shorter of the input and the output; matrix is outputs.size() x
// inputs.size(). The outputs come in zero-filled.
void combine(const std::uint8_t* matrix, std::span<const std::span<const std::uint8_t>> inputs,
             std::span<const std::span<std::uint8_t>> outputs, Kernel kernel = best_kernel());

class ReedSolomon {
 public:
  // Error "shard count" unless k >= 1, m >= 1 and k + m <= 255.
  static Result<ReedSolomon> create(std::size_t k, std::size_t m);

  std::size_t data_shards() const { return k_; }
  std::size_t parity_shards() const { return m_; }
  // (k + m) x k, row-major; identity on top.
  const std::vector<std::uint8_t>& encoding_matrix() const { return matrix_; }
  const std::vector<std::uint8_t>& parity_rows() const { return parity_; }

  // m parity shards as long as the data shards. Errors "data shards", "width".
  Result<std::vector<Shard>> encode(const std::vector<Shard>& data) const;
  // The same into caller-owned buffers (k inputs, m outputs, all of one length).
  Status encode_into(std::span<const std::uint8_t* const> data,
                     std::span<std::uint8_t* const> parity, std::size_t len) const;

  // Rebuilds the erased data shards in place; erased parity stays as it is.
  // Errors, in this order: "layout", "not enough parity", "cannot correct",
  // then "singular" or "pivot".
  Status reconstruct(std::vector<Shard>& shards, const std::vector<bool>& erased) const;

  // The erased data shards, in increasing index order, rebuilt as `len` bytes
  // each from views of the k + m shards (erased ones are not read; a present
  // one shorter than `len` counts as zero-padded). Errors as reconstruct's.
  Result<std::vector<Shard>> rebuild(std::span<const std::span<const std::uint8_t>> shards,
                                     const std::vector<bool>& erased, std::size_t len) const;

  // Decoding matrices kept, one per erasure pattern seen.
  std::size_t cached_patterns() const { return decoders_.size(); }

 private:
  ReedSolomon(std::size_t k, std::size_t m) : k_(k), m_(m) {}

  // Rows of the inverted decoding matrix for the erased data shards, and the
  // shards (by index) they combine; built once per pattern.
  struct Decoder {
    std::vector<std::uint8_t> rows;
    std::vector<std::size_t> inputs;
    std::vector<std::size_t> lost;
  };
  Result<const Decoder*> decoder(const std::vector<bool>& erased) const;

  std::size_t k_;
  std::size_t m_;
  std::vector<std::uint8_t> matrix_;
  std::vector<std::uint8_t> parity_;
  // One coder serves one thread: the cache is not locked.
  mutable std::map<std::vector<bool>, Decoder> decoders_;
};

// Coders by shard counts, built on first use. Not for concurrent use.
class CoderCache {
 public:
  // Null when the counts are invalid ("shard count").
  const ReedSolomon* get(std::size_t k, std::size_t m);
  std::size_t size() const { return coders_.size(); }

 private:
  std::map<std::pair<std::size_t, std::size_t>, ReedSolomon> coders_;
};

}  // namespace tvx::reed
