/*
 * Checks X25519 key agreement, the encryption built on it and the decoding of the server's base64
 * public key. The RFC 7748 vectors pin down the key agreement, and the encryption test then
 * depends on it: it seals with the client's private key and opens with the server's. Public keys
 * that lead to a zero secret must be refused in both places. The decoding tests compare a base64
 * key with its known hex form, after stray characters have been filtered out.
 */
#include <gtest/gtest.h>

#include "aes_cbc.h"
#include "keys.h"
#include "support/bytes.h"

namespace tvx::plane {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::to_hex;

// Takes the first kX25519KeySize bytes without looking at the size of b, so b must hold at least
// that many.
KeyView key_view(const Bytes& b) { return KeyView(b.data(), wire::kX25519KeySize); }

std::string secret_hex(const Bytes& priv, const Bytes& pub) {
  auto s = ecc::shared_secret(key_view(priv), key_view(pub));
  // "error" can't equal a hex string, so a failed agreement appears as an ordinary mismatch in the
  // comparison.
  if (!s) return "error";
  return to_hex(s->view());
}

TEST(Ecc, Rfc7748FunctionVectors) {
  // Section 5.2.
  EXPECT_EQ(secret_hex(hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"),
                       hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(secret_hex(hex("4b6df7f2b48fa0159d452f79d8d54fc34946dd521528959472f88922eced64ae"),
                       hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

  // The iterated form: k, u = X25519(k, u), k starting from k = u = 9.
  Bytes k(32, 0), u(32, 0);
  // Keys are little-endian, so a first byte of 9 followed by zeros is the number 9, the
  // u-coordinate of the curve's base point.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto r = ecc::shared_secret(key_view(k), key_view(u));
    ASSERT_TRUE(r);
    // The old k must be saved as the next u before k is overwritten with the result. Each round
    // feeds the next, so one wrong result anywhere spoils the value after 1000 rounds.
    u = k;
    k.assign(r->view().begin(), r->view().end());
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Ecc, Rfc7748DiffieHellman) {
  // Section 6.1.
  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  PublicKey alice_pub = ecc::public_key(key_view(alice));
  PublicKey bob_pub = ecc::public_key(key_view(bob));
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each private key with the other side's public key must give the same secret.
  EXPECT_EQ(secret_hex(alice, Bytes(bob_pub.begin(), bob_pub.end())), shared);
  EXPECT_EQ(secret_hex(bob, Bytes(alice_pub.begin(), alice_pub.end())), shared);
}

TEST(Ecc, SmallOrderPeerKeysAreRefused) {
  Bytes priv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // In little-endian order these are 0, 1, two points of order 8, and p - 1. X25519 makes the
  // private scalar a multiple of 8, which takes such points to zero whatever the private key is.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* pub : small_order) {
    Bytes p = hex(pub);
    auto s = ecc::shared_secret(key_view(priv), key_view(p));
    ASSERT_FALSE(s) << pub;
    EXPECT_EQ(s.error(), ecc::EccError::ZeroSharedSecret);
    // Encryption must pass the same error on instead of using an all-zero secret as its key.
    auto e = ecc::ecc_aes_encrypt(bytes_of("secret"), key_view(priv), key_view(p), aes_cbc::generate_aes_iv_key(1));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), ecc::EccError::ZeroSharedSecret);
  }
}

// The peer opens the secret part with the raw shared secret as its AES-256 key.
TEST(Ecc, EccAesEncryptOpensWithThePeersSecret) {
  Bytes client = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes server = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  PublicKey server_pub = ecc::public_key(key_view(server));
  PublicKey client_pub = ecc::public_key(key_view(client));
  auto iv = aes_cbc::generate_aes_iv_key(4242);
  // A 4-byte length goes in front and the sum is rounded up to 16: 12 bytes fill one block
  // exactly, 13 need two, and 0 still gives one.
  for (std::size_t n : {0u, 12u, 13u, 100u}) {
    SCOPED_TRACE(n);
    Bytes plain(n, 0x61);
    auto ct = ecc::ecc_aes_encrypt(plain, key_view(client), KeyView(server_pub), iv);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->size(), (n + 4 + 15) / 16 * 16);
    auto secret = ecc::shared_secret(key_view(server), KeyView(client_pub));
    ASSERT_TRUE(secret);
    auto pt = aes_cbc::decode_aes(secret->view(), *ct, true, iv);
    ASSERT_TRUE(pt);
    // The length prefix is big-endian, and writing it as one byte works because n stays below 256.
    // For n = 13 the text is 0, 0, 0, 13, then 13 data bytes and 15 zeros to reach 32.
    Bytes expected{0, 0, 0, static_cast<std::uint8_t>(n)};
    expected.insert(expected.end(), plain.begin(), plain.end());
    expected.resize(ct->size(), 0);
    EXPECT_EQ(*pt, expected);
  }
}

TEST(ServerPub, DocumentedKeyIsTheBuildSetting) {
  // End-to-end builds put a key pair of their own here; others keep the default.
  auto setting = server_pub::decode_server_pub_b64(TVX_SERVER_PUB_B64);
  ASSERT_TRUE(setting);
  EXPECT_EQ(server_pub::documented_server_pub(), *setting);
  // The default key is written out here, so this check holds whatever the build setting is.
  auto dflt = server_pub::decode_server_pub_b64("Qm4rT8vXc2LpN6sWd0HjK9aZf3YbE7uRg1MoV5tCwsE=");
  ASSERT_TRUE(dflt);
  EXPECT_EQ(to_hex(*dflt), "426e2b4fcbd77362e937ab167741e32bd6997f761b13bb91835328579b42c2c1");
}

TEST(ServerPub, DecodeFiltersThenDecodesStrictly) {
  const std::string doc = "Qm4rT8vXc2LpN6sWd0HjK9aZf3YbE7uRg1MoV5tCwsE=";
  struct Case {
    std::string text;
    const char* error;  // nullptr: decodes to the key of `doc`
  };
  // Filtering only removes characters; what remains must be strict base64 of 32 bytes. In the
  // "unused bits" case the last letter changes from E (000100) to F (000101), and the two lowest
  // bits there belong to no byte and must be zero.
  const Case cases[] = {
      {doc, nullptr},
      {"  Qm4rT8vXc2Lp\nN6sWd0HjK9aZ\r\nf3YbE7uRg1MoV5tCwsE=\t", nullptr},
      {"Qm4r-T8vX_c2Lp\xE4\xB8\xADN6sWd0HjK9aZf3YbE7uRg1MoV5tCwsE=", nullptr},  // '-', '_' and non-ASCII dropped
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", "length"},                        // 24 bytes
      {" -_\n\xE4\xB8\xAD", "length"},                                        // nothing left: zero bytes
      {"QUJDR", "base64"},
      {"Qm4rT8vXc2LpN6sWd0HjK9aZf3YbE7uRg1MoV5tCwsF=", "base64"},  // unused bits set
      {"Qm4rT8vXc2LpN6sWd0HjK9aZf3YbE7uRg1MoV5tCwsE", "base64"},   // padding missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = server_pub::decode_server_pub_b64(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(to_hex(*r), "426e2b4fcbd77362e937ab167741e32bd6997f761b13bb91835328579b42c2c1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // '-' and '_' are dropped, not turned into '+' and '/' as URL-safe base64 would have it, and '='
  // is kept even in the middle.
  EXPECT_EQ(server_pub::filter_base64("a b+c/d=e-f_g\xC3\xA9h"), "ab+c/d=efgh");
}

}  // namespace
}  // namespace tvx::plane
