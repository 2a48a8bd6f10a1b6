// Byte strings and the fixed-width integer codecs of the wire formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::access {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

inline View view(const Bytes& b) { return View(b.data(), b.size()); }
inline View view(std::string_view s) {
  return View(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline void append(Bytes& out, View v) { out.insert(out.end(), v.begin(), v.end()); }

inline void put_be32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
inline void put_be64(Bytes& out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out, static_cast<uint32_t>(v));
}
inline void put_le16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_le32(Bytes& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t get_be64(const uint8_t* p) {
  return (uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// u32 big-endian length, then the bytes.
inline void put_blob(Bytes& out, View v) {
  put_be32(out, static_cast<uint32_t>(v.size()));
  append(out, v);
}

// Big-endian reader over a slice; every length is checked against what remains.
class Reader {
 public:
  explicit Reader(View data, size_t pos = 0) : data_(data), pos_(pos) {}
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = get_be32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (remaining() < 8) return false;
    v = get_be64(data_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool blob(Bytes& v) {
    uint32_t n = 0;
    if (!u32(n) || remaining() < n) return false;
    v.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
             data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  size_t remaining() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }

 private:
  View data_;
  size_t pos_;
};

std::string to_hex(View v);
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace tvx::access
