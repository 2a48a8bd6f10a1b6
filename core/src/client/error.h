#pragma once
// The error object every command of the core fails with.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tvx::client {

// A JSON object with at least "code" and "message"; some failures add members
// (captcha details, "rpc_code"). Written like every object of ours, keys ascending.
class CoreError {
 public:
  CoreError() : CoreError("INTERNAL", "") {}
  CoreError(std::string_view code, std::string_view message);
  CoreError(std::string_view code, std::string&& message);
  CoreError(std::string_view code, const char* message) : CoreError(code, std::string_view(message)) {}

  const std::string& code() const;
  const std::string& message() const;

  // Adds or replaces a further member ("code" and "message" stay as made).
  CoreError& with(const std::string& key, json::Value value);

  const json::Value& to_json() const { return obj_; }

 private:
  json::Value obj_;
};

template <class T>
using CoreResult = Result<T, CoreError>;

inline Unexpected<CoreError> fail_with(std::string_view code, std::string_view message) {
  return {CoreError(code, message)};
}
inline Unexpected<CoreError> fail_with(std::string_view code, std::string&& message) {
  return {CoreError(code, std::move(message))};
}
inline Unexpected<CoreError> fail_with(std::string_view code, const char* message) {
  return {CoreError(code, std::string_view(message))};
}

}  // namespace tvx::client
