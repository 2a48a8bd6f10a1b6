// Raw response bytes into the completeness rule, the parser and the chunked
// decoder; they must never crash and must agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool complete = tvx::http::response_complete(bytes);
  auto parsed = tvx::http::parse_response(bytes);
  // A buffer complete by its length holds the whole body, so only the chunked
  // reading can still reject it.
  if (complete && !parsed.ok() && parsed.error() == "short content-length body") std::abort();
  (void)tvx::http::chunked_complete(bytes);
  (void)tvx::http::decode_chunked(bytes);
  return 0;
}
