// The state document is built for nearly every reply, with the whole line list.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "client/client.h"

namespace {

// A Client on a throw-away directory whose cached app config has `n` lines.
tvx::client::Client client_with_lines(int n) {
  std::string dir = (std::filesystem::temp_directory_path() / "tvx-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  tvx::json::Value citys = tvx::json::Value::array();
  const char* regions[] = {"hk", "jp", "us", "sg", "cn"};
  for (int i = 0; i < n; ++i) {
    citys.push_back({{"name", "line-" + std::to_string(i)}, {"region", regions[i % 5]}, {"city", "城市"}});
  }
  std::ofstream(dir + "/lines.json") << tvx::json::write_compact(tvx::json::Value{{"citys", citys}});
  tvx::client::ClientConfiguration cfg;
  cfg.data_dir = dir;
  auto c = tvx::client::Client::open_with_advanced_network(cfg);
  std::filesystem::remove_all(dir);
  if (!c) std::abort();
  return std::move(*c);
}

void BM_SnapshotReply(benchmark::State& state) {
  auto client = client_with_lines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string reply = client.invoke(R"({"op":"snapshot"})");
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_SnapshotReply)->Arg(0)->Arg(20)->Arg(200);

}  // namespace
