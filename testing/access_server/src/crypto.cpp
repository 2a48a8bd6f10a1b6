/*
 * Supplies the hex text, AES-CBC, X25519, random bytes and CRC-32 that the rest of the server
 * builds on, over OpenSSL and ISA-L. The CBC calls end in cbc_raw, which picks the cipher by key
 * length and borrows a keyed context from a cache of the calling thread, so they share nothing
 * between threads. cbc_crypt first cuts the IV through effective_iv, and cbc_encrypt_padded fills
 * the data up with zeros before that. Bad input to CBC or a failed key agreement gives an empty
 * optional, while x25519_public and random_fill throw.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <isa-l/crc.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx::access {
namespace {

// Fetched once: an implicit fetch on every init takes the provider store's lock.
const EVP_CIPHER* cbc_cipher(size_t key_len) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  switch (key_len) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Keyed contexts kept per thread: a server works under a few keys (the
// shuffle key, a session's data key, the handshake's), so a call with one of
// them only sets the IV, and the key schedule is made once.
struct KeyedCtx {
  Bytes key;
  bool encrypt = false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
};

// The context stays owned by this thread's cache, and a later call on the thread may restart or
// evict it, so finish one message before asking again. The direction is part of the match because
// a context is set up either to encrypt or to decrypt.
EVP_CIPHER_CTX* keyed_ctx(const EVP_CIPHER* cipher, View key, const uint8_t* iv, bool encrypt) {
  constexpr size_t kKept = 8;
  thread_local std::vector<KeyedCtx> kept;
  thread_local size_t next_out = 0;
  for (auto& k : kept) {
    if (k.encrypt == encrypt && k.key.size() == key.size() && std::memcmp(k.key.data(), key.data(), key.size()) == 0) {
      // Null cipher and key keep the loaded key schedule; the new IV starts a fresh message.
      if (EVP_CipherInit_ex(k.ctx.get(), nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) return nullptr;
      return k.ctx.get();
    }
  }
  KeyedCtx fresh{Bytes(key.begin(), key.end()), encrypt, std::unique_ptr<EVP_CIPHER_CTX, CtxFree>(EVP_CIPHER_CTX_new())};
  if (!fresh.ctx || EVP_CipherInit_ex(fresh.ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return nullptr;
  // The setting stays with the context when only the IV changes. Callers pass whole blocks, so
  // output is as long as input.
  EVP_CIPHER_CTX_set_padding(fresh.ctx.get(), 0);
  EVP_CIPHER_CTX* ctx = fresh.ctx.get();
  if (kept.size() < kKept) {
    kept.push_back(std::move(fresh));
  } else {
    // With eight kept, the ninth key or direction replaces slot 0, the tenth slot 1, and so on
    // round. The pointer was taken before the move and stays good, since only ownership moves.
    kept[next_out++ % kKept] = std::move(fresh);
  }
  return ctx;
}
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

std::string to_hex(View v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size() * 2);
  for (uint8_t b : v) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Takes digits of either case. Empty text gives empty bytes, not a failure; "4a" gives 4 << 4 |
// 10, which is 74.
std::optional<Bytes> from_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool valid_aes_key(size_t n) { return n == 16 || n == 24 || n == 32; }

// Copies up to the first zero byte and leaves the rest zero: an IV starting 01 02 00 04 becomes 01
// 02 and fourteen zeros. cbc_raw skips this step and uses its IV whole.
std::array<uint8_t, 16> effective_iv(View iv) {
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < iv.size() && i < 16 && iv[i] != 0; ++i) out[i] = iv[i];
  return out;
}

// Doubles the decimal text until it has 16 characters or more, then cuts it: 123 grows to 24
// characters and yields "1231231231231231".
Bytes iv_from_number(uint32_t n) {
  std::string text = std::to_string(n);
  while (text.size() <= 15) text += text;
  return Bytes(text.begin(), text.begin() + 16);
}

std::optional<Bytes> cbc_crypt(View key, View iv, View data, bool encrypt) {
  return cbc_raw(key, effective_iv(iv), data, encrypt);
}

std::optional<Bytes> cbc_raw(View key, const std::array<uint8_t, 16>& ivb, View data, bool encrypt) {
  const EVP_CIPHER* cipher = cbc_cipher(key.size());
  if (cipher == nullptr || data.size() % 16 != 0) return std::nullopt;
  if (data.empty()) return Bytes{};
  EVP_CIPHER_CTX* ctx = keyed_ctx(cipher, key, ivb.data(), encrypt);
  if (!ctx) return std::nullopt;
  // EVP_CipherUpdate may need up to one block more than its input, so the buffer has that room and
  // is cut to the real length afterwards.
  Bytes out(data.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::optional<Bytes> cbc_encrypt_padded(View key, View iv, View data) {
  Bytes padded(data.begin(), data.end());
  // 17 bytes grow to 32, while 16 stay 16 and none stay none. Nothing marks where the fill starts,
  // so the data must carry its own length.
  padded.resize((padded.size() + 15) / 16 * 16, 0);
  return cbc_crypt(key, iv, view(padded), true);
}

Key32 x25519_public(const Key32& priv) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Key32 pub{};
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
    throw std::runtime_error("x25519 public key");
  return pub;
}

std::optional<Key32> x25519_shared(const Key32& priv, const Key32& peer_pub) {
  std::unique_ptr<EVP_PKEY, PkeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!own || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 secret{};
  size_t len = secret.size();
  // OpenSSL itself refuses an all-zero result; either way the caller sees nothing.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != 32)
    return std::nullopt;
  uint8_t acc = 0;
  for (uint8_t b : secret) acc |= b;
  if (acc == 0) return std::nullopt;
  return secret;
}

void random_fill(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("random source");
}

Key32 random_key() {
  Key32 k{};
  random_fill(k.data(), k.size());
  return k;
}

uint32_t crc32(View data) { return crc32_gzip_refl(0, data.data(), data.size()); }

}  // namespace tvx::access
