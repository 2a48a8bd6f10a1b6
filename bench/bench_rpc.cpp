// The per-call CPU cost of the RPC path around the network: building the form
// body, and unwrapping an access-server answer of growing size.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base64.h"
#include "proto/account.h"
#include "rpc/rpc.h"

namespace {

using namespace tvx;

void BM_RequestBody(benchmark::State& state) {
  const proto::DevInfo dev = rpc::mac_dev_info("1.0.0", "macOS", "6f1c2e8a-8f5e-4c1b-9d1e-2b7c3a4d5e6f",
                                               "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  const proto::Bytes req = proto::GetAccessServerRequest{123456789, false, "东京"}.encode();
  const std::optional<std::string> token = std::string(64, 'k');
  for (auto _ : state) {
    std::string body = rpc::request_body(123456789, token, "account.GetAccessServer", req, dev);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RequestBody);

// An answer carrying `range(0)` access servers, unwrapped and decoded.
void BM_AccessServerAnswer(benchmark::State& state) {
  proto::Writer reply;
  reply.int32(1, 0);
  for (int i = 0; i < state.range(0); ++i) reply.string(2, std::string_view("203.0.113.17:44300"));
  proto::Writer env;
  env.int32(1, 0);
  env.string(2, proto::ByteView(reply.bytes()));
  http::HttpResponse response{
      200, R"({"code":0,"result":")" + base64::encode(proto::as_chars(proto::ByteView(env.bytes()))) + R"("})"};
  for (auto _ : state) {
    auto payload = rpc::interpret_http(response);
    auto decoded = proto::GetAccessServerResponse::decode(proto::ByteView(*payload));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.body.size()));
}
BENCHMARK(BM_AccessServerAnswer)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
