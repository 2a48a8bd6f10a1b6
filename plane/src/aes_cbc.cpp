/*
 * AES in CBC and ECB mode over OpenSSL, with zero padding done here instead of the library's own.
 * A Cipher holds one key and reuses its contexts, so repeated CBC calls pay only for setting a new
 * IV, while the free functions key a fresh context on each call. Both routes end in the run_
 * helpers, which set the IV, feed the data and check that exactly the expected number of bytes
 * came out. Failures come back as nullopt or false.
 */
#include "aes_cbc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/secret.h"

namespace tvx::plane::aes_cbc {
namespace {

// Null for a key length AES does not have; make_ctx passes that on as a null context.
const EVP_CIPHER* cipher_for(std::size_t key_len, bool cbc) {
  switch (key_len) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CtxPtr make_ctx(ByteView key, bool cbc, bool encrypt) {
  const EVP_CIPHER* c = cipher_for(key.size(), cbc);
  if (c == nullptr) return nullptr;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) return nullptr;
  // With padding left on, OpenSSL would append PKCS#7 bytes when encrypting and check and strip
  // them when decrypting, which breaks the exact size checks in finish().
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Feeds `in` through a context whose IV is already set; `pos` advances.
bool update(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out, std::size_t& pos) {
  // Reached with empty input whenever the data already fills whole blocks and needs no zeros.
  if (in.empty()) return true;
  int outl = 0;
  if (EVP_CipherUpdate(ctx, out + pos, &outl, in.data(), static_cast<int>(in.size())) != 1) return false;
  pos += static_cast<std::size_t>(outl);
  return true;
}

// With padding off the final call yields no bytes and fails if a partial block is left over, so
// success means that whole blocks went in and `size` bytes came out.
bool finish(EVP_CIPHER_CTX* ctx, std::size_t size, std::size_t pos) {
  int outl = 0;
  std::uint8_t tail[wire::kAesBlock];
  if (EVP_CipherFinal_ex(ctx, tail, &outl) != 1 || outl != 0) return false;
  return pos == size;
}

// Rounds up to whole blocks: 0 stays 0, 16 stays 16, 17 becomes 32.
std::size_t padded(std::size_t n) { return (n + wire::kAesBlock - 1) / wire::kAesBlock * wire::kAesBlock; }

constexpr std::uint8_t kZeros[wire::kAesBlock] = {};

std::array<std::uint8_t, 4> be32(std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Runs length prefix (optional), data and zero padding through ctx into the
// padded_size() bytes at `out`, which must not overlap `data`.
bool run_padded_to(EVP_CIPHER_CTX* ctx, const std::uint8_t* iv, ByteView data, bool with_len, std::uint8_t* out) {
  // Null cipher and key with -1 keep the key schedule and direction and restart the chain from
  // `iv`, which is what lets a context be reused.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  std::size_t plain = data.size() + (with_len ? 4 : 0);
  // For 14 bytes with a length prefix, plain is 18 and size 32, so 14 zeros follow the data. The
  // prefix holds 14, the unpadded length; without it a reader cannot tell padding from trailing
  // zeros in the data.
  std::size_t size = padded(plain);
  std::size_t pos = 0;
  auto len = be32(data.size());
  if (with_len && !update(ctx, len, out, pos)) return false;
  if (!update(ctx, data, out, pos)) return false;
  if (!update(ctx, ByteView(kZeros, size - plain), out, pos)) return false;
  return finish(ctx, size, pos);
}

std::optional<Bytes> run_padded(EVP_CIPHER_CTX* ctx, const std::uint8_t* iv, ByteView data, bool with_len) {
  Bytes out(padded(data.size() + (with_len ? 4 : 0)));
  if (!run_padded_to(ctx, iv, data, with_len, out.data())) return std::nullopt;
  return out;
}

// `out` may be `data` itself: CBC in place is safe in OpenSSL.
bool run_blocks_to(EVP_CIPHER_CTX* ctx, const std::uint8_t* iv, ByteView data, std::uint8_t* out) {
  if (data.size() % wire::kAesBlock != 0) return false;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  std::size_t pos = 0;
  return update(ctx, data, out, pos) && finish(ctx, data.size(), pos);
}

std::optional<Bytes> run_blocks(EVP_CIPHER_CTX* ctx, const std::uint8_t* iv, ByteView data) {
  if (data.size() % wire::kAesBlock != 0) return std::nullopt;
  Bytes out(data.size());
  if (!run_blocks_to(ctx, iv, data, out.data())) return std::nullopt;
  return out;
}

}  // namespace

// The IV is read like a C string: copying stops at the first zero byte or after 16 bytes, and the
// rest stays zero. So 1, 2, 0, 4 gives 1, 2 and fourteen zeros. Only an empty IV selects the
// default; one that starts with a zero byte becomes all zeros.
Iv effective_iv(ByteView iv) {
  Iv out{};
  if (iv.empty()) {
    std::memcpy(out.data(), wire::kDefaultIv, out.size());
    return out;
  }
  std::size_t n = std::min(iv.size(), out.size());
  for (std::size_t i = 0; i < n && iv[i] != 0; ++i) out[i] = iv[i];
  return out;
}

// Contexts are made on first use, one per direction, and then kept. Calls change them without a
// lock, so one Cipher must not be used by two threads at once.
struct Cipher::State {
  SecretBytes key;
  CtxPtr enc;
  CtxPtr dec;
  CbcLanes lanes;
  bool lanes_keyed = false;

  EVP_CIPHER_CTX* ctx(bool encrypt) {
    CtxPtr& c = encrypt ? enc : dec;
    if (!c) c = make_ctx(key.view(), true, encrypt);
    return c.get();
  }
};

Cipher::Cipher(std::unique_ptr<State> s) : s_(std::move(s)) {}
// A moved-from Cipher has no State and may only be assigned to or destroyed.
Cipher::Cipher(Cipher&&) noexcept = default;
Cipher& Cipher::operator=(Cipher&&) noexcept = default;
Cipher::~Cipher() = default;

std::optional<Cipher> Cipher::create(ByteView key) {
  if (!valid_key_length(key.size())) return std::nullopt;
  auto s = std::make_unique<State>();
  s->key.assign(key);
  return Cipher(std::move(s));
}

std::optional<Bytes> Cipher::cbc_crypt(ByteView iv, ByteView data, bool encrypt) {
  if (data.size() % wire::kAesBlock != 0) return std::nullopt;
  Iv eff = effective_iv(iv);
  if (data.empty()) return Bytes{};
  EVP_CIPHER_CTX* ctx = s_->ctx(encrypt);
  if (ctx == nullptr) return std::nullopt;
  return run_blocks(ctx, eff.data(), data);
}

std::optional<Bytes> Cipher::cbc_encrypt_padded(ByteView iv, ByteView data, bool with_len) {
  Iv eff = effective_iv(iv);
  // With a length prefix, empty data still gives one block: four zero length bytes and twelve of
  // padding.
  if (data.empty() && !with_len) return Bytes{};
  EVP_CIPHER_CTX* ctx = s_->ctx(true);
  if (ctx == nullptr) return std::nullopt;
  return run_padded(ctx, eff.data(), data, with_len);
}

bool Cipher::cbc_crypt_in_place(ByteView iv, std::span<std::uint8_t> data, bool encrypt) {
  if (data.size() % wire::kAesBlock != 0) return false;
  Iv eff = effective_iv(iv);
  if (data.empty()) return true;
  EVP_CIPHER_CTX* ctx = s_->ctx(encrypt);
  if (ctx == nullptr) return false;
  return run_blocks_to(ctx, eff.data(), data, data.data());
}

// `out` must have exactly the padded size and must not overlap `data`, since the prefix shifts the
// output four bytes ahead of the input.
bool Cipher::cbc_encrypt_padded_to(ByteView iv, ByteView data, bool with_len, std::span<std::uint8_t> out) {
  if (out.size() != padded_size(data.size(), with_len)) return false;
  Iv eff = effective_iv(iv);
  if (data.empty() && !with_len) return true;
  EVP_CIPHER_CTX* ctx = s_->ctx(true);
  if (ctx == nullptr) return false;
  return run_padded_to(ctx, eff.data(), data, with_len, out.data());
}

// Every chain starts from the same IV and is encrypted in place. The lanes are keyed once, on
// first use; if they are unsupported or keying fails, the chains run one by one through the
// context. That loop stops at the first failure, leaving earlier chains already encrypted.
bool Cipher::cbc_encrypt_many(ByteView iv, std::span<const Chain> chains) {
  if (CbcLanes::supported()) {
    if (!s_->lanes_keyed) s_->lanes_keyed = s_->lanes.set_key(s_->key.view());
    if (s_->lanes_keyed) return s_->lanes.encrypt(chains, effective_iv(iv).data());
  }
  for (const Chain& c : chains) {
    if (!cbc_crypt_in_place(iv, std::span(c.data, c.length), true)) return false;
  }
  return true;
}

std::optional<Bytes> cbc_crypt(ByteView key, ByteView iv, ByteView data, bool encrypt) {
  auto c = Cipher::create(key);
  if (!c) return std::nullopt;
  return c->cbc_crypt(iv, data, encrypt);
}

namespace {

// `pad` permits input of any length by filling it up with zeros. Without it a partial block is
// refused, as decryption needs.
std::optional<Bytes> ecb(ByteView key, ByteView data, bool encrypt, bool pad) {
  if (!valid_key_length(key.size())) return std::nullopt;
  if (!pad && data.size() % wire::kAesBlock != 0) return std::nullopt;
  if (data.empty()) return Bytes{};
  CtxPtr ctx = make_ctx(key, false, encrypt);
  if (!ctx) return std::nullopt;
  return run_padded(ctx.get(), nullptr, data, false);
}

std::optional<Bytes> encode(ByteView key, ByteView data, bool cbc, ByteView iv, bool with_len) {
  if (!cbc) {
    if (!with_len) return ecb(key, data, true, true);
    // ECB has no streaming path here, so prefix and data are joined in a temporary, which is wiped
    // because it is a plaintext copy.
    Bytes plain(4 + data.size());
    auto len = be32(data.size());
    std::copy(len.begin(), len.end(), plain.begin());
    std::copy(data.begin(), data.end(), plain.begin() + 4);
    auto out = ecb(key, plain, true, true);
    wipe(plain);
    return out;
  }
  auto c = Cipher::create(key);
  if (!c) return std::nullopt;
  return c->cbc_encrypt_padded(iv, data, with_len);
}

// The block is overwritten only on success; on failure it keeps its old content.
bool block_op(ByteView key, std::span<std::uint8_t, wire::kAesBlock> block, bool encrypt) {
  auto out = ecb(key, ByteView(block.data(), block.size()), encrypt, false);
  if (!out) return false;
  std::copy(out->begin(), out->end(), block.begin());
  wipe(*out);
  return true;
}

}  // namespace

std::optional<Bytes> encode_aes(ByteView key, ByteView data, bool cbc, ByteView iv) {
  return encode(key, data, cbc, iv, false);
}

std::optional<Bytes> encode_aes_with_len(ByteView key, ByteView data, bool cbc, ByteView iv) {
  return encode(key, data, cbc, iv, true);
}

// Zero padding and any length prefix stay in the result; the caller has to remove them.
std::optional<Bytes> decode_aes(ByteView key, ByteView data, bool cbc, ByteView iv) {
  if (!cbc) return ecb(key, data, false, false);
  return cbc_crypt(key, iv, data, false);
}

bool encrypt_block(ByteView key, std::span<std::uint8_t, wire::kAesBlock> block) { return block_op(key, block, true); }
bool decrypt_block(ByteView key, std::span<std::uint8_t, wire::kAesBlock> block) { return block_op(key, block, false); }

// Decimal digits doubled until at least 16 characters, then cut to 16: 500 grows through 6 and 12
// to 24 characters and gives "5005005005005005". ASCII digits are never zero bytes, so
// effective_iv keeps all 16.
Iv generate_aes_iv_key(std::uint32_t n) {
  std::string s = std::to_string(n);
  while (s.size() <= 15) s += s;
  Iv out{};
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

}  // namespace tvx::plane::aes_cbc
