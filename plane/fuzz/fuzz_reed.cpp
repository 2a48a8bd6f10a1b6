// The coder on arbitrary shapes: SIMD kernels agree with the table loop, and
// any erasure pattern the parity covers gives the data back.
// Input: k, m, shard length, erasure bits, then data bytes (repeated as needed).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reed.h"

using tvx::reed::Kernel;
using tvx::reed::Shard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::size_t k = 1 + data[0] % 20;
  const std::size_t m = 1 + data[1] % 12;
  const std::size_t len = (data[2] | (data[3] << 8)) % 700;
  const std::uint32_t erase_bits = data[4] | (data[5] << 8) | (data[6] << 16) | (std::uint32_t(data[7]) << 24);
  const std::uint8_t* body = data + 8;
  const std::size_t body_len = size - 8;
  std::vector<Shard> shards(k, Shard(len));
  std::size_t at = 0;
  for (auto& s : shards) {
    for (auto& b : s) b = body_len ? body[at++ % body_len] : 0;
  }

  auto rs = tvx::reed::ReedSolomon::create(k, m);
  if (!rs) std::abort();
  auto parity = rs->encode(shards);
  if (!parity) std::abort();

  // Every kernel gives the same parity.
  std::vector<const std::uint8_t*> in;
  for (const auto& s : shards) in.push_back(s.data());
  for (Kernel kernel : {Kernel::portable, Kernel::ssse3, Kernel::avx2, Kernel::gfni}) {
    if (!tvx::reed::kernel_available(kernel)) continue;
    for (std::size_t j = 0; j < m; ++j) {
      Shard out(len + 1, 0xC3);
      tvx::reed::dot(kernel, &rs->parity_rows()[j * k], k, in.data(), out.data(), len);
      if (out[len] != 0xC3 || !std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len), (*parity)[j].begin())) {
        std::abort();
      }
    }
  }

  std::vector<Shard> all = shards;
  all.insert(all.end(), parity->begin(), parity->end());
  std::vector<bool> erased(k + m, false);
  std::size_t lost_data = 0, lost_parity = 0;
  for (std::size_t i = 0; i < k + m && i < 32; ++i) {
    if (erase_bits & (1u << i)) {
      erased[i] = true;
      all[i].clear();
      (i < k ? lost_data : lost_parity)++;
    }
  }
  auto st = rs->reconstruct(all, erased);
  const bool enough = lost_data <= m - lost_parity;
  if (st.ok() != enough) std::abort();
  if (!enough) return 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (all[i] != shards[i]) std::abort();
  }
  return 0;
}
