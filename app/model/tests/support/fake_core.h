#pragma once
// A stand-in for the core's C ABI that answers scripted texts and counts what
// it handed out and got back.

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/core_library.h"

namespace tvx::testing {

class FakeCore final : public app::CoreLibrary {
 public:
  // nullopt answers NULL.
  std::optional<std::string> create_result = std::string("handle");
  std::optional<std::string> invoke_result = std::string(R"({"ok":true,"data":{}})");
  std::optional<std::string> login_result;

  std::vector<std::string> configs, requests;
  std::vector<std::uint64_t> login_uids;
  int handed_out = 0, freed = 0, destroyed = 0;
  // The number of invoke calls seen when the handle was destroyed.
  int invokes_at_destroy = -1;
  std::function<void()> on_destroy;

  void* create(const char* config) override {
    configs.emplace_back(config);
    return create_result ? static_cast<void*>(&handle_) : nullptr;
  }
  void destroy(void* handle) override {
    if (handle == &handle_) ++destroyed;
    invokes_at_destroy = static_cast<int>(requests.size());
    if (on_destroy) on_destroy();
  }
  char* invoke(void*, const char* request) override {
    requests.emplace_back(request);
    return hand_out(invoke_result);
  }
  char* copy_tunnel_login(void*, std::uint64_t uid) override {
    login_uids.push_back(uid);
    return hand_out(login_result);
  }
  void string_free(char* text) override {
    if (text != nullptr) ++freed;
    std::free(text);
  }

 private:
  char* hand_out(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    ++handed_out;
    return ::strdup(s->c_str());
  }
  int handle_ = 0;
};

}  // namespace tvx::testing
