// An error as the host system reports it: a domain, a code and one display
// text. Both deliverables report failures this way, and the app reads the
// tunnel's last error back in this form.
#pragma once

#include <string>

namespace tvx::platform {

struct Error {
  std::string domain;
  long code = 0;
  std::string description;

  bool operator==(const Error&) const = default;
};

// Domains of errors raised by our own platform layer (not by the tunnel).
inline constexpr const char* kPlatformErrorDomain = "Tolvex.Platform";
inline constexpr const char* kPosixErrorDomain = "POSIX";
// Name resolution failures: the code is the resolver's EAI_* value.
inline constexpr const char* kResolverErrorDomain = "Tolvex.Resolver";

// An error of the POSIX domain for an errno value, with the system's text.
Error posix_error(int err);

}  // namespace tvx::platform
