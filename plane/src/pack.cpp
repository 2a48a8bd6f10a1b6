/*
 * Writes and reads big-endian integers and length-prefixed byte strings. Shifts do the conversion,
 * so the host's byte order does not matter. The writer appends to one buffer and returns itself
 * for chaining; the reader checks what is left before each read and advances only on success, so a
 * failed read leaves its position unchanged.
 */
#include "pack.h"

namespace tvx::plane::pack {

void put_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put_u64_be(std::uint8_t* p, std::uint64_t v) {
  put_u32_be(p, static_cast<std::uint32_t>(v >> 32));
  put_u32_be(p + 4, static_cast<std::uint32_t>(v));
}

std::uint32_t get_u32_be(const std::uint8_t* p) {
  // Widened before shifting, because a byte of 0x80 or more promoted to int would reach the sign
  // bit at 24.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t get_u64_be(const std::uint8_t* p) {
  return (std::uint64_t{get_u32_be(p)} << 32) | get_u32_be(p + 4);
}

PackWriter& PackWriter::u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

// The view must not point into this writer's own buffer, which the insert may reallocate.
PackWriter& PackWriter::raw(ByteView bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return *this;
}

PackWriter& PackWriter::u32(std::uint32_t v) {
  std::uint8_t b[4];
  put_u32_be(b, v);
  return raw(b);
}

PackWriter& PackWriter::u64(std::uint64_t v) {
  std::uint8_t b[8];
  put_u64_be(b, v);
  return raw(b);
}

PackWriter& PackWriter::bytes(ByteView bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  return raw(bytes);
}

// No terminator is written: "ab" becomes 00 00 00 02 61 62.
PackWriter& PackWriter::str(std::string_view text) {
  return bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<std::uint8_t> PackReader::u8() {
  if (remaining() < 1) return fail(kPackLengthError);
  return data_[pos_++];
}

Result<std::uint32_t> PackReader::u32() {
  if (remaining() < 4) return fail(kPackLengthError);
  std::uint32_t v = get_u32_be(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<std::uint64_t> PackReader::u64() {
  if (remaining() < 8) return fail(kPackLengthError);
  std::uint64_t v = get_u64_be(data_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<Bytes> PackReader::bytes() {
  // Also keeps the subtraction below from wrapping. With 10 bytes left, a length of 6 fits and 7
  // fails.
  if (remaining() < 4) return fail(kPackLengthError);
  std::uint32_t len = get_u32_be(data_.data() + pos_);
  // Compared with what is left before anything is allocated.
  if (remaining() - 4 < len) return fail(kPackLengthError);
  const std::uint8_t* start = data_.data() + pos_ + 4;
  // Widened so that a length near 4 GiB does not wrap when 4 is added in 32 bits.
  pos_ += 4 + std::size_t{len};
  return Bytes(start, start + len);
}

}  // namespace tvx::plane::pack
