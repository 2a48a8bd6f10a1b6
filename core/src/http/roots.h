#pragma once
// The built-in trust anchors, compiled in from a PEM bundle chosen at build time.

#include <string_view>

namespace tvx::http {

std::string_view builtin_roots_pem();

}  // namespace tvx::http
