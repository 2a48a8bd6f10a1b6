// Field writer, field reader and frame header of the control channel.

#include <gtest/gtest.h>

#include "frame_header.h"
#include "pack.h"

namespace tvx::plane {
namespace {

using pack::PackReader;
using pack::PackWriter;

// The fixed-width integers and raw() go out without a prefix, while bytes() and str() put a
// four-byte big-endian length in front.
TEST(PackWriter, BigEndianFieldsAndLengthPrefixes) {
  PackWriter w;
  w.u8(0xAB).u32(0x01020304).u64(0x1122334455667788ull).bytes(Bytes{9, 8}).str("hi").raw(Bytes{7});
  const Bytes want = {0xAB, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                      0, 0, 0, 2, 9, 8, 0, 0, 0, 2, 'h', 'i', 7};
  EXPECT_EQ(w.data(), want);
  // Empty values still write their length, so the reader finds a field there: two zero lengths
  // make eight bytes.
  PackWriter e;
  e.bytes({}).str("");
  EXPECT_EQ(e.data(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PackReader, ReadsBackAndIgnoresTrailingBytes) {
  PackWriter w;
  // This makes 4 + 4 + 3 + 8 + 2 = 21 bytes; the three reads below consume 19 and leave the last
  // two.
  w.u32(0xDEADBEEF).bytes(Bytes{1, 2, 3}).u64(42).u8(0).u8(0);
  const Bytes buf = w.take();
  PackReader r(buf);
  EXPECT_EQ(*r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(*r.bytes(), (Bytes{1, 2, 3}));
  EXPECT_EQ(*r.u64(), 42u);
  EXPECT_EQ(r.remaining(), 2u);
  // Offset 4 skips the u32 and lands on the length prefix.
  PackReader from(buf, 4);
  EXPECT_EQ(*from.bytes(), (Bytes{1, 2, 3}));
}

// A length prefix is checked against what is left. With 0xFFFFFFFF, adding the offset in 32 bits
// would wrap round to 3 and seem to fit.
TEST(PackReader, ShortInputsFail) {
  struct Case {
    const char* what;
    Bytes data;
    int field;  // 0 u32, 1 bytes, 2 u64
  } cases[] = {
      {"u32 of 3", {1, 2, 3}, 0},
      {"bytes without length", {0, 0, 1}, 1},
      {"length 0xFFFFFFFF with 4 behind", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, 1},
      {"length 5 with 4 behind", {0, 0, 0, 5, 1, 2, 3, 4}, 1},
      {"u64 of 7", {1, 2, 3, 4, 5, 6, 7}, 2},
  };
  for (const Case& c : cases) {
    PackReader r(c.data);
    std::string err = c.field == 0   ? r.u32().error()
                      : c.field == 1 ? r.bytes().error()
                                     : r.u64().error();
    EXPECT_EQ(err, "PACK_LENGTH_ERROR") << c.what;
  }
  // Starting past the end counts as nothing remaining, where an unsigned 2 - 5 would be huge.
  PackReader past(Bytes{1, 2}, 5);
  EXPECT_FALSE(past.u32().ok());
  EXPECT_EQ(past.remaining(), 0u);
}

TEST(FrameHeader, LayoutAndRoundTrip) {
  udp_frame::FrameHeader h{0x0A0B0C0D, 3, 13, 0x0102030405060708ull};
  const Bytes enc = h.encode();
  // Big-endian seq, flags, a reserved zero, command, another reserved zero, then the session id
  // from byte 8.
  const Bytes want = {0x0A, 0x0B, 0x0C, 0x0D, 3, 0, 13, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(enc, want);
  Bytes longer = enc;
  longer.push_back(0xEE);
  longer[5] = 0x55;  // reserved bytes are not checked
  auto d = udp_frame::FrameHeader::decode(longer);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->seq, h.seq);
  EXPECT_EQ(d->flags, 3);
  EXPECT_EQ(d->command, 13);
  EXPECT_EQ(d->session_id, h.session_id);
}

TEST(FrameHeader, FifteenBytesFail) {
  auto d = udp_frame::FrameHeader::decode(Bytes(15, 0));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "header shorter than 16");
}

}  // namespace
}  // namespace tvx::plane
