#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <vector>

#include "packet.h"
#include "support/bytes.h"

namespace tvx::plane {
namespace {

using lz4_frame::lz4_compress;
using lz4_frame::lz4_decompress;
using testing::bytes_of;
using testing::hex;

const Bytes kAes = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kShuf = hex("2b7e151628aed2a6abf7158809cf4f3c");

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  return b;
}

Bytes liblz4_decode(ByteView block, std::size_t capacity) {
  Bytes out(capacity);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(block.size()), static_cast<int>(capacity));
  if (n < 0) return bytes_of("<liblz4 refused>");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Lz4Frame, StoresUpTo255BytesAndCompressesLonger) {
  EXPECT_EQ(lz4_compress({}), Bytes{0});

  Bytes b255 = counting(255);
  Bytes f255 = lz4_compress(b255);
  ASSERT_EQ(f255.size(), 256u);
  EXPECT_EQ(f255[0], 0);
  EXPECT_EQ(Bytes(f255.begin() + 1, f255.end()), b255);

  for (std::size_t n : {256u, 1400u, 70000u}) {
    SCOPED_TRACE(n);
    Bytes data = counting(n);
    Bytes f = lz4_compress(data);
    ASSERT_GT(f.size(), 1u);
    EXPECT_EQ(f[0], 1);
    // A plain LZ4 block: liblz4's own decoder, told nothing but a bound, agrees.
    EXPECT_EQ(liblz4_decode(ByteView(f).subspan(1), n + 1000), data);
    EXPECT_EQ(lz4_decompress(f), data);
  }
}

// The compressor keeps its state from call to call: what an earlier input
// (of another size, or one that matches a later one) left in it must never
// turn into a match in the next block.
TEST(Lz4Frame, ReusedStateNeverLeaksAnEarlierInput) {
  std::mt19937 rng(3);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  const Bytes first = random_bytes(1400);
  Bytes repeat = first;  // the same bytes again: a leaked table would reference the last call
  Bytes half = first;
  half.resize(700);
  half.insert(half.end(), 700, 0x41);
  const Bytes inputs[] = {first, repeat, counting(70000), half, random_bytes(256), counting(1400), first,
                          random_bytes(4096), counting(300)};
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE(i);
    const Bytes f = lz4_compress(inputs[i]);
    ASSERT_EQ(f[0], 1);
    EXPECT_EQ(liblz4_decode(ByteView(f).subspan(1), inputs[i].size() + 1000), inputs[i]);
    EXPECT_EQ(lz4_decompress(f), inputs[i]);
  }
}

TEST(Lz4Frame, DecompressFlagsAndMalformedBlocks) {
  struct Case {
    const char* name;
    Bytes frame;
    Bytes out;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"flag 0 alone", {0}, {}},
      {"flag 1 alone", {1}, {}},
      {"unknown flag is the data", {2, 'a', 'b', 'c'}, {2, 'a', 'b', 'c'}},
      {"flag 0xFF", {0xFF}, {0xFF}},
      {"literals only", {1, 0x30, 'a', 'b', 'c'}, bytes_of("abc")},
      {"input ends inside the literals", {1, 0x50, 'a', 'b'}, {}},
      {"offset 0", {1, 0x14, 'a', 0x00, 0x00, 0x50, 'v', 'w', 'x', 'y', 'z'}, {}},
      {"offset before the start", {1, 0x14, 'a', 0x05, 0x00, 0x50, 'v', 'w', 'x', 'y', 'z'}, {}},
      {"ends with a match", {1, 0x10, 'a', 0x01, 0x00}, {}},
      {"overlapping match", {1, 0x1F, 'a', 0x01, 0x00, 0x02, 0x50, 'v', 'w', 'x', 'y', 'z'},
       bytes_of("aaaaaaaaaaaaaaaaaaaaaavwxyz")},
      // Short runs near the block's end are still sequences: only the
      // failures above make a block unreadable.
      {"short tail after a match", {1, 0x40, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x10, 'e'},
       bytes_of("abcdabcde")},
      {"match close to the end", {1, 0x10, 'a', 0x01, 0x00, 0x00}, bytes_of("aaaaa")},
      {"match length ends the input", {1, 0x1F, 'a', 0x01, 0x00, 0x02}, {}},
      {"decodes to nothing", {1, 0x00}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lz4_decompress(c.frame), c.out) << c.name;
  }
}

TEST(Lz4Frame, ExpandingBlocksGrowTheBufferUpTo8MiB) {
  // A run compresses about 255-fold: it decodes only after several doublings.
  Bytes run(1'000'000, 'x');
  Bytes f = lz4_compress(run);
  ASSERT_LT(f.size(), 5000u);
  EXPECT_EQ(lz4_decompress(f), run);

  // Just under and just over the 8 MiB cap.
  Bytes at_cap(8u * 1024 * 1024, 0);
  EXPECT_EQ(lz4_decompress(lz4_compress(at_cap)).size(), at_cap.size());
  Bytes over(8u * 1024 * 1024 + 1, 0);
  EXPECT_TRUE(lz4_decompress(lz4_compress(over)).empty());

  // A block longer than 8 MiB is refused before decoding.
  Bytes huge(8u * 1024 * 1024 + 2, 0);
  huge[0] = 1;
  EXPECT_TRUE(lz4_decompress(huge).empty());
}

std::uint64_t be64_at(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

TEST(DataPacket, ClientPacketLayout) {
  const std::uint64_t sid = 0x1122334455667788ull;
  Bytes frame = counting(200);
  XorShiftRng rng(31337);
  auto d = build_data_packet(wire::kPacketFec, sid, kAes, kShuf, frame, rng);
  ASSERT_TRUE(d);
  auto payload = shuffle::deshuf_packet(*d, kShuf);
  ASSERT_TRUE(payload);
  // LZ4 frame 201, inner body 1 + 8 + 201 = 210, plaintext 4 + 210 padded to 224.
  ASSERT_EQ(payload->size(), 233u);
  EXPECT_EQ((*payload)[0], 'A');
  EXPECT_EQ(be64_at(*payload, 1), sid);

  auto plain = aes_cbc::decode_aes(kAes, ByteView(*payload).subspan(9), true, wire::iv_bytes(wire::kDataIv));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 224u);
  EXPECT_EQ(testing::to_hex(ByteView(*plain).first(4)), "000000d2");
  EXPECT_EQ((*plain)[4], 0);
  EXPECT_EQ(be64_at(*plain, 5), sid);
  EXPECT_EQ((*plain)[13], 0);  // stored LZ4 frame
  EXPECT_EQ(Bytes(plain->begin() + 14, plain->begin() + 214), frame);
  EXPECT_EQ(Bytes(plain->begin() + 214, plain->end()), Bytes(10, 0));

  // The keyed-context form builds the same datagram from the same seed.
  auto aes = aes_cbc::Cipher::create(kAes);
  auto shuf = aes_cbc::Cipher::create(kShuf);
  XorShiftRng again(31337);
  auto d2 = build_data_packet(wire::kPacketFec, sid, *aes, *shuf, frame, again);
  ASSERT_TRUE(d2);
  EXPECT_EQ(*d2, *d);
}

// The keyed form seals in one buffer; across stored and compressed bodies and
// every pad length it must give the key form's bytes and leave the rng alike.
TEST(DataPacket, KeyedFormMatchesAcrossSizes) {
  auto aes = aes_cbc::Cipher::create(kAes);
  auto shuf = aes_cbc::Cipher::create(kShuf);
  XorShiftRng a(7), b(7);
  for (std::size_t n = 0; n < 300; ++n) {
    for (const Bytes& body : {counting(n), Bytes(n, 0x5a), counting(1100 + n)}) {
      auto d1 = build_data_packet(wire::kPacketKcp, 0x0102030405060708ull + n, kAes, kShuf, body, a);
      auto d2 = build_data_packet(wire::kPacketKcp, 0x0102030405060708ull + n, *aes, *shuf, body, b);
      ASSERT_TRUE(d1);
      ASSERT_TRUE(d2);
      ASSERT_EQ(*d2, *d1) << n;
      ASSERT_EQ(b.state(), a.state()) << n;
    }
  }
}

// Packets laid out one by one and sealed together (the CBC chains of each
// pass interleaved) are the bytes the one-at-a-time build gives, and leave
// the rng alike: batches of odd and even counts, every pad length, stored and
// compressed bodies, each shuffle key size.
TEST(DataPacket, BatchSealingGivesTheOneByOneBytes) {
  for (std::size_t shuf_size : {16u, 24u, 32u}) {
    const Bytes shuf_key = counting(shuf_size);
    auto aes = aes_cbc::Cipher::create(kAes);
    auto shuf = aes_cbc::Cipher::create(shuf_key);
    XorShiftRng a(11), b(11);
    std::size_t n = 0;
    for (std::size_t count : {1u, 2u, 3u, 7u, 8u, 9u, 13u, 64u}) {
      SCOPED_TRACE(::testing::Message() << shuf_size << "-byte shuffle key, batch of " << count);
      std::vector<Bytes> want;
      std::vector<PreparedPacket> prepared;
      prepared.reserve(count);
      for (std::size_t i = 0; i < count; ++i, n = (n + 37) % 1600) {
        const Bytes body = i % 3 == 0 ? Bytes(n, 0x5a) : counting(n);
        auto d = build_data_packet(wire::kPacketFec, 0xA1B2C3D4E5F60718ull + i, kAes, shuf_key, body, a);
        ASSERT_TRUE(d);
        want.push_back(*d);
        prepared.push_back(prepare_data_packet(wire::kPacketFec, 0xA1B2C3D4E5F60718ull + i, body, b));
      }
      std::vector<Unsealed> batch;
      for (auto& p : prepared) batch.push_back({&p.bytes, p.layout});
      ASSERT_TRUE(seal_prepared(batch, *aes, *shuf));
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(prepared[i].bytes, want[i]) << "packet " << i;
      ASSERT_EQ(b.state(), a.state());
    }
  }
}

TEST(DataPacket, BuildFailsOnBadKeys) {
  XorShiftRng rng(1);
  auto a = build_data_packet(wire::kPacketKcp, 1, Bytes(20), kShuf, bytes_of("x"), rng);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), PacketError::Cipher);
  auto b = build_data_packet(wire::kPacketKcp, 1, kAes, Bytes(8), bytes_of("x"), rng);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), PacketError::Seal);
}

// The server's form: kind, then AES-CBC of [u32 length, LZ4 frame, pad].
Bytes server_payload(std::uint8_t kind, ByteView frame) {
  auto sealed = aes_cbc::encode_aes_with_len(kAes, frame, true, wire::iv_bytes(wire::kDataIv));
  Bytes p{kind};
  p.insert(p.end(), sealed->begin(), sealed->end());
  return p;
}

TEST(DataPacket, OpensTheServerForm) {
  Bytes ip = hex("4500001c000040004001f7c00a0000017f000001 0800f7ff00000000");
  Bytes big = counting(3000);
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<PacketError> error;
    bool ignored;
    Bytes contents;
  };
  Bytes lying_length = server_payload('A', lz4_compress(ip));
  {
    auto plain = aes_cbc::decode_aes(kAes, ByteView(lying_length).subspan(1), true, wire::iv_bytes(wire::kDataIv));
    (*plain)[3] = static_cast<std::uint8_t>(plain->size() - 3);  // one byte more than there is
    auto re = aes_cbc::cbc_crypt(kAes, wire::iv_bytes(wire::kDataIv), *plain, true);
    lying_length.resize(1);
    lying_length.insert(lying_length.end(), re->begin(), re->end());
  }
  const Case cases[] = {
      {"fec frame", server_payload('A', lz4_compress(bytes_of("frame"))), std::nullopt, false, bytes_of("frame")},
      {"kcp segment, LZ4 block", server_payload('!', lz4_compress(big)), std::nullopt, false, big},
      {"bare IP packet", server_payload(0x45, lz4_compress(ip)), std::nullopt, false, ip},
      {"length 0 is empty contents", server_payload('A', {}), std::nullopt, false, {}},
      {"corrupt block is ignored", server_payload('A', Bytes{1, 0x50, 'a'}), std::nullopt, true, {}},
      {"kind byte only", Bytes{'A'}, PacketError::Malformed, false, {}},
      {"17 bytes of ciphertext", Bytes(18, 'A'), PacketError::Cipher, false, {}},
      {"length past the plaintext", lying_length, PacketError::Malformed, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aes = aes_cbc::Cipher::create(kAes);
    for (int form = 0; form < 2; ++form) {
      auto r = form == 0 ? open_data_packet(c.payload, kAes) : open_data_packet(c.payload, *aes);
      if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *c.error) << error_name(r.error());
        continue;
      }
      ASSERT_TRUE(r) << error_name(r.error());
      EXPECT_EQ(r->ignored, c.ignored);
      EXPECT_EQ(r->kind, c.payload[0]);
      EXPECT_EQ(r->contents, c.contents);
    }
  }
  EXPECT_FALSE(open_data_packet(server_payload('A', {}), Bytes(20)));
}

}  // namespace
}  // namespace tvx::plane
