/*
 * Builds and reads the JSON object that carries a failure; both constructors set code and message,
 * and with() never replaces them, so the accessors find strings there.
 */
#include "client/error.h"

namespace tvx::client {

CoreError::CoreError(std::string_view code, std::string_view message)
    : obj_(json::Value::object({{"code", std::string(code)}, {"message", std::string(message)}})) {}

CoreError::CoreError(std::string_view code, std::string&& message)
    : obj_(json::Value::object({{"code", std::string(code)}, {"message", std::move(message)}})) {}

const std::string& CoreError::code() const { return obj_["code"].get_ref<const std::string&>(); }

const std::string& CoreError::message() const { return obj_["message"].get_ref<const std::string&>(); }

CoreError& CoreError::with(const std::string& key, json::Value value) {
  // The two fixed keys are skipped silently, so a chained call simply goes on.
  if (key != "code" && key != "message") obj_[key] = std::move(value);
  return *this;
}

}  // namespace tvx::client
