// Byte buffers crossing the platform layer.
#pragma once

#include <cstdint>
#include <vector>

namespace tvx::platform {

using Bytes = std::vector<std::uint8_t>;

}  // namespace tvx::platform
