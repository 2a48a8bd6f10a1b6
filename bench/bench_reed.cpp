// RS(7,3) with 1400-byte shards: our coder beside ISA-L's ec_encode_data run
// with the same matrix and tables made once, encoding one group and
// rebuilding 1 to 3 lost data shards, with the ratios by CPU time.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "reed.h"

namespace {

using tvx::reed::Kernel;
using tvx::reed::ReedSolomon;
using tvx::reed::Shard;

constexpr std::size_t kData = 7;
constexpr std::size_t kParity = 3;
constexpr std::size_t kLen = 1400;

struct Fixture {
  ReedSolomon rs = *ReedSolomon::create(kData, kParity);
  std::vector<Shard> data;
  std::vector<Shard> parity;
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;

  Fixture() {
    std::mt19937 rng(1);
    data.assign(kData, Shard(kLen));
    for (auto& s : data) {
      for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    }
    parity.assign(kParity, Shard(kLen));
    for (const auto& s : data) in.push_back(s.data());
    for (auto& s : parity) out.push_back(s.data());
  }

  // The data shards followed by their parity.
  std::vector<Shard> all_shards() const {
    std::vector<Shard> all = data;
    auto p = rs.encode(data);
    all.insert(all.end(), p->begin(), p->end());
    return all;
  }
};

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData * kLen));
}

// The coder as the FEC layer uses it: build per group, allocate the parity.
void BM_ReedBuildAndEncode(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto rs = ReedSolomon::create(kData, kParity);
    auto parity = rs->encode(f.data);
    benchmark::DoNotOptimize(parity);
  }
  set_bytes(state);
}
BENCHMARK(BM_ReedBuildAndEncode);

void BM_ReedCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto rs = ReedSolomon::create(kData, kParity);
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_ReedCreate);

void BM_ReedEncode(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto parity = f.rs.encode(f.data);
    benchmark::DoNotOptimize(parity);
  }
  set_bytes(state);
}
BENCHMARK(BM_ReedEncode);

void BM_ReedEncodeInto(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    (void)f.rs.encode_into(f.in, f.out, kLen);
    benchmark::DoNotOptimize(f.parity[0].data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_ReedEncodeInto);

void BM_ReedKernel(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  if (!tvx::reed::kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  Fixture f;
  const auto& rows = f.rs.parity_rows();
  for (auto _ : state) {
    for (std::size_t j = 0; j < kParity; ++j) {
      tvx::reed::dot(kernel, &rows[j * kData], kData, f.in.data(), f.out[j], kLen);
    }
    benchmark::DoNotOptimize(f.parity[0].data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_ReedKernel)
    ->Arg(static_cast<int>(Kernel::portable))
    ->Arg(static_cast<int>(Kernel::ssse3))
    ->Arg(static_cast<int>(Kernel::avx2))
    ->Arg(static_cast<int>(Kernel::gfni));

void BM_IsalEncode(benchmark::State& state) {
  Fixture f;
  std::vector<unsigned char> rows(f.rs.parity_rows().begin(), f.rs.parity_rows().end());
  std::vector<unsigned char> gftbls(32 * kData * kParity);
  ec_init_tables(kData, kParity, rows.data(), gftbls.data());
  std::vector<unsigned char*> in;
  for (auto& s : f.data) in.push_back(s.data());
  for (auto _ : state) {
    ec_encode_data(kLen, kData, kParity, gftbls.data(), in.data(), f.out.data());
    benchmark::DoNotOptimize(f.parity[0].data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_IsalEncode);

// One group as the FEC layer codes it: the coder taken from its cache, the
// three parity frames (header and shard) allocated and coded in place.
void BM_ReedGroupAsFec(benchmark::State& state) {
  Fixture f;
  tvx::reed::CoderCache cache;
  constexpr std::size_t kHeader = 14;
  for (auto _ : state) {
    const ReedSolomon* rs = cache.get(kData, kParity);
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(kParity);
    std::uint8_t* out[kParity];
    for (std::size_t j = 0; j < kParity; ++j) {
      frames.emplace_back();
      frames.back().reserve(kHeader + kLen);
      frames.back().resize(kHeader + kLen);
      out[j] = frames.back().data() + kHeader;
    }
    (void)rs->encode_into(f.in, out, kLen);
    benchmark::DoNotOptimize(frames.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_ReedGroupAsFec);

// The first `lost` data shards erased, parity all there.
std::vector<bool> erasure(std::size_t lost) {
  std::vector<bool> erased(kData + kParity, false);
  for (std::size_t i = 0; i < lost; ++i) erased[i] = true;
  return erased;
}

// Rebuilding as the FEC layer does: views of the slots, the coder's
// decoding matrix for the pattern kept from the first group.
void BM_ReedDecode(benchmark::State& state) {
  const auto lost = static_cast<std::size_t>(state.range(0));
  Fixture f;
  std::vector<Shard> all = f.all_shards();
  const auto erased = erasure(lost);
  std::vector<std::span<const std::uint8_t>> views(all.begin(), all.end());
  for (std::size_t i = 0; i < lost; ++i) views[i] = {};
  for (auto _ : state) {
    auto rebuilt = f.rs.rebuild(views, erased, kLen);
    benchmark::DoNotOptimize(rebuilt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData * kLen));
}
BENCHMARK(BM_ReedDecode)->ArgName("lost")->Arg(1)->Arg(2)->Arg(3);

// For reference: a coder built and the matrix inverted for every group.
void BM_ReedDecodeUncached(benchmark::State& state) {
  const auto lost = static_cast<std::size_t>(state.range(0));
  Fixture f;
  std::vector<Shard> all = f.all_shards();
  const auto erased = erasure(lost);
  for (auto _ : state) {
    auto rs = ReedSolomon::create(kData, kParity);
    std::vector<Shard> shards = all;
    (void)rs->reconstruct(shards, erased);
    benchmark::DoNotOptimize(shards);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData * kLen));
}
BENCHMARK(BM_ReedDecodeUncached)->ArgName("lost")->Arg(1)->Arg(2)->Arg(3);

// ISA-L rebuilding the same shards from the same decoding rows, its tables
// made once: only ec_encode_data per group.
void BM_IsalDecode(benchmark::State& state) {
  const auto lost = static_cast<std::size_t>(state.range(0));
  Fixture f;
  std::vector<Shard> all = f.all_shards();
  // Decoding rows: invert the rows of the shards that are there.
  const auto& m = f.rs.encoding_matrix();
  std::vector<std::uint8_t> dec;
  std::vector<unsigned char*> in;
  for (std::size_t i = lost; i < kData; ++i) {
    dec.insert(dec.end(), &m[i * kData], &m[i * kData] + kData);
    in.push_back(all[i].data());
  }
  for (std::size_t p = 0; p < lost; ++p) {
    dec.insert(dec.end(), &m[(kData + p) * kData], &m[(kData + p) * kData] + kData);
    in.push_back(all[kData + p].data());
  }
  if (!tvx::reed::invert_matrix(dec, kData)) {
    state.SkipWithError("singular");
    return;
  }
  std::vector<unsigned char> rows(dec.begin(), dec.begin() + static_cast<std::ptrdiff_t>(lost * kData));
  std::vector<unsigned char> gftbls(32 * kData * lost);
  ec_init_tables(kData, static_cast<int>(lost), rows.data(), gftbls.data());
  std::vector<Shard> rebuilt(lost, Shard(kLen));
  std::vector<unsigned char*> out;
  for (auto& r : rebuilt) out.push_back(r.data());
  ec_encode_data(kLen, kData, static_cast<int>(lost), gftbls.data(), in.data(), out.data());
  for (std::size_t i = 0; i < lost; ++i) {
    if (rebuilt[i] != f.data[i]) {
      state.SkipWithError("ISA-L rebuilt other bytes");
      return;
    }
  }
  for (auto _ : state) {
    ec_encode_data(kLen, kData, static_cast<int>(lost), gftbls.data(), in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData * kLen));
}
BENCHMARK(BM_IsalDecode)->ArgName("lost")->Arg(1)->Arg(2)->Arg(3);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark.
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.counters.count("bytes_per_second") == 0) continue;  // builds no parity
      ns_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto isal = ns_.find("BM_IsalEncode");
    if (isal != ns_.end()) {
      for (const auto& [name, ns] : ns_) {
        if (name == isal->first || name.find("Decode") != std::string::npos) continue;
        std::printf("speed of %-28s relative to ISA-L: %.2f\n", name.c_str(), isal->second / ns);
      }
    }
    // Each rebuild beside ISA-L's with as many shards lost.
    for (const auto& [name, ns] : ns_) {
      if (name.rfind("BM_ReedDecode", 0) != 0) continue;
      const std::string lost = name.substr(name.find('/'));
      const auto ref = ns_.find("BM_IsalDecode" + lost);
      if (ref == ns_.end()) continue;
      std::printf("speed of %-28s relative to ISA-L: %.2f\n", name.c_str(), ref->second / ns);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
