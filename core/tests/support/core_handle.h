#pragma once
// Drives the core through its C ABI as the app does: one handle on a data
// directory, JSON commands in, parsed replies out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "tvx_client.h"

namespace tvx::testing {

class CoreHandle {
 public:
  explicit CoreHandle(const std::string& data_dir, const std::string& language = "zh-Hans") {
    json::Value cfg = json::Value::object({{"data_dir", data_dir}, {"language", language}});
    handle_ = tvx_client_create(json::write_compact(cfg).c_str());
  }
  ~CoreHandle() { tvx_client_destroy(handle_); }
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;

  bool ok() const { return handle_ != nullptr; }

  json::Value call(const json::Value& request) { return call_text(json::write_compact(request)); }
  json::Value call_text(const std::string& request) {
    char* out = tvx_client_invoke(handle_, request.c_str());
    std::string text = out ? out : "";
    tvx_string_free(out);
    auto reply = json::parse_strict(text);
    EXPECT_TRUE(reply) << text;
    return reply ? *reply : json::Value();
  }
  json::Value op(const char* name) { return call(json::Value::object({{"op", name}})); }

 private:
  TvxClientHandle* handle_ = nullptr;
};

// The error code of a reply, or "" for a success.
inline std::string code_of(const json::Value& reply) {
  if (const bool* ok = json::get_bool(reply, "ok"); ok && *ok) return "";
  const json::Value* error = json::get_member(reply, "error");
  const std::string* code = error ? json::get_string(*error, "code") : nullptr;
  return code ? *code : "<no code>";
}

inline std::string message_of(const json::Value& reply) {
  const json::Value* error = json::get_member(reply, "error");
  const std::string* m = error ? json::get_string(*error, "message") : nullptr;
  return m ? *m : "";
}

// The HTTP requests of a stand-in's log (documents and RPC calls), without its
// connection-level entries.
inline std::vector<json::Value> requests(const std::vector<json::Value>& log) {
  std::vector<json::Value> out;
  for (const auto& e : log) {
    const std::string* kind = json::get_string(e, "kind");
    if (kind && (*kind == "get" || *kind == "rpc")) out.push_back(e);
  }
  return out;
}

}  // namespace tvx::testing
