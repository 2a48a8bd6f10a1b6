#pragma once
// CBC encryption of many independent messages at once. A CBC chain is
// serial, so one message keeps the AES unit's pipeline mostly idle; the
// blocks of up to eight messages are interleaved instead (AES-NI), each
// message still its own chain under the same key and IV.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire.h"

namespace tvx::plane::aes_cbc {

// One message encrypted in place: whole blocks only.
struct Chain {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;  // a multiple of 16
};

class CbcLanes {
 public:
  // False when the key is not 16, 24 or 32 bytes. The round keys are wiped
  // when the object goes.
  bool set_key(ByteView key);
  ~CbcLanes();

  // Whether this CPU has the instructions; without them encrypt() refuses.
  static bool supported();

  // Encrypts every chain in place with the same 16-byte IV. False (and
  // nothing done) without a key, without the instructions, or when a
  // length is not a multiple of 16.
  bool encrypt(std::span<const Chain> chains, const std::uint8_t* iv) const;

 private:
  alignas(16) std::array<std::uint8_t, 15 * 16> round_keys_{};
  int rounds_ = 0;
};

}  // namespace tvx::plane::aes_cbc
