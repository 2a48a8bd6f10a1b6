#include "http/stream.h"

#include "http/response.h"

namespace tvx::http {

Result<std::string> read_response(Stream& stream) {
  std::string buffer;
  char step[kReadStep];
  while (true) {
    auto n = stream.read(step, sizeof step);
    if (!n) {
      if (response_complete(buffer)) return buffer;
      // Without close_notify the peer may have been cut off, so only a
      // response that proves its own end is taken.
      if (stream.cut_without_close_notify() && chunked_complete(buffer)) return buffer;
      return fail(std::move(n).error());
    }
    if (*n == 0) return buffer;
    buffer.append(step, *n);
    if (response_complete(buffer)) return buffer;
    if (buffer.size() > kMaxResponse) return fail("response too large");
  }
}

}  // namespace tvx::http
