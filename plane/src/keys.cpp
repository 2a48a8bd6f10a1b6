#include "keys.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "aes_cbc.h"
#include "common/base64.h"

#ifndef TOLVEX_SERVER_PUB_B64
// A definition from the build settings wins over this one; either must decode to exactly 32 bytes,
// or documented_server_pub aborts.
#define TOLVEX_SERVER_PUB_B64 "Qm4rT8vXc2LpN6sWd0HjK9aZf3YbE7uRg1MoV5tCwsE="
#endif

namespace tvx::plane {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// May hold null when OpenSSL refuses the key, so callers test the pointer before using it.
PkeyPtr private_key(KeyView priv) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace

namespace ecc {

PublicKey public_key(KeyView own_priv) {
  PkeyPtr k = private_key(own_priv);
  PublicKey out{};
  // Goes in as the buffer's capacity and comes back as the bytes written, hence the second check
  // after the call.
  std::size_t len = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1 || len != out.size()) {
    fatal("x25519 public key");
  }
  return out;
}

Result<SecretBytes, EccError> shared_secret(KeyView own_priv, KeyView peer_pub) {
  PkeyPtr own = private_key(own_priv);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!own || !peer) fatal("x25519 key");
  PctxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fatal("x25519 derive");
  SecretBytes secret;
  secret.buffer().resize(wire::kX25519KeySize);
  std::size_t len = secret.size();
  // OpenSSL itself refuses an all-zero result; the loop below keeps that rule
  // whatever the library does.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != wire::kX25519KeySize) {
    return fail(EccError::ZeroSharedSecret);
  }
  std::uint8_t any = 0;
  for (std::uint8_t b : secret.view()) any |= b;
  if (any == 0) return fail(EccError::ZeroSharedSecret);
  return secret;
}

Result<Bytes, EccError> ecc_aes_encrypt(ByteView plaintext, KeyView own_priv, KeyView peer_pub, ByteView iv) {
  auto secret = shared_secret(own_priv, peer_pub);
  if (!secret) return fail(secret.error());
  auto c = aes_cbc::Cipher::create(secret->view());
  if (!c) return fail(EccError::Encrypt);
  auto out = c->cbc_encrypt_padded(iv, plaintext, true);
  if (!out) return fail(EccError::Encrypt);
  return std::move(*out);
}

}  // namespace ecc

namespace server_pub {

std::string filter_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                ch == '/' || ch == '=';
    if (keep) out += ch;
  }
  return out;
}

Result<PublicKey> decode_server_pub_b64(std::string_view text) {
  // Filtering first lets a key wrapped over several lines decode, since line breaks and spaces are
  // gone before the decoder sees them.
  auto raw = base64::decode(filter_base64(text));
  if (!raw) return fail("base64");
  // Must precede the copy, which writes as many bytes as were decoded into a fixed 32-byte array.
  if (raw->size() != wire::kX25519KeySize) return fail("length");
  PublicKey out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

PublicKey documented_server_pub() {
  auto k = decode_server_pub_b64(TOLVEX_SERVER_PUB_B64);
  if (!k) fatal("documented server public key");
  return *k;
}

}  // namespace server_pub
}  // namespace tvx::plane
