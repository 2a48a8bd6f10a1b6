// Ciphers, key agreement and checksums against published vectors.
#include <gtest/gtest.h>

#include "crypto.h"

namespace tvx::access {
namespace {

Bytes hex(std::string_view s) { return from_hex(s).value(); }
// Takes at most 64 hex digits, since the copy is bounded by the input and not by the key.
Key32 key32(std::string_view s) {
  Key32 k{};
  Bytes b = hex(s);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// NIST SP 800-38A F.2.1 to F.2.6: the same four plaintext blocks under each key size.
TEST(Crypto, CbcMatchesSp80038a) {
  const Bytes plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  // The vectors' IV starts with a zero byte, which the tunnel's IV rule would
  // read as an empty C string, so they go through the plain CBC core.
  std::array<uint8_t, 16> iv{};
  for (uint8_t i = 0; i < 16; ++i) iv[i] = i;
  struct Case {
    const char* key;
    const char* cipher;
  };
  // The key length picks the cipher: 32, 48 and 64 hex digits are AES-128, AES-192 and AES-256.
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto enc = cbc_raw(view(hex(c.key)), iv, view(plain), true);
    ASSERT_TRUE(enc);
    EXPECT_EQ(to_hex(view(*enc)), c.cipher);  // no padding block on whole blocks
    auto dec = cbc_raw(view(hex(c.key)), iv, view(*enc), false);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, plain);
  }
}

TEST(Crypto, CbcRefusesBadKeysAndPartialBlocks) {
  Bytes k16(16, 1), k20(20, 1), iv(16, 'a');
  // 20 bytes is no AES key length, so this is refused although the data is a whole block. The next
  // line is the reverse: a good key, but 17 bytes of data.
  EXPECT_FALSE(cbc_crypt(view(k20), view(iv), view(Bytes(16)), true));
  EXPECT_FALSE(cbc_crypt(view(k16), view(iv), view(Bytes(17)), false));
  // Empty input is a success with an empty result, not an error.
  EXPECT_EQ(cbc_crypt(view(k16), view(iv), {}, true).value(), Bytes{});
  auto padded = cbc_encrypt_padded(view(k16), view(iv), view(Bytes(17, 9)));
  ASSERT_TRUE(padded);
  // 17 bytes need a second block, so 15 bytes of padding are added.
  EXPECT_EQ(padded->size(), 32u);
  Bytes back = cbc_crypt(view(k16), view(iv), view(*padded), false).value();
  // The padding is zero bytes and decryption leaves it in place, so a caller has to know the real
  // length from elsewhere.
  EXPECT_EQ(Bytes(back.begin() + 17, back.end()), Bytes(15, 0));
}

TEST(Crypto, IvRules) {
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  // The decimal digits are repeated and cut at 16 characters: 1234567 fits twice, which makes 14,
  // and "12" fills the rest.
  EXPECT_EQ(text(iv_from_number(7)), "7777777777777777");
  EXPECT_EQ(text(iv_from_number(12345)), "1234512345123451");
  EXPECT_EQ(text(iv_from_number(99999999)), "9999999999999999");
  EXPECT_EQ(text(iv_from_number(1234567)), "1234567123456712");
  // The digit '0' is the character 0x30 and not a zero byte, so this IV keeps its full length
  // under the C string rule below.
  EXPECT_EQ(text(iv_from_number(0)), "0000000000000000");
  // Read like a C string: stops at the first zero, at most 16 bytes.
  auto iv = effective_iv(view(Bytes{'a', 'b', 0, 'c', 'd'}));
  // The zero ends the text, so 'c' and 'd' are lost and the remainder is filled with zeros.
  EXPECT_EQ(Bytes(iv.begin(), iv.end()), (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes twenty(20, 'z');
  iv = effective_iv(view(twenty));
  EXPECT_EQ(Bytes(iv.begin(), iv.end()), Bytes(16, 'z'));
}

TEST(Crypto, X25519MatchesRfc7748) {
  // Section 5.2.
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // The scalars go in unclamped and the second u has its top bit set (last byte 0x93), so these
    // cases also check that the scalar is clamped and that bit is masked, as X25519 requires.
    auto out = x25519_shared(key32(c.scalar), key32(c.u));
    ASSERT_TRUE(out);
    EXPECT_EQ(to_hex(View(*out)), c.out);
  }
  // Section 6.1.
  Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(View(x25519_public(alice))), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(View(x25519_public(bob))), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(to_hex(View(*x25519_shared(alice, x25519_public(bob)))), shared);
  EXPECT_EQ(to_hex(View(*x25519_shared(bob, x25519_public(alice)))), shared);
}

// Both points have an order that divides 8, and X25519 clamps every scalar to a multiple of 8. The
// result is therefore zero whatever key is drawn, and a random one will do here.
TEST(Crypto, SmallOrderPeerKeyIsRefused) {
  Key32 zero{};
  EXPECT_FALSE(x25519_shared(random_key(), zero));
  Key32 one{};
  // Coordinates are little-endian, so setting the first byte makes u = 1.
  one[0] = 1;
  EXPECT_FALSE(x25519_shared(random_key(), one));
}

TEST(Crypto, Crc32CheckValue) {
  EXPECT_EQ(crc32(view(std::string_view("123456789"))), 0xCBF43926u);
  // With no input the initial value and the final inversion cancel out, which leaves 0.
  EXPECT_EQ(crc32({}), 0u);
}

}  // namespace
}  // namespace tvx::access
