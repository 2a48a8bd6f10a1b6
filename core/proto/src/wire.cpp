#include "proto/wire.h"

#include "common/text.h"

namespace tvx::proto {

void Writer::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::key(std::uint32_t field, WireType type) {
  varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void Writer::string(std::uint32_t field, ByteView bytes) {
  key(field, WireType::Len);
  varint(bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Writer::uint64(std::uint32_t field, std::uint64_t value) {
  key(field, WireType::Varint);
  varint(value);
}

void Writer::int32(std::uint32_t field, std::int32_t value) {
  key(field, WireType::Varint);
  varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void Writer::boolean(std::uint32_t field, bool value) {
  key(field, WireType::Varint);
  out_.push_back(value ? 1 : 0);
}

Result<std::uint64_t> read_varint(ByteView in, std::size_t& pos) {
  if (pos >= in.size()) return fail(kTruncatedVarint);
  std::uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    if (pos >= in.size()) return fail(kTruncatedVarint);
    const std::uint8_t b = in[pos++];
    if (i == 9) {
      // Only bit 63 is left to fill, so anything but 0 or 1 overflows.
      if (b > 1) return fail(kVarintTooLong);
      return value | (static_cast<std::uint64_t>(b) << 63);
    }
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
}

Result<std::string> read_text(ByteView bytes) {
  std::string_view s = as_chars(bytes);
  if (!text::is_utf8(s)) return fail(kInvalidUtf8);
  return std::string(s);
}

Result<Field> read_field(ByteView in, std::size_t& pos) {
  auto key = read_varint(in, pos);
  if (!key) return fail(std::move(key.error()));
  if (*key > 0xFFFFFFFFull) return fail(kFieldTooLarge);
  if (*key < 8) return fail(kFieldZero);
  Field f;
  f.number = static_cast<std::uint32_t>(*key >> 3);
  f.wire_type = static_cast<std::uint8_t>(*key & 7);
  switch (f.wire_type) {
    case 0: {
      auto v = read_varint(in, pos);
      if (!v) return fail(std::move(v.error()));
      f.varint = *v;
      break;
    }
    case 1:
      if (in.size() - pos < 8) return fail(kTruncated64);
      pos += 8;
      break;
    case 2: {
      auto len = read_varint(in, pos);
      if (!len) return fail(std::move(len.error()));
      if (*len > in.size() - pos) return fail(kTruncatedBytes);
      f.bytes = in.subspan(pos, static_cast<std::size_t>(*len));
      pos += static_cast<std::size_t>(*len);
      break;
    }
    case 5:
      if (in.size() - pos < 4) return fail(kTruncated32);
      pos += 4;
      break;
    default:
      return fail("unsupported wire type " + std::to_string(f.wire_type));
  }
  return f;
}

Status for_each_field(ByteView in, const std::function<Status(const Field&)>& store) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto f = read_field(in, pos);
    if (!f) return fail(std::move(f.error()));
    if (auto s = store(*f); !s) return s;
  }
  return {};
}

}  // namespace tvx::proto
