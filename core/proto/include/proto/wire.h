#pragma once
// Protobuf wire format: the shared writer and field readers of every message
// the core and the tunnel exchange. No schema, no reflection: each message has
// its own encoder and decoder built on these.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tvx::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

// Decoder error texts; callers pass them on unchanged.
inline constexpr const char* kTruncatedVarint = "truncated varint";
inline constexpr const char* kVarintTooLong = "varint exceeds 64 bits";
inline constexpr const char* kFieldTooLarge = "field number exceeds 29 bits";
inline constexpr const char* kFieldZero = "field number 0";
inline constexpr const char* kTruncated64 = "truncated 64-bit";
inline constexpr const char* kTruncated32 = "truncated 32-bit";
inline constexpr const char* kTruncatedBytes = "truncated bytes";
inline constexpr const char* kInvalidUtf8 = "invalid utf-8";

inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Growable output buffer shared by every encoder.
class Writer {
 public:
  // Length-delimited field: key (field * 8 + 2), length, bytes. Text, bytes and
  // nested messages all go through here.
  void string(std::uint32_t field, ByteView bytes);
  void string(std::uint32_t field, std::string_view text) { string(field, view(text)); }

  // Varint fields. An int32 is sign-extended first, so a negative value takes
  // ten bytes, as every protobuf peer expects.
  void uint64(std::uint32_t field, std::uint64_t value);
  void int32(std::uint32_t field, std::int32_t value);
  void boolean(std::uint32_t field, bool value);

  void key(std::uint32_t field, WireType type);
  void varint(std::uint64_t value);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads one varint at `pos` and advances `pos` past it.
Result<std::uint64_t> read_varint(ByteView in, std::size_t& pos);

// A copy of `bytes` as text, or "invalid utf-8".
Result<std::string> read_text(ByteView bytes);

// One field as read off the wire. Fixed-width values are skipped, so only
// varints and length-delimited values carry content.
struct Field {
  std::uint32_t number = 0;
  std::uint8_t wire_type = 0;
  std::uint64_t varint = 0;  // wire type 0
  ByteView bytes;            // wire type 2, a view into the input
};

// Reads the field at `pos` (key checks and wire-type handling) and advances.
Result<Field> read_field(ByteView in, std::size_t& pos);

// Runs `store` on every field of `in`, in order; the first error ends the walk.
Status for_each_field(ByteView in, const std::function<Status(const Field&)>& store);

// The low 32 bits of a varint value, as the int32 kind is read.
inline std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace tvx::proto
