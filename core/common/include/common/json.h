#pragma once
// JSON reading and writing with the rules every file and reply of ours follows.
//
// `Value` keeps object members in ascending byte order of their keys, so any
// value written from it lists keys that way at every depth. `Ordered` keeps
// insertion order, for records whose files list fields in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/secret.h"

namespace tvx::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses exactly one JSON value. White space may surround it; anything else
// after it, a byte-order mark, invalid UTF-8 or a key given twice in one
// object is an error. The error is the parser's description.
Result<Value> parse_strict(std::string_view text);

// Compact: no spaces or line breaks; non-ASCII as raw UTF-8.
std::string write_compact(const Value& v);
std::string write_compact(const Ordered& v);
// Two-space indentation, ": " after keys, no final newline; non-ASCII raw.
std::string write_pretty(const Value& v);
std::string write_pretty(const Ordered& v);

// Typed member access: nullptr when the member is missing or of another type.
const std::string* get_string(const Value& obj, std::string_view key);
const bool* get_bool(const Value& obj, std::string_view key);
const Value* get_member(const Value& obj, std::string_view key);

// An integer JSON number (never a fraction) that fits the type.
std::optional<std::uint64_t> as_u64(const Value& v);
std::optional<std::int64_t> as_i64(const Value& v);

}  // namespace tvx::json

namespace tvx {

// Wipes every text value of a document at any depth (keys are no secrets).
void wipe(json::Value& doc) noexcept;
void wipe(json::Ordered& doc) noexcept;

}  // namespace tvx
