#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "cannot_run.h"
#include "cbc_lanes.h"
#include "support/bytes.h"
#include "support/nist_cbc.h"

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
  for (const auto& v : testing::kNist) {
    CbcLanes lanes;
    ASSERT_TRUE(lanes.set_key(hex(v.key)));
    for (std::size_t count : {1u, 2u, 3u, 8u, 9u}) {
      SCOPED_TRACE(::testing::Message() << v.key << ", " << count << " chains");
      std::vector<Bytes> texts(count, testing::kNistPlain);
      std::vector<Chain> chains;
      for (auto& t : texts) chains.push_back({t.data(), t.size()});
      ASSERT_TRUE(lanes.encrypt(chains, testing::kNistIv.data()));
      for (const auto& t : texts) EXPECT_EQ(t, hex(v.cipher));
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
