// AES-CBC with the tunnel's IV and padding rules, X25519 and CRC-32.
#pragma once

#include <array>

#include "bytes.h"

namespace tvx::access {

using Key32 = std::array<uint8_t, 32>;

// The IV as the tunnel reads it: like a C string of at most 16 bytes, zero-filled.
std::array<uint8_t, 16> effective_iv(View iv);

// The decimal text of n doubled until longer than 15 characters, cut to 16.
Bytes iv_from_number(uint32_t n);

// Plain CBC with an exact 16-byte IV; nothing on a bad key length or a partial block.
std::optional<Bytes> cbc_raw(View key, const std::array<uint8_t, 16>& iv, View data, bool encrypt);

// CBC with the tunnel's IV rule applied to `iv`.
std::optional<Bytes> cbc_crypt(View key, View iv, View data, bool encrypt);

// Zero-pads to whole blocks (nothing added to an aligned input), then encrypts.
std::optional<Bytes> cbc_encrypt_padded(View key, View iv, View data);

bool valid_aes_key(size_t n);

// Public key of a private key (clamped as X25519 does).
Key32 x25519_public(const Key32& priv);
// Raw shared secret; nothing when it is all zero (a small-order peer key).
std::optional<Key32> x25519_shared(const Key32& priv, const Key32& peer_pub);
Key32 random_key();
void random_fill(uint8_t* out, size_t n);

uint32_t crc32(View data);

}  // namespace tvx::access
