#pragma once
// Big-endian field writer and reader of the control channel's frames.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tvx::plane {
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
}  // namespace tvx::plane

namespace tvx::plane::pack {

inline constexpr const char* kPackLengthError = "PACK_LENGTH_ERROR";

class PackWriter {
 public:
  PackWriter& u8(std::uint8_t v);
  PackWriter& raw(ByteView bytes);
  PackWriter& u32(std::uint32_t v);
  PackWriter& u64(std::uint64_t v);
  // u32 length (its low 32 bits), then the bytes.
  PackWriter& bytes(ByteView bytes);
  PackWriter& str(std::string_view text);

  // Reserving up front keeps secrets from being left behind by reallocation.
  PackWriter& reserve(std::size_t n) {
    buf_.reserve(n);
    return *this;
  }
  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Reads fields from a slice; bytes after the last field read are ignored,
// which is where the zero padding of decrypted bodies lands.
class PackReader {
 public:
  explicit PackReader(ByteView data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  Result<std::uint8_t> u8();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<Bytes> bytes();

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }
  ByteView rest() const { return data_.subspan(pos_ >= data_.size() ? data_.size() : pos_); }

 private:
  ByteView data_;
  std::size_t pos_;
};

// Plain big-endian helpers for fixed offsets.
void put_u32_be(std::uint8_t* p, std::uint32_t v);
void put_u64_be(std::uint8_t* p, std::uint64_t v);
std::uint32_t get_u32_be(const std::uint8_t* p);
std::uint64_t get_u64_be(const std::uint8_t* p);

}  // namespace tvx::plane::pack
