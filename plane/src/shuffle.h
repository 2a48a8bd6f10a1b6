#pragma once
// The shuffle envelope around every datagram: random word, kind, length,
// payload, CRC-32 and random pad, AES-CBC under the shuffle key with the fixed
// shuffle IV, then 0 to 15 bytes of random junk.

#include <cstdint>
#include <span>

#include "aes_cbc.h"
#include "common/result.h"
#include "wire.h"

namespace tvx::plane {

// A source of random bytes for pads and junk.
class ShufRandom {
 public:
  virtual void fill(std::span<std::uint8_t> out) = 0;

 protected:
  ~ShufRandom() = default;
};

// xorshift32 (13, 17, 5). Not for secrets: it only makes envelopes look
// unrelated. A zero state stays zero, so the plane seeds it non-zero.
class XorShiftRng final : public ShufRandom {
 public:
  explicit XorShiftRng(std::uint32_t seed = 0) : state_(seed) {}

  std::uint32_t next() {
    std::uint32_t x = state_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state_ = x;
    return x;
  }
  // One draw per 4 bytes, least significant byte first.
  void fill(std::span<std::uint8_t> out) override;

  std::uint32_t state() const { return state_; }
  void seed(std::uint32_t s) { state_ = s; }

 private:
  std::uint32_t state_;
};

namespace shuffle {

enum class ShuffleError { TooShort = 0, Magic = 1, Crc = 2, Key = 3, Truncated = 4 };
const char* error_name(ShuffleError e);

// The CRC-32 of IEEE 802.3, as zlib and PNG compute it.
std::uint32_t crc32(ByteView bytes);

// Seals `payload`; `Key` when the key is not 16, 24 or 32 bytes (the rng has
// then advanced already, as with a good key).
Result<Bytes, ShuffleError> shuf_packet(ByteView payload, ByteView shuf_key, XorShiftRng& rng);
// The same with a keyed context kept by the caller.
Result<Bytes, ShuffleError> shuf_packet(ByteView payload, aes_cbc::Cipher& shuf_key, XorShiftRng& rng);

// Opens a datagram; draws no random numbers.
Result<Bytes, ShuffleError> deshuf_packet(ByteView datagram, ByteView shuf_key);
Result<Bytes, ShuffleError> deshuf_packet(ByteView datagram, aes_cbc::Cipher& shuf_key);

}  // namespace shuffle
}  // namespace tvx::plane
