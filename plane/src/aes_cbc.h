#pragma once
// AES with the tunnel's own IV, padding and mode rules.
//
// Keys are 16, 24 or 32 bytes. Encryption appends zero bytes up to a whole
// block (never a whole padding block); decryption removes nothing. An IV is
// read like a C string of at most 16 bytes; an empty one selects the default.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "cbc_lanes.h"
#include "wire.h"

namespace tvx::plane::aes_cbc {

using Iv = std::array<std::uint8_t, wire::kIvSize>;

inline bool valid_key_length(std::size_t n) { return n == 16 || n == 24 || n == 32; }

Iv effective_iv(ByteView iv);

// Bytes of cbc_encrypt_padded's output for `n` bytes of data.
inline std::size_t padded_size(std::size_t n, bool with_len) {
  const std::size_t plain = n + (with_len ? 4 : 0);
  return (plain + wire::kAesBlock - 1) / wire::kAesBlock * wire::kAesBlock;
}

// `cbc` true selects CBC, false ECB (the IV is then ignored).
std::optional<Bytes> encode_aes(ByteView key, ByteView data, bool cbc, ByteView iv);
std::optional<Bytes> decode_aes(ByteView key, ByteView data, bool cbc, ByteView iv);
// encode_aes of the u32 big-endian data length followed by the data.
std::optional<Bytes> encode_aes_with_len(ByteView key, ByteView data, bool cbc, ByteView iv);

// Whole blocks only; the output has the input's length.
std::optional<Bytes> cbc_crypt(ByteView key, ByteView iv, ByteView data, bool encrypt);

bool encrypt_block(ByteView key, std::span<std::uint8_t, wire::kAesBlock> block);
bool decrypt_block(ByteView key, std::span<std::uint8_t, wire::kAesBlock> block);

// The decimal text of n doubled until longer than 15 characters, cut to 16.
Iv generate_aes_iv_key(std::uint32_t n);

// One key with its OpenSSL contexts (one per direction, made on first use),
// for callers that encrypt many messages under the same key. The IV is reset
// on every call. The contexts wipe their key schedules when freed.
class Cipher {
 public:
  // nullopt when the key is not 16, 24 or 32 bytes.
  static std::optional<Cipher> create(ByteView key);
  Cipher(Cipher&&) noexcept;
  Cipher& operator=(Cipher&&) noexcept;
  ~Cipher();

  std::optional<Bytes> cbc_crypt(ByteView iv, ByteView data, bool encrypt);
  // CBC encryption of `data` zero-padded to whole blocks, optionally behind
  // its u32 big-endian length.
  std::optional<Bytes> cbc_encrypt_padded(ByteView iv, ByteView data, bool with_len);

  // The same two without a new buffer. `out` is exactly
  // padded_size(data.size(), with_len) bytes and does not overlap `data`.
  bool cbc_crypt_in_place(ByteView iv, std::span<std::uint8_t> data, bool encrypt);
  bool cbc_encrypt_padded_to(ByteView iv, ByteView data, bool with_len, std::span<std::uint8_t> out);

  // CBC encryption in place of many messages, each its own chain from the
  // same IV; their blocks share the AES pipeline where the CPU has AES-NI.
  bool cbc_encrypt_many(ByteView iv, std::span<const Chain> chains);

 private:
  struct State;
  explicit Cipher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tvx::plane::aes_cbc
