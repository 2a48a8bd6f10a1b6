#pragma once
// The raw-response rules: when a buffer is complete, and how it parses.
// Pure functions over bytes, so they can be tested and fuzzed without a socket.

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "http/transport.h"

namespace tvx::http {

inline constexpr std::size_t kReadStep = 4096;
// A buffer may reach exactly this size; one byte more without completion fails.
inline constexpr std::size_t kMaxResponse = 2'000'000;

// True once the header is in and the body holds its last usable Content-Length.
bool response_complete(std::string_view buffer);

// True when the buffer parses as a chunked response whose zero chunk is in.
bool chunked_complete(std::string_view buffer);

Result<HttpResponse> parse_response(std::string_view buffer);

Result<std::string> decode_chunked(std::string_view input);

}  // namespace tvx::http
