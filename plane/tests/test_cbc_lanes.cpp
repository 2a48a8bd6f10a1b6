#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "cannot_run.h"
#include "cbc_lanes.h"
#include "support/bytes.h"

namespace tvx::plane {
namespace {

using aes_cbc::CbcLanes;
using aes_cbc::Chain;
using testing::hex;
using testing::to_hex;

// OpenSSL's AES-CBC, one message at a time: what the lanes must equal.
Bytes openssl_cbc(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), iv.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<std::uint8_t>(seed >> 24);
  }
  return b;
}

class CbcLanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without AES-NI the cipher falls back to one message at a time.
    if (!CbcLanes::supported()) TVX_CANNOT_RUN("no AES-NI on this CPU");
  }
};

// SP 800-38A F.2.1, F.2.3, F.2.5: the four-block texts, as one chain and as
// several copies at once (each copy its own chain, so each equals the vector).
TEST_F(CbcLanesTest, NistCbcVectorsInEveryLaneCount) {
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = hex(
      "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const struct {
    const char* key;
    const char* cipher;
  } vectors[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& v : vectors) {
    CbcLanes lanes;
    ASSERT_TRUE(lanes.set_key(hex(v.key)));
    for (std::size_t count : {1u, 2u, 3u, 8u, 9u}) {
      SCOPED_TRACE(::testing::Message() << v.key << ", " << count << " chains");
      std::vector<Bytes> texts(count, plain);
      std::vector<Chain> chains;
      for (auto& t : texts) chains.push_back({t.data(), t.size()});
      ASSERT_TRUE(lanes.encrypt(chains, iv.data()));
      for (const auto& t : texts) EXPECT_EQ(to_hex(t), v.cipher);
    }
  }
}

// Chains of unlike lengths (empty ones among them) and odd counts, against
// OpenSSL message by message, for every key size.
TEST_F(CbcLanesTest, MatchesOpenSslForMixedLengthsAndCounts) {
  const Bytes iv = hex("39313335373932343638303234363133");
  for (std::size_t key_size : {16u, 24u, 32u}) {
    const Bytes key = noise(key_size, static_cast<std::uint32_t>(key_size));
    CbcLanes lanes;
    ASSERT_TRUE(lanes.set_key(key));
    for (std::size_t count : {1u, 3u, 5u, 7u, 8u, 11u, 17u, 64u}) {
      SCOPED_TRACE(::testing::Message() << key_size << "-byte key, " << count << " chains");
      std::vector<Bytes> texts, want;
      for (std::size_t i = 0; i < count; ++i) {
        // 0 to 96 blocks, most of them unlike their neighbours.
        const std::size_t blocks = (i * 37 + count * 11) % 97;
        texts.push_back(noise(16 * blocks, static_cast<std::uint32_t>(1000 * count + i)));
        want.push_back(openssl_cbc(key, iv, texts.back()));
      }
      std::vector<Chain> chains;
      for (auto& t : texts) chains.push_back({t.data(), t.size()});
      ASSERT_TRUE(lanes.encrypt(chains, iv.data()));
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(texts[i], want[i]) << "chain " << i;
    }
  }
}

TEST_F(CbcLanesTest, RefusesBadKeysAndPartialBlocksWithoutTouchingAnything) {
  CbcLanes none;
  Bytes a(32, 7);
  const Bytes before = a;
  const Bytes iv(16, 1);
  const Chain one[] = {{a.data(), a.size()}};
  EXPECT_FALSE(none.encrypt(one, iv.data())) << "no key yet";
  for (std::size_t bad : {0u, 15u, 20u, 33u}) EXPECT_FALSE(none.set_key(Bytes(bad, 1))) << bad;
  CbcLanes lanes;
  ASSERT_TRUE(lanes.set_key(Bytes(16, 3)));
  Bytes b(20, 9);
  const Chain mixed[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  EXPECT_FALSE(lanes.encrypt(mixed, iv.data()));
  EXPECT_EQ(a, before);
}

}  // namespace
}  // namespace tvx::plane
