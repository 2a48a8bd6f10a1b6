// The shuffle envelope around every datagram, and its xorshift filler.
#pragma once

#include "bytes.h"

namespace tvx::access {

class XorShift {
 public:
  explicit XorShift(uint32_t seed) : s_(seed != 0 ? seed : 0x2545F491u) {}
  uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }
  // One draw per 4 bytes, least significant byte first.
  void fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i += 4) {
      uint32_t w = next();
      for (size_t j = 0; j < 4 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(w >> (8 * j));
    }
  }
  uint32_t state() const { return s_; }

 private:
  uint32_t s_;
};

enum class OpenError { TooShort, Magic, Crc, Key, Truncated };

// Sealed datagram, or nothing on a bad key length.
std::optional<Bytes> seal(View payload, View shuf_key, XorShift& rng);

// The random parts of an envelope around a payload of `payload_size`
// bytes, drawn in the order seal() draws them, so sealing can come later.
struct EnvelopeDraws {
  uint32_t word = 0;
  Bytes pad;
  Bytes junk;
};
EnvelopeDraws draw_envelope(size_t payload_size, XorShift& rng);
// seal() with the draws made before: the same bytes.
std::optional<Bytes> seal_drawn(View payload, View shuf_key, const EnvelopeDraws& draws);

struct Opened {
  std::optional<Bytes> payload;
  OpenError error = OpenError::TooShort;
};
Opened open_envelope(View datagram, View shuf_key);

}  // namespace tvx::access
