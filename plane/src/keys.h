#pragma once
// X25519 key agreement, the handshake's secret-part encryption, and the
// access servers' built-in public key.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "wire.h"

namespace tvx::plane {

using KeyView = std::span<const std::uint8_t, wire::kX25519KeySize>;
using PublicKey = std::array<std::uint8_t, wire::kX25519KeySize>;

namespace ecc {

enum class EccError { ZeroSharedSecret, Encrypt };

// The public key of a private key (clamped as X25519 prescribes).
PublicKey public_key(KeyView own_priv);

// The raw X25519 result, unhashed; all zeros (a small-order peer key) is refused.
Result<SecretBytes, EccError> shared_secret(KeyView own_priv, KeyView peer_pub);

// encode_aes (CBC, the shared secret as AES-256 key, iv) of the u32 big-endian
// plaintext length followed by the plaintext. Ciphertext only.
Result<Bytes, EccError> ecc_aes_encrypt(ByteView plaintext, KeyView own_priv, KeyView peer_pub, ByteView iv);

}  // namespace ecc

namespace server_pub {

// Keeps only 'A'-'Z', 'a'-'z', '0'-'9', '+', '/' and '='.
std::string filter_base64(std::string_view text);

// Errors "base64" (not strict base64 after filtering) or "length" (not 32 bytes).
Result<PublicKey> decode_server_pub_b64(std::string_view text);

// The built-in key (a build setting); a key that does not decode ends the process.
PublicKey documented_server_pub();

}  // namespace server_pub
}  // namespace tvx::plane
