// The client's control frames on the wire, and the classifier's handling of
// every server command.

#include <gtest/gtest.h>

#include "aes_cbc.h"
#include "classify.h"
#include "control_fixture.h"
#include "frames.h"
#include "packet.h"
#include "shuffle.h"

namespace tvx::plane {
namespace {

using testing::establish;
using testing::make_session;
using udp_frame::FrameHeader;

// The eight bytes all differ, so a wrong byte order in the header would show.
constexpr std::uint64_t kSid = 0x1122334455667788ull;

// The frame inside a client datagram: header and body, marker removed.
Bytes frame_of(const Session& s, const Bytes& datagram) {
  // Undoes the envelope with the session's shuffle key, then checks that the first byte is 0, the
  // marker that the control frames here carry ahead of the header. If the envelope cannot be
  // opened, the failure is recorded and an empty frame is returned.
  auto payload = shuffle::deshuf_packet(datagram, s.shuf_key.view());
  EXPECT_TRUE(payload.ok());
  if (!payload) return {};
  EXPECT_FALSE(payload->empty());
  EXPECT_EQ((*payload)[0], 0);
  return Bytes(payload->begin() + 1, payload->end());
}

// Needs at least the 16 header bytes, since the decoded value is dereferenced directly.
FrameHeader header_of(const Bytes& frame) { return *FrameHeader::decode(frame); }

// The IV is made from the number in the header, so a frame can be decrypted by itself, in whatever
// order it arrives. The 16 header bytes are in the clear and are skipped; zero padding stays on
// the returned text.
Bytes plaintext_of(const Session& s, const Bytes& frame) {
  const FrameHeader h = header_of(frame);
  auto pt = aes_cbc::decode_aes(s.aes_key.view(), ByteView(frame).subspan(16), true,
                                aes_cbc::generate_aes_iv_key(h.seq));
  EXPECT_TRUE(pt.has_value());
  return pt ? *pt : Bytes{};
}

// The access server's side of the wire, for feeding the classifier.
class ServerSide {
 public:
  // Keeps a reference, so the session must outlive this object, and the keys used are those the
  // session holds at the time of each call.
  explicit ServerSide(const Session& s) : s_(s) {}

  // The frame number travels twice: in the clear header, where it also gives the IV, and as the
  // first field of the encrypted text. Passing inner_seq makes the two disagree, which the
  // classifier must notice.
  Bytes encrypted(std::uint32_t seq, std::uint8_t c, std::uint64_t sid, const Bytes& fields,
                  std::optional<std::uint32_t> inner_seq = {}) {
    pack::PackWriter pt;
    pt.u32(inner_seq.value_or(seq)).raw(fields);
    auto ct = aes_cbc::encode_aes(s_.aes_key.view(), pt.data(), true, aes_cbc::generate_aes_iv_key(seq));
    return raw(seq, c, sid, *ct);
  }
  // Puts the body behind the marker and header unchanged, which serves both for commands sent in
  // the clear and for bodies that cannot be decrypted.
  Bytes raw(std::uint32_t seq, std::uint8_t c, std::uint64_t sid, const Bytes& body) {
    pack::PackWriter w;
    w.u8(0);
    FrameHeader{seq, 3, c, sid}.encode(w);
    w.raw(body);
    return seal(w.data());
  }
  Bytes seal(const Bytes& payload) { return *shuffle::shuf_packet(payload, s_.shuf_key.view(), rng_); }

 private:
  const Session& s_;
  // A fixed seed makes runs repeatable, and the state moves on from one sealed datagram to the
  // next.
  XorShiftRng rng_{0x5EED};
};

// A leading zero byte marks data held uncompressed, so tests can write a body by hand and expect
// exactly those bytes back.
Bytes stored_lz4(const Bytes& data) {
  Bytes f{0};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

template <class T>
bool is(const Decoded& d) {
  return std::holds_alternative<T>(d.inbound);
}

// ---- building ----

TEST(BuildFrames, PingNoticeIs48Bytes) {
  Session s = make_session();
  establish(s, kSid, 0, 40);
  XorShiftRng rng(1);
  // The caller takes the number first, because it names the message and, when one frame is enough,
  // also numbers that frame.
  const std::uint32_t id = s.next_seq();
  auto dgs = build_message_frames(s, 5, id, ".ping", testing::bytes_of("ping"), rng, 1000);
  ASSERT_TRUE(dgs.ok());
  ASSERT_EQ(dgs->size(), 1u);
  const Bytes frame = frame_of(s, (*dgs)[0]);
  EXPECT_EQ(frame.size(), 48u);
  const FrameHeader h = header_of(frame);
  EXPECT_EQ(h.seq, id);
  EXPECT_EQ(h.command, 5);
  EXPECT_EQ(h.flags, 3);
  EXPECT_EQ(h.session_id, kSid);

  const Bytes pt = plaintext_of(s, frame);
  // Frame number 4, message id 4 and a length-prefixed body of 4 + 18 make 30, padded to 32. The
  // 16-byte header brings the frame to the expected 48.
  ASSERT_EQ(pt.size(), 32u);  // 30 bytes and two of padding
  pack::PackReader r(pt);
  EXPECT_EQ(*r.u32(), id);
  EXPECT_EQ(*r.u32(), id);
  const Bytes body = *r.bytes();
  // Each of the two fields has a 4-byte length: 4 + 5 for the name, and 4 + 5 for the data with
  // its leading zero byte.
  EXPECT_EQ(body.size(), 18u);
  pack::PackReader br(body);
  EXPECT_EQ(*br.bytes(), testing::bytes_of(".ping"));
  EXPECT_EQ(*br.bytes(), (Bytes{0, 'p', 'i', 'n', 'g'}));

  ASSERT_EQ(s.pending.count(id), 1u);
  // The frame is kept without its envelope, so a resend can wrap the same bytes again.
  EXPECT_EQ(s.pending.at(id).frame, frame);
  EXPECT_EQ(s.pending.at(id).message_id, id);
  // The 40 is the round trip set by establish and the 20 a margin on top, so the first resend
  // falls due at 1060.
  EXPECT_EQ(s.pending.at(id).next_resend_ms, 1000u + 40 + 20);
}

TEST(BuildFrames, ResendIsTheStoredFrameInAFreshEnvelope) {
  Session s = make_session();
  establish(s, kSid, 0, 40);
  XorShiftRng rng(11);
  const std::uint32_t id = s.next_seq();
  auto dgs = build_message_frames(s, 5, id, ".ping", testing::bytes_of("ping"), rng, 1000);
  ASSERT_TRUE(dgs.ok());
  // 1060 is the exact due time, so the limit is inclusive.
  auto due = s.retransmit_due(1060);
  ASSERT_EQ(due.size(), 1u);
  auto again = seal_due_frame(s, due[0], rng);
  ASSERT_TRUE(again.ok());
  // Number and ciphertext must stay the same, or the server could not recognise the copy as a
  // duplicate. The envelope draws fresh random values, so the datagrams themselves differ.
  EXPECT_EQ(frame_of(s, *again), frame_of(s, (*dgs)[0]));
  EXPECT_NE(*again, (*dgs)[0]);
}

TEST(BuildFrames, AckIs32BytesAndNotKept) {
  Session s = make_session(500);
  establish(s, kSid, 0, 40);  // takes 501
  XorShiftRng rng(2);
  auto dg = build_ack_frame(s, 0xCAFEBABE, rng);
  ASSERT_TRUE(dg.ok());
  const Bytes frame = frame_of(s, *dg);
  // The fields take 4 + 1 + 4 + 4 = 13 bytes and pad to 16, after a 16-byte header.
  EXPECT_EQ(frame.size(), 32u);
  const FrameHeader h = header_of(frame);
  EXPECT_EQ(h.seq, 502u);
  EXPECT_EQ(h.flags, 6);
  EXPECT_EQ(h.command, 13);
  EXPECT_EQ(h.session_id, kSid);
  const Bytes pt = plaintext_of(s, frame);
  // Starts with the acknowledgement's own number, 502 = 0x01F6, then a byte of 1 and the
  // acknowledged number twice. The last three zeros are padding.
  const Bytes want = {0, 0, 0x01, 0xF6, 1, 0xCA, 0xFE, 0xBA, 0xBE, 0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0};
  EXPECT_EQ(pt, want);
  // A lost acknowledgement needs no resend from this side: the server repeats its frame, and the
  // duplicate is acknowledged again.
  EXPECT_TRUE(s.pending.empty());
}

// Message bodies are str(name) | bytes(LZ4 frame); with empty data the frame
// is one byte, so a name of L bytes makes a body of L + 9.
TEST(BuildFrames, FragmentBoundaries) {
  // A body under 1100 bytes goes in one frame. From 1100 on it is cut into 1100-byte chunks and a
  // final shorter one, which may be empty: 1100 gives 1100 + 0, 2199 gives 1100 + 1099, and 2200
  // gives 1100 + 1100 + 0. Command 4 becomes 7 for the earlier chunks and 8 for the last; command
  // 5 becomes 9 and 10.
  struct Case {
    std::uint8_t command;
    std::size_t body_len;
    std::vector<std::uint8_t> commands;
    std::size_t last_chunk;
  } cases[] = {
      {4, 1099, {4}, 1099},
      {5, 1099, {5}, 1099},
      {4, 1100, {7, 8}, 0},
      {5, 1100, {9, 10}, 0},
      {5, 1101, {9, 10}, 1},
      {4, 2199, {7, 8}, 1099},
      {4, 2200, {7, 7, 8}, 0},
  };
  for (const Case& c : cases) {
    Session s = make_session(70);
    establish(s, kSid, 0, 40);
    XorShiftRng rng(3);
    const std::uint32_t id = s.next_seq();  // 72
    // The overhead of 9 is a 4-byte length for the name, another for the data, and the single byte
    // of the empty LZ4 frame.
    const std::string name(c.body_len - 9, 'n');
    auto dgs = build_message_frames(s, c.command, id, name, {}, rng, 5000);
    ASSERT_TRUE(dgs.ok());
    ASSERT_EQ(dgs->size(), c.commands.size()) << c.body_len;
    Bytes joined;
    for (std::size_t i = 0; i < dgs->size(); ++i) {
      const Bytes frame = frame_of(s, (*dgs)[i]);
      const FrameHeader h = header_of(frame);
      const bool single = dgs->size() == 1;
      // A single frame reuses the message id as its number. Fragments leave it unused and take the
      // numbers after it, so id 72 in three pieces is sent as 73, 74 and 75.
      const std::uint32_t want_seq = single ? id : id + 1 + static_cast<std::uint32_t>(i);
      EXPECT_EQ(h.command, c.commands[i]);
      EXPECT_EQ(h.seq, want_seq);
      const Bytes pt = plaintext_of(s, frame);
      pack::PackReader r(pt);
      EXPECT_EQ(*r.u32(), want_seq);
      EXPECT_EQ(*r.u32(), id);
      // With the first number and its own, the last fragment tells the receiver how many pieces to
      // expect: first 73 and last 75 mean three.
      if (!single && i + 1 == dgs->size()) {
        EXPECT_EQ(*r.u32(), id + 1);  // first fragment's number
      }
      const Bytes chunk = *r.bytes();
      EXPECT_LE(chunk.size(), 1100u);
      if (i + 1 == dgs->size()) {
        EXPECT_EQ(chunk.size(), c.last_chunk) << c.body_len;
      }
      joined.insert(joined.end(), chunk.begin(), chunk.end());
      // Fragments are tracked under their own numbers, so each can be resent alone, while the
      // shared message id ties them together.
      ASSERT_EQ(s.pending.count(want_seq), 1u);
      EXPECT_EQ(s.pending.at(want_seq).message_id, id);
    }
    EXPECT_EQ(joined.size(), c.body_len);
    // The chunks are plain cuts of one body, so its fields can be read again only after joining
    // them in order.
    pack::PackReader jr(joined);
    EXPECT_EQ(jr.bytes()->size(), name.size());
  }
}

TEST(BuildFrames, HandshakeLayoutAndRecord) {
  Session s = make_session(99);
  s.devuuid = testing::bytes_of("dev-1");
  s.app_name = testing::bytes_of("tolvex");
  XorShiftRng rng(4);
  auto dg = build_handshake_frame(s, rng, 777);
  ASSERT_TRUE(dg.ok());
  const Bytes frame = frame_of(s, *dg);
  const FrameHeader h = header_of(frame);
  EXPECT_EQ(h.seq, 100u);
  EXPECT_EQ(h.command, 0);
  EXPECT_EQ(h.flags, 3);
  // The server has not given out an id yet, so the handshake carries zero.
  EXPECT_EQ(h.session_id, 0u);
  // Reading begins after the header. The server's and the client's public keys come first, in the
  // clear, and the encrypted part follows.
  pack::PackReader r(frame, 16);
  EXPECT_EQ(*r.bytes(), testing::kBobPub);
  EXPECT_EQ(*r.bytes(), testing::kAlicePub);
  const Bytes secret = *r.bytes();
  EXPECT_EQ(r.remaining(), 0u);
  // u32 length | u64 0 | server key, AES key, devuuid, app name, two empty fields.
  const std::size_t plain = 4 + 8 + (4 + 32) + (4 + 16) + (4 + 5) + (4 + 6) + 4 + 4;
  // The parts add up to 95 bytes, which round up to 96.
  EXPECT_EQ(secret.size(), (plain + 15) / 16 * 16);
  ASSERT_EQ(s.pending.count(100), 1u);
  EXPECT_EQ(s.pending.at(100).frame, frame);
  EXPECT_EQ(s.pending.at(100).message_id, 100u);
  // No round trip has been measured yet, so the first resend waits a fixed 230 ms.
  EXPECT_EQ(s.pending.at(100).next_resend_ms, 777u + 230);
}

TEST(BuildFrames, Errors) {
  XorShiftRng rng(5);
  {
    Session s = make_session();
    // Leaves 31 bytes. The failure must come before the frame is tracked, or a handshake that was
    // not built would be left waiting for resends.
    s.server_pub.pop_back();
    auto r = build_handshake_frame(s, rng, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), PlaneError::with_text("ecc key is not 32 bytes"));
    EXPECT_TRUE(s.pending.empty());
  }
  {
    Session s = make_session();
    s.server_pub.assign(32, 0);  // small-order key: all-zero shared secret
    auto r = build_handshake_frame(s, rng, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PlaneErrorKind::KeyAgreement);
  }
  {
    Session s = make_session();
    // This session was not established, so its id is still zero and a message has nowhere to go.
    auto r = build_message_frames(s, 4, 1, "qauth", Bytes{1}, rng, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), PlaneError::with_text("session id is 0"));
  }
  {
    // The third argument is the AES key and the fourth the shuffle key. Giving only one of them a
    // 20-byte length shows which stage reports the error: Cipher here, Seal in the next case.
    Session s(testing::kBobPub, testing::kAlicePriv, testing::filled(20, 1), testing::filled(16, 2), 1);
    // A non-zero id is set by hand so that the missing session is not the reason for the failure.
    s.session_id = kSid;
    auto ack = build_ack_frame(s, 1, rng);
    ASSERT_FALSE(ack.ok());
    EXPECT_EQ(ack.error().kind, PlaneErrorKind::Cipher);
  }
  {
    Session s(testing::kBobPub, testing::kAlicePriv, testing::filled(16, 1), testing::filled(20, 2), 1);
    s.session_id = kSid;
    auto ack = build_ack_frame(s, 1, rng);
    ASSERT_FALSE(ack.ok());
    EXPECT_EQ(ack.error().kind, PlaneErrorKind::Seal);
    // The envelope is opened before anything else is read, so the same bad key also stops incoming
    // datagrams.
    auto in = decode_datagram(s, Bytes(48, 0), 0);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().kind, PlaneErrorKind::Seal);
  }
}

// ---- classifying ----

class Classify : public ::testing::Test {
 protected:
  void SetUp() override { establish(s, kSid, 0, 40); }

  // A failed decode is recorded and an empty result returned, so the rest of the test can still
  // run.
  Decoded decode(const Bytes& dg, std::uint64_t now = 2000) {
    auto r = decode_datagram(s, dg, now);
    EXPECT_TRUE(r.ok());
    return r ? std::move(*r) : Decoded{};
  }
  PlaneError decode_error(const Bytes& dg) {
    auto r = decode_datagram(s, dg, 2000);
    EXPECT_FALSE(r.ok());
    return r ? PlaneError{} : r.error();
  }

  Session s = make_session(10);
  // Must be declared after the session, because it is built from a reference to it and members are
  // set up in order of declaration.
  ServerSide server{s};
};

TEST(ClassifyHandshake, AcceptedOnceThenDuplicate) {
  Session s = make_session(10);
  ServerSide server(s);
  XorShiftRng rng(6);
  ASSERT_TRUE(build_handshake_frame(s, rng, 1000).ok());  // seq 11
  // The accept has its own frame number, 900, and names the handshake it answers, 11, in its body.
  // The two must not be mixed up: 900 is acknowledged, 11 is released from pending.
  const Bytes accept = server.encrypted(900, 1, kSid, testing::accept_body(s.client_pub, kSid, 11, 5));

  auto first = decode_datagram(s, accept, 1040);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(is<inbound::HandshakeAccepted>(*first));
  EXPECT_EQ(std::get<inbound::HandshakeAccepted>(first->inbound), (inbound::HandshakeAccepted{kSid, 5, 11}));
  EXPECT_EQ(first->ack, 900u);
  EXPECT_EQ(s.session_id, kSid);
  EXPECT_TRUE(s.ping_enabled);
  // Measured from the handshake itself: sent at 1000, answered at 1040.
  EXPECT_EQ(s.rto_ms, 40u);
  EXPECT_EQ(s.last_heard_ms, 1040u);
  EXPECT_TRUE(s.pending.empty());

  // The copy may mean that the first acknowledgement was lost, so it is answered again, but the
  // session is not set up a second time.
  auto again = decode_datagram(s, accept, 1050);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(is<inbound::Duplicate>(*again));
  EXPECT_EQ(again->ack, 900u);
}

TEST(ClassifyHandshake, MismatchesAreIgnoredAndTheHandshakeStaysPending) {
  // Each case breaks one condition and leaves the others valid. An empty echoed key stands for the
  // client's right one.
  struct Case {
    const char* what;
    Bytes echoed;
    std::uint64_t header_sid, body_sid;
    std::uint32_t names;
  } cases[] = {
      {"other client key", testing::kBobPub, kSid, kSid, 11},
      {"not a pending handshake", {}, kSid, kSid, 12},
      {"session ids differ", {}, kSid, kSid + 1, 11},
      {"zero session id", {}, 0, 0, 11},
  };
  for (const Case& c : cases) {
    Session s = make_session(10);
    ServerSide server(s);
    XorShiftRng rng(7);
    ASSERT_TRUE(build_handshake_frame(s, rng, 1000).ok());
    // The number 12 is pending, but its stored frame has command 5. Finding the named number is
    // therefore not enough; the entry must also be a handshake.
    s.track_pending(12, 12, Bytes{0, 0, 0, 12, 3, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1000);  // a notice, not a handshake
    const Bytes echoed = c.echoed.empty() ? s.client_pub : c.echoed;
    auto r = decode_datagram(s, server.encrypted(900, 1, c.header_sid,
                                                 testing::accept_body(echoed, c.body_sid, c.names)), 1040);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_TRUE(is<inbound::Ignored>(*r)) << c.what;
    // Without an acknowledgement or any change to the session, a mismatched answer cannot stop the
    // real handshake from being completed later.
    EXPECT_FALSE(r->ack.has_value()) << c.what;
    EXPECT_EQ(s.session_id, 0u) << c.what;
    EXPECT_EQ(s.pending.count(11), 1u) << c.what;
    // Removes the extra notice so that the count below sees the handshake alone, due at 1000 +
    // 230.
    s.pending.erase(12);
    EXPECT_EQ(s.retransmit_due(1230).size(), 1u) << c.what;  // still resent
  }
}

TEST_F(Classify, EncryptedFrameHandledOnceAndAcknowledgedAgain) {
  pack::PackWriter n;
  // The message id 1 is followed by a length-prefixed LZ4 frame, which in turn holds the notice's
  // name and data.
  n.u32(1).bytes(stored_lz4([] { pack::PackWriter m; m.str("route").bytes(Bytes{4, 2}); return m.take(); }()));
  const Bytes dg = server.encrypted(5000, 5, kSid, n.data());
  Decoded first = decode(dg);
  ASSERT_TRUE(is<inbound::Notice>(first));
  EXPECT_EQ(std::get<inbound::Notice>(first.inbound), (inbound::Notice{"route", Bytes{4, 2}}));
  EXPECT_EQ(first.ack, 5000u);
  Decoded second = decode(dg);
  EXPECT_EQ(std::get<inbound::Duplicate>(second.inbound).seq, 5000u);
  EXPECT_EQ(second.ack, 5000u);
}

TEST_F(Classify, CommandTable) {
  // Encrypted commands with an empty-ish body: what comes back and whether it is acknowledged.
  struct Case {
    std::uint8_t command;
    // The position of the expected type in the inbound variant, so reordering its alternatives
    // means changing these numbers: 0 is Ignored, 3 Close and 7 AckOnly.
    std::size_t variant;
    bool acked;
  } cases[] = {
      {0, 0, false},   // a handshake from the server means nothing
      {4, 0, true},    // client-only commands are still acknowledged
      {7, 0, true},
      {8, 0, true},
      {15, 7, true},   // AckOnly
      {16, 0, false},
      {18, 0, false},
      {19, 3, false},  // Close, body not looked at
      {200, 0, false},
  };
  std::uint32_t seq = 7000;
  for (const Case& c : cases) {
    // The Close case turns pings off, so the flag is set again for each command and a change can
    // be blamed on the right one.
    s.ping_enabled = true;
    // A new number for each case keeps the received window from reporting a duplicate before the
    // command is looked at.
    Decoded d = decode(server.encrypted(++seq, c.command, kSid, Bytes{9, 9, 9}));
    EXPECT_EQ(d.inbound.index(), c.variant) << int(c.command);
    EXPECT_EQ(d.ack.has_value(), c.acked) << int(c.command);
    if (c.command == 19) {
      EXPECT_FALSE(s.ping_enabled);
    }
    // Recorded either way: a second copy is a duplicate.
    Decoded again = decode(server.encrypted(seq, c.command, kSid, Bytes{9, 9, 9}));
    EXPECT_TRUE(is<inbound::Duplicate>(again)) << int(c.command);
    // Whether a duplicate is answered follows its command: a second 15 is acknowledged, a second
    // 16 is not.
    EXPECT_EQ(again.ack.has_value(), c.acked) << int(c.command);
  }
}

TEST_F(Classify, PlainCloseNeedsTheServerKey) {
  // Commands 2 and 14 are not encrypted, so naming the server's public key is what lets them end
  // the session.
  for (std::uint8_t c : {std::uint8_t{2}, std::uint8_t{14}}) {
    s.ping_enabled = true;
    pack::PackWriter wrong, right;
    // The client's own key has the right length and form, so the rejection is due to its value.
    wrong.bytes(testing::kAlicePub);
    right.bytes(s.server_pub);
    Decoded w = decode(server.raw(1, c, kSid, wrong.data()));
    EXPECT_TRUE(is<inbound::Ignored>(w));
    EXPECT_TRUE(s.ping_enabled);
    // Two bytes cannot hold even the 4-byte length, yet the frame is ignored and not reported as
    // an error.
    Decoded t = decode(server.raw(1, c, kSid, Bytes{0, 0}));  // key field cut short
    EXPECT_TRUE(is<inbound::Ignored>(t));
    Decoded r = decode(server.raw(1, c, kSid, right.data()));
    EXPECT_TRUE(is<inbound::Close>(r));
    EXPECT_FALSE(r.ack.has_value());
    EXPECT_FALSE(s.ping_enabled);
    // Plain frames are never recorded.
    EXPECT_TRUE(is<inbound::Close>(decode(server.raw(1, c, kSid, right.data()))));
  }
}

TEST_F(Classify, FramesOutsideTheSessionAreIgnored) {
  // The cases fail at different depths: a wrong session id, an inner number that disagrees with
  // the header, and payloads too short for a header or a body. Marker plus 15 bytes is one short
  // of a whole header.
  struct Case {
    const char* what;
    Bytes dg;
  } cases[] = {
      {"foreign session", server.encrypted(1, 15, kSid + 1, {})},
      {"zero session", server.encrypted(2, 15, 0, {})},
      {"inner number differs", server.encrypted(3, 15, kSid, {}, 4)},
      {"empty payload", server.seal({})},
      {"marker and 15 header bytes", server.seal(Bytes(16, 0))},
      {"nothing after the header", server.raw(5, 15, kSid, {})},
  };
  // A frame that is not part of this session must not be acknowledged, nor may it use up its
  // number. Number 3 is sent again after the loop to prove the second point.
  for (const Case& c : cases) {
    Decoded d = decode(c.dg);
    EXPECT_TRUE(is<inbound::Ignored>(d)) << c.what;
    EXPECT_FALSE(d.ack.has_value()) << c.what;
  }
  // None of them was recorded.
  EXPECT_TRUE(is<inbound::AckOnly>(decode(server.encrypted(3, 15, kSid, {}))));
}

TEST_F(Classify, Errors) {
  // 17 bytes are not whole cipher blocks, so decryption refuses them.
  EXPECT_EQ(decode_error(server.raw(8, 15, kSid, Bytes(17, 1))).kind, PlaneErrorKind::Cipher);
  {
    Session other = make_session();
    // A different shuffle key stands for a sender that does not share this session's secrets, and
    // fails while the envelope is opened.
    other.shuf_key.assign(testing::filled(32, 0x77));
    ServerSide foreign(other);
    EXPECT_EQ(decode_error(foreign.encrypted(9, 15, kSid, {})).kind, PlaneErrorKind::Seal);
  }
  EXPECT_EQ(decode_error(server.encrypted(10, 13, kSid, Bytes{2, 0, 0, 0, 1})).kind, PlaneErrorKind::Malformed);
  // The length field claims 9 bytes, but just 4 bytes of padding follow it. The next case does the
  // same with 50, so padding must not be taken for a valid body.
  EXPECT_EQ(decode_error(server.encrypted(11, 5, kSid, Bytes{0, 0, 0, 1, 0, 0, 0, 9})).kind,
            PlaneErrorKind::Malformed);
  EXPECT_EQ(decode_error(server.encrypted(12, 6, kSid, Bytes{0, 0, 0, 1, 0, 0, 0, 50})).kind,
            PlaneErrorKind::Malformed);
  // A failed frame is not recorded: the same number handled properly later.
  EXPECT_TRUE(is<inbound::Ignored>(decode(server.encrypted(10, 13, kSid, Bytes{0}))));
  // An undecryptable copy of a frame already handled is only ignored.
  EXPECT_TRUE(is<inbound::Ignored>(decode(server.raw(10, 13, kSid, Bytes(17, 1)))));
}

TEST_F(Classify, AcknowledgementReleasesAndIsNotAcknowledged) {
  XorShiftRng rng(8);
  const std::uint32_t id = s.next_seq();
  ASSERT_TRUE(build_message_frames(s, 5, id, ".ping", testing::bytes_of("ping"), rng, 1000).ok());
  pack::PackWriter ack;
  // Laid out like the acknowledgements the client builds: a byte of 1, then the number twice.
  ack.u8(1).u32(id).u32(id);
  Decoded d = decode(server.encrypted(300, 13, kSid, ack.data()));
  EXPECT_TRUE(is<inbound::Ignored>(d));
  // Answering an acknowledgement with another would keep both sides sending without end.
  EXPECT_FALSE(d.ack.has_value());
  EXPECT_TRUE(s.pending.empty());
  // It was recorded all the same, so a repeated copy is caught before its body is handled again.
  EXPECT_TRUE(is<inbound::Duplicate>(decode(server.encrypted(300, 13, kSid, ack.data()))));
}

TEST_F(Classify, ResponseReleasesItsRequest) {
  XorShiftRng rng(9);
  const std::uint32_t id = s.next_seq();
  ASSERT_TRUE(build_message_frames(s, 4, id, "qauth", Bytes{1, 2}, rng, 1000).ok());
  pack::PackWriter r;
  // The response opens with the id of its request, which links the two; its own frame number, 301,
  // serves just for the acknowledgement.
  r.u32(id).bytes(stored_lz4(Bytes{8, 8}));
  Decoded d = decode(server.encrypted(301, 6, kSid, r.data()));
  EXPECT_EQ(std::get<inbound::Response>(d.inbound), (inbound::Response{id, Bytes{8, 8}}));
  EXPECT_EQ(d.ack, 301u);
  // The answer proves that the request arrived, so the request is released without a separate
  // acknowledgement.
  EXPECT_TRUE(s.pending.empty());
}

TEST_F(Classify, FragmentsThroughTheClassifier) {
  Bytes msg;
  {
    pack::PackWriter m;
    m.str("big").bytes(Bytes(600, 'x'));
    // The message is compressed first and cut afterwards, so neither half can be unpacked by
    // itself and the pieces must be joined before decompression.
    msg = lz4_frame::lz4_compress(m.data());
  }
  const std::size_t half = msg.size() / 2;
  pack::PackWriter f1, f2;
  f1.u32(77).bytes(ByteView(msg).first(half));
  // The last fragment also names the first one's number, 400. With its own number, 401, that gives
  // a run of two.
  f2.u32(77).u32(400).bytes(ByteView(msg).subspan(half));
  // Arrives before the first piece. It is stored and acknowledged at once, so the server need not
  // resend it while the message is incomplete.
  Decoded last_first = decode(server.encrypted(401, 10, kSid, f2.data()));
  EXPECT_TRUE(is<inbound::Ignored>(last_first));
  EXPECT_EQ(last_first.ack, 401u);
  // The missing piece completes the message, so the notice comes out here although this is not the
  // last fragment.
  Decoded done = decode(server.encrypted(400, 9, kSid, f1.data()));
  ASSERT_TRUE(is<inbound::Notice>(done));
  EXPECT_EQ(std::get<inbound::Notice>(done.inbound).body, Bytes(600, 'x'));
  EXPECT_EQ(done.ack, 400u);
  // A resent copy of a fragment is a duplicate, acknowledged again.
  Decoded dup = decode(server.encrypted(400, 9, kSid, f1.data()));
  EXPECT_TRUE(is<inbound::Duplicate>(dup));
  EXPECT_EQ(dup.ack, 400u);
}

TEST_F(Classify, DataPackets) {
  // Data packets have no header or number. A non-zero kind byte stands where control frames have
  // their zero marker, and the IV is a fixed one. The contents are compressed before the length
  // prefix is added, so the prefix gives the compressed size and lets the receiver drop the
  // padding.
  auto server_packet = [&](std::uint8_t kind, const Bytes& contents) {
    auto sealed = aes_cbc::encode_aes_with_len(s.aes_key.view(), lz4_frame::lz4_compress(contents), true,
                                               wire::iv_bytes(wire::kDataIv));
    Bytes p{kind};
    p.insert(p.end(), sealed->begin(), sealed->end());
    return server.seal(p);
  };
  Decoded d = decode(server_packet(0x45, Bytes{0x45, 0, 0, 20}));
  EXPECT_EQ(std::get<inbound::Data>(d.inbound), (inbound::Data{0x45, Bytes{0x45, 0, 0, 20}}));
  EXPECT_FALSE(d.ack.has_value());
  // One kind byte leaves 17 bytes of ciphertext, which is not a multiple of 16.
  EXPECT_FALSE(decode_datagram(s, server.seal(Bytes(18, 'A')), 0).ok());  // not whole blocks
}

TEST_F(Classify, NumbersFarBehindCountAsSeen) {
  EXPECT_TRUE(is<inbound::AckOnly>(decode(server.encrypted(20000, 15, kSid, {}))));
  // 1000 behind the newest number is late but still inside the window, so an unseen frame is
  // accepted out of order.
  EXPECT_TRUE(is<inbound::AckOnly>(decode(server.encrypted(19000, 15, kSid, {}))));
  // Exactly one window behind is already too old to look up, so it is treated as seen although
  // this number has not been sent before.
  Decoded old = decode(server.encrypted(20000 - ReceivedWindow::kWindow, 15, kSid, {}));
  EXPECT_TRUE(is<inbound::Duplicate>(old));
  EXPECT_EQ(old.ack, 20000 - ReceivedWindow::kWindow);  // still answered, so the server stops resending
}

TEST(ClassifyHandshake, NewSessionAfterResetStartsAFreshWindow) {
  Session s = make_session(10);
  ServerSide server(s);
  establish(s, kSid, 0, 10);
  // Moves the window up to 50000, far above the numbers 5 and 6 used later. If reset or the new
  // handshake kept it, those frames would be taken for old duplicates.
  ASSERT_TRUE(decode_datagram(s, server.encrypted(50000, 15, kSid, {}), 20).ok());
  s.reset();
  XorShiftRng rng(10);
  ASSERT_TRUE(build_handshake_frame(s, rng, 100).ok());
  // The counter holds the last number handed out, which here is the handshake's own.
  const std::uint32_t hs = s.seq_counter;
  auto acc = decode_datagram(s, server.encrypted(5, 1, kSid + 1, testing::accept_body(s.client_pub, kSid + 1, hs)), 120);
  ASSERT_TRUE(acc.ok());
  ASSERT_TRUE(std::holds_alternative<inbound::HandshakeAccepted>(acc->inbound));
  // Number 6 under the new session id shows that the fresh window goes on working after the
  // accept.
  auto next = decode_datagram(s, server.encrypted(6, 15, kSid + 1, {}), 130);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(std::holds_alternative<inbound::AckOnly>(next->inbound));
}

TEST(ClassifyKeyChange, ProofAndSessionRules) {
  // The proof is a public key encrypted with the session's AES key, under an IV made from the
  // frame number. A key is 32 bytes, two whole blocks, so cbc_crypt needs no padding.
  auto proof_of = [](const Session& s, std::uint32_t seq, const Bytes& plain) {
    return *aes_cbc::cbc_crypt(s.aes_key.view(), aes_cbc::generate_aes_iv_key(seq), plain, true);
  };
  const Bytes new_key = testing::filled(32, 0xA0);
  struct Case {
    const char* what;
    bool in_session;
    Bytes key;
    bool good_proof;
    std::size_t variant;  // 4 KeyChange, 0 Ignored
  } cases[] = {
      {"valid", false, new_key, true, 4},
      {"wrong proof", false, new_key, false, 0},
      {"same key", false, testing::kBobPub, true, 0},
      {"while in session", true, new_key, true, 0},
  };
  // A key change is taken if the proof holds the client's public key, the new key differs from the
  // current one and no session is up. Each of the last three cases breaks one of these.
  for (const Case& c : cases) {
    Session s = make_session(10);
    ServerSide server(s);
    if (c.in_session) establish(s, kSid, 0, 10);
    // Set in advance because an accepted change turns pings off, while an ignored one must leave
    // the flag alone.
    s.ping_enabled = true;
    pack::PackWriter w;
    // The proof is made for number 33 and must be sent in frame 33, since the receiver builds the
    // IV from the header.
    w.bytes(c.key).bytes(proof_of(s, 33, c.good_proof ? s.client_pub : testing::kBobPub));
    auto r = decode_datagram(s, server.raw(33, 3, 0, w.data()), 100);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->inbound.index(), c.variant) << c.what;
    EXPECT_FALSE(r->ack.has_value());
    EXPECT_EQ(s.server_pub == new_key, c.variant == 4) << c.what;
    EXPECT_EQ(s.ping_enabled, c.variant != 4) << c.what;
  }
  Session s = make_session(10);
  ServerSide server(s);
  pack::PackWriter bad;
  // A 20-byte proof is not whole blocks, so it is an error, unlike a well-formed proof of the
  // wrong key, which is ignored.
  bad.bytes(new_key).bytes(Bytes(20, 1));
  auto r = decode_datagram(s, server.raw(34, 3, 0, bad.data()), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PlaneErrorKind::Cipher);
  // The length promises one byte and none follows. This body is sent in the clear, so there is no
  // padding to supply it.
  auto m = decode_datagram(s, server.raw(35, 3, 0, Bytes{0, 0, 0, 1}), 100);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, PlaneErrorKind::Malformed);
}

}  // namespace
}  // namespace tvx::plane
