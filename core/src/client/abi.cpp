// The C ABI of the core: handles, the fixed replies and string ownership.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "client/client.h"
#include "common/cstr.h"
#include "common/secret.h"
#include "tvx_client.h"

// One handle owns one Client and the mutex that serialises calls on it. Both entry points that use
// the client read broken and run their command while holding lock.
struct TvxClientHandle {
  explicit TvxClientHandle(tvx::client::Client c) : client(std::move(c)) {}

  // Made with the handle, so two first calls can never race to create it.
  std::mutex lock;
  bool broken = false;
  tvx::client::Client client;
};

namespace {

constexpr const char* kNoClient = R"({"ok":false,"error":{"code":"NO_CLIENT","message":"核心未创建"}})";
constexpr const char* kLockBroken = R"({"ok":false,"error":{"code":"LOCK","message":"核心锁已损坏"}})";

std::string bad_utf8_reply(const std::string& why) {
  return R"({"ok":false,"error":{"code":"BAD_UTF8","message":")" + why + R"("}})";
}

// A fault inside a call ends the process; the mark only records it on the way.
template <class F>
auto guarded(TvxClientHandle* h, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    h->broken = true;
    std::terminate();
  }
}

}  // namespace

extern "C" {

TvxClientHandle* tvx_client_create(const char* config) {
  // A failed conversion of the config text gives a null handle. Text that converts but is not
  // valid JSON does not: it is replaced by an empty object, so the client opens with default
  // settings.
  auto text = tvx::cstr::c_str_to_text(config);
  if (!text) return nullptr;
  try {
    auto doc = tvx::json::parse_strict(*text);
    auto cfg = tvx::client::ClientConfiguration::from_json(doc ? *doc : tvx::json::Value::object());
    auto client = tvx::client::Client::open_with_advanced_network(std::move(cfg));
    if (!client) return nullptr;
    return new TvxClientHandle(std::move(*client));
  } catch (...) {
    std::terminate();
  }
}

// Takes no lock, so the caller must be sure that no other call is still using the handle. Null is
// accepted, since delete ignores it.
void tvx_client_destroy(TvxClientHandle* handle) { delete handle; }

char* tvx_client_invoke(TvxClientHandle* handle, const char* request) {
  // Answered before guarded is entered, because guarded writes to the handle when a fault occurs.
  if (handle == nullptr) return tvx::cstr::text_to_c_string(kNoClient);
  auto text = tvx::cstr::c_str_to_text(request);
  if (!text) return tvx::cstr::text_to_c_string(bad_utf8_reply(text.error()));
  return guarded(handle, [&] {
    // Copied before the lock is taken, so a large request does not hold up other callers.
    std::string copy(*text);
    std::lock_guard<std::mutex> held(handle->lock);
    std::string reply = handle->broken ? std::string(kLockBroken) : handle->client.invoke(copy);
    return tvx::cstr::text_to_c_string(reply);
  });
}

char* tvx_client_copy_tunnel_login(TvxClientHandle* handle, uint64_t uid) {
  if (handle == nullptr) return nullptr;
  return guarded(handle, [&]() -> char* {
    std::lock_guard<std::mutex> held(handle->lock);
    if (handle->broken) return nullptr;
    auto login = handle->client.tunnel_login_options(uid);
    if (!login) return nullptr;
    std::string text = tvx::json::write_compact(*login);
    tvx::wipe(*login);
    char* out = tvx::cstr::text_to_c_string(text);
    tvx::wipe(text);
    return out;
  });
}

// Replies may carry the token: nothing of them stays behind in freed memory.
void tvx_string_free(char* s) {
  if (s == nullptr) return;
  tvx::wipe(s, std::strlen(s));
  std::free(s);
}

}  // extern "C"
