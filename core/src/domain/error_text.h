#pragma once
// The one table of messages shown for service result codes.

#include <cstdint>
#include <string_view>

namespace tvx::domain {

// The display text of a proxy or method result code; unknown codes get the
// generic text.
std::string_view error_text(std::int32_t code);

}  // namespace tvx::domain
