#include "common/secret.h"

#include <cstring>

namespace tvx {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace tvx
