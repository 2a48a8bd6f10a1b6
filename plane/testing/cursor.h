#pragma once
// The cursor the fuzz targets read their records with.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tvx::plane_fuzz {

// Reads fields off the fuzzer's input; past its end every read gives zeros.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Little-endian; each byte read in its own statement, so the order is fixed.
  std::uint16_t u16() {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | u8() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | static_cast<std::uint32_t>(u16()) << 16;
  }
  std::uint64_t u64() {
    const std::uint64_t lo = u32();
    return lo | static_cast<std::uint64_t>(u32()) << 32;
  }
  // Up to n bytes (fewer at the end of the input).
  std::span<const std::uint8_t> take(std::size_t n) {
    const std::size_t at = std::min(pos_, size_);
    const std::size_t k = std::min(n, size_ - at);
    pos_ = at + k;
    return {data_ + at, k};
  }
  // A length byte, then that many bytes.
  std::span<const std::uint8_t> blob() { return take(u8()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace tvx::plane_fuzz
