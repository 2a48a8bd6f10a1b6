/*
 * Forwards each call of the interface to the linked C function, holding no state of its own.
 * Handles travel as void* and are cast back unchecked, so only a pointer obtained from create may
 * be passed in.
 */
#include "client/core_library.h"

#include "tvx_client.h"

namespace tvx::app {
namespace {

class LinkedCore final : public CoreLibrary {
 public:
  void* create(const char* config) override { return tvx_client_create(config); }
  void destroy(void* handle) override { tvx_client_destroy(static_cast<TvxClientHandle*>(handle)); }
  char* invoke(void* handle, const char* request) override {
    return tvx_client_invoke(static_cast<TvxClientHandle*>(handle), request);
  }
  char* copy_tunnel_login(void* handle, std::uint64_t uid) override {
    return tvx_client_copy_tunnel_login(static_cast<TvxClientHandle*>(handle), uid);
  }
  void string_free(char* text) override { tvx_string_free(text); }
};

}  // namespace

CoreLibrary& linked_core_library() {
  static LinkedCore core;
  return core;
}

}  // namespace tvx::app
