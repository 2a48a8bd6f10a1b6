// RS(7,3) parity of 1400-byte shards: our coder beside ISA-L's ec_encode_data
// run with the same matrix, and the ratio of the two.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <map>
#include <random>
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
    ->Arg(static_cast<int>(Kernel::avx2));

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

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark.
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.counters.count("bytes_per_second") == 0) continue;  // builds no parity
      ns_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto isal = ns_.find("BM_IsalEncode");
    if (isal == ns_.end()) return;
    for (const auto& [name, ns] : ns_) {
      if (name == isal->first) continue;
      std::printf("speed of %-28s relative to ISA-L: %.2f\n", name.c_str(), isal->second / ns);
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
