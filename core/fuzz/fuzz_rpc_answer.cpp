// The RPC answer path from the HTTP body on: UTF-8 and JSON checks, base64,
// the proxy envelope. The first input byte picks the status so non-2xx paths
// are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rpc/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tvx::http::HttpResponse response;
  response.status = data[0] < 240 ? 200 : static_cast<std::uint16_t>(100 + (data[0] - 240) * 50);
  response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = tvx::rpc::interpret_http(response);
  // A success only comes from a zero proxy result; a refusal keeps -1 or the
  // proxy's own non-zero code.
  if (!r.ok() && r.error().message.empty()) std::abort();
  if (!r.ok() && r.error().code == 0) std::abort();
  return 0;
}
