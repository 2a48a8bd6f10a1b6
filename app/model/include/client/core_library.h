// The core's C ABI behind a small interface, so the wrapper's handling of odd
// answers (NULL, non-JSON text) can be exercised without a broken core.
#pragma once

#include <cstdint>

namespace tvx::app {

class CoreLibrary {
 public:
  virtual ~CoreLibrary() = default;
  // Each call mirrors the tvx_client_* function of the same name; handles and
  // returned texts are opaque to the caller and go back through this object.
  virtual void* create(const char* config) = 0;
  virtual void destroy(void* handle) = 0;
  virtual char* invoke(void* handle, const char* request) = 0;
  virtual char* copy_tunnel_login(void* handle, std::uint64_t uid) = 0;
  virtual void string_free(char* text) = 0;
};

// The linked-in core.
CoreLibrary& linked_core_library();

}  // namespace tvx::app
