#pragma once
// Hex and text helpers for plane tests.

#include <string>
#include <string_view>

#include "common/text.h"
#include "wire.h"

namespace tvx::plane::testing {

// Hex with optional spaces, for readable vectors.
inline Bytes hex(std::string_view h) {
  std::string compact;
  for (char c : h)
    if (c != ' ' && c != '\n') compact += c;
  auto raw = text::from_hex(compact);
  if (!raw) throw std::invalid_argument("bad hex in test");
  return Bytes(raw->begin(), raw->end());
}

inline std::string to_hex(ByteView b) {
  return text::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace tvx::plane::testing
