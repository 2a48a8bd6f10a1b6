#pragma once
// The seam between the byte rules of a response and the socket or TLS session
// that carries it.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tvx::http {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status write_all(std::string_view data) = 0;
  // Reads up to `n` bytes; 0 means a clean end of stream.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Whether the last failed read was a TLS stream cut without close_notify.
  virtual bool cut_without_close_notify() const { return false; }
};

// Reads until the response is complete or the stream ends, within the size cap.
Result<std::string> read_response(Stream& stream);

}  // namespace tvx::http
