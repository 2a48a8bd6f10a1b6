#include <cstring>

#include "platform/error.h"

namespace tvx::platform {

Error posix_error(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return Error{kPosixErrorDomain, err, text};
}

}  // namespace tvx::platform
