// The server engine driven in-process by a bare-bones client on a virtual clock.
#include <gtest/gtest.h>

#include <map>

#include "fec.h"
#include "kcp.h"
#include "support/mini_client.h"
#include "packet.h"
#include "proto.h"
#include "server.h"

namespace tvx::access {
namespace {

constexpr PeerId kPeer = (uint64_t{0x7F000001} << 16) | 40000;

Bytes shuf_key() { return *from_hex("00112233445566778899aabbccddeeff"); }

// Joins the engine and a client without sockets. Time is whatever the test passes as t, so
// timeouts can be checked to the millisecond without waiting.
struct Rig {
  explicit Rig(ServerOptions o = {}) : server(prepare(std::move(o))), client(shuf_key(), server.public_key()) {}
  // Static because it runs while the members are still being built. It overwrites both keys in the
  // caller's options, so tests can set the other options freely.
  static ServerOptions prepare(ServerOptions o) {
    o.private_key.fill(0x77);
    o.shuf_key = shuf_key();
    return o;
  }
  // Delivers the datagrams in order, all at time t, and returns what the server emits at once.
  // Timers are not run here; a test that needs resends or a delayed close must call tick.
  std::vector<Bytes> send(const std::vector<Bytes>& ds, uint64_t t) {
    std::vector<Outgoing> out;
    for (const auto& d : ds) server.receive(kPeer, view(d), t, out);
    return collect(out);
  }
  std::vector<Bytes> tick(uint64_t t) {
    std::vector<Outgoing> out;
    server.tick(t, out);
    return collect(out);
  }
  static std::vector<Bytes> collect(std::vector<Outgoing>& out) {
    std::vector<Bytes> r;
    for (auto& o : out) {
      EXPECT_EQ(o.peer, kPeer);
      r.push_back(std::move(o.datagram));
    }
    return r;
  }
  // Handshake and acknowledge the accept; returns false if it did not work.
  bool connect(uint64_t t = 0) {
    auto in = open_all(client, send({client.handshake()}, t));
    // Exactly one datagram must come back; an extra one fails the connection as much as a missing
    // one does.
    if (in.size() != 1 || !client.accept(in[0])) return false;
    send({client.ack(in[0].header.seq)}, t);
    return true;
  }
  // Has three outcomes: empty when no response came, ret set to INT32_MIN when one came but did
  // not decode, otherwise the decoded answer. Fragmented responses are not handled here. When acks
  // is given, it receives the number of acknowledgement frames seen.
  std::optional<LoginResponse> login(uint64_t uid, const std::string& token, uint64_t t, size_t* acks = nullptr) {
    uint32_t id = 0;
    auto in = open_all(client, send(client.message(kRequest, "qauth", view(client.login_body(uid, token)), &id), t));
    std::optional<LoginResponse> resp;
    size_t n_ack = 0;
    for (const auto& f : in) {
      if (f.header.cmd == kAck) ++n_ack;
      if (f.header.cmd != kResponse) continue;
      // Without this the server would keep the response for resending, and a later tick would
      // return it among the frames a test wants to check.
      send({client.ack(f.header.seq)}, t);
      Reader r(view(f.fields));
      uint32_t rid = 0;
      Bytes frame;
      EXPECT_TRUE(r.u32(rid) && r.blob(frame));
      // The response repeats the id of its request, which is how the client pairs the two.
      EXPECT_EQ(rid, id);
      resp = decode_login_response(view(lz4_frame_decompress(view(frame))));
      if (!resp) {
        resp = LoginResponse{};
        resp->ret = INT32_MIN;  // marks an answer that does not decode
      }
    }
    if (acks) *acks = n_ack;
    return resp;
  }
  // Must stay above client: members are built in declaration order, and the client's initializer
  // reads server.public_key().
  Server server;
  MiniClient client;
};

TEST(Session, HandshakeAcceptsAndEchoesTheClientKey) {
  Rig rig;
  auto in = open_all(rig.client, rig.send({rig.client.handshake()}, 100));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].header.cmd, kAccept);
  ASSERT_TRUE(rig.client.accept(in[0]));
  EXPECT_NE(rig.client.sid, 0u);
  EXPECT_EQ(rig.server.sessions(), 1u);
}

TEST(Session, HandshakeUnderAnotherKeyOrShuffleKeyIsDropped) {
  Rig rig;
  // This client encrypts to the public half of a random key, so the server cannot read its
  // handshake though the shuffle key is right. The second client has the opposite mismatch.
  MiniClient wrong_pub(shuf_key(), x25519_public(random_key()));
  EXPECT_TRUE(rig.send({wrong_pub.handshake()}, 0).empty());
  MiniClient wrong_shuf(*from_hex("ffeeddccbbaa99887766554433221100"), rig.server.public_key());
  EXPECT_TRUE(rig.send({wrong_shuf.handshake()}, 0).empty());
  EXPECT_EQ(rig.server.sessions(), 0u);
  EXPECT_EQ(rig.server.stats().dropped, 2u);
}

TEST(Session, AcceptIsResentUntilAcknowledged) {
  Rig rig;
  auto first = open_all(rig.client, rig.send({rig.client.handshake()}, 0));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(rig.client.accept(first[0]));
  // The resend is due 300 ms after the accept went out at time 0, so 299 must be silent and 300
  // must not.
  EXPECT_TRUE(rig.tick(299).empty());
  auto again = open_all(rig.client, rig.tick(300));
  ASSERT_EQ(again.size(), 1u);
  // The resend keeps its frame number, which lets the client recognise it as a duplicate.
  EXPECT_EQ(again[0].header.seq, first[0].header.seq);
  EXPECT_TRUE(again[0].dup);
  rig.send({rig.client.ack(first[0].header.seq)}, 310);
  // Well past several resend intervals, so silence here shows the acknowledgement cancelled the
  // resend.
  EXPECT_TRUE(rig.tick(2000).empty());
}

TEST(Session, RepeatedHandshakeKeepsTheSession) {
  Rig rig;
  Bytes hs = rig.client.handshake();
  auto a = open_all(rig.client, rig.send({hs}, 0));
  // The very same bytes arrive again, as if the network had repeated them. The server must answer
  // again, since its first accept may have been lost, but under the same session id.
  auto b = open_all(rig.client, rig.send({hs}, 50));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].header.sid, b[0].header.sid);
  EXPECT_EQ(rig.server.sessions(), 1u);
}

TEST(Session, NewHandshakeFromThePeerContinuesTheFrameNumbers) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  uint32_t last = 0;
  // Five pings push the server's frame number up, and last keeps the highest one seen.
  for (int i = 0; i < 5; ++i)
    for (const auto& f : open_all(rig.client, rig.send(rig.client.message(kNotice, ".ping", view(Bytes{1})), 10)))
      last = std::max(last, f.header.seq);
  // A fresh call to handshake(), not the earlier bytes. The session is replaced, not added, and
  // numbering goes on above last instead of starting over.
  auto in = open_all(rig.client, rig.send({rig.client.handshake()}, 20));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_GT(in[0].header.seq, last);
  EXPECT_EQ(rig.server.sessions(), 1u);
}

TEST(Session, LoginModes) {
  struct Case {
    const char* name;
    LoginMode mode;
    bool answered;
    int32_t ret;
    std::optional<uint64_t> uid;
  };
  // The wrong-uid row logs in as 4242 and expects 4243 back. The garbage row expects INT32_MIN,
  // the marker Rig::login sets for an undecodable answer, not a value from the server.
  const Case cases[] = {
      {"accept", LoginMode::Accept, true, 0, 4242},
      {"reject", LoginMode::Reject, true, -7, std::nullopt},
      {"wrong uid", LoginMode::WrongUid, true, 0, 4243},
      {"silent", LoginMode::Silent, false, 0, std::nullopt},
      {"garbage", LoginMode::Garbage, true, INT32_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.login = c.mode;
    o.reject_ret = -7;
    Rig rig(o);
    ASSERT_TRUE(rig.connect());
    size_t acks = 0;
    auto resp = rig.login(4242, "secret-token", 10, &acks);
    // The request frame is acknowledged in each mode, the silent one included: delivery is
    // confirmed separately from the login result.
    EXPECT_EQ(acks, 1u);
    ASSERT_EQ(resp.has_value(), c.answered);
    if (!resp) continue;
    EXPECT_EQ(resp->ret, c.ret);
    EXPECT_EQ(resp->uid, c.uid);
  }
}

TEST(Session, ExpectedCredentials) {
  struct Case {
    const char* name;
    uint64_t uid;
    std::string token;
    int32_t ret;
  };
  // A differing letter case and a token one character short must both fail, so the comparison
  // covers case and length. Mismatches return reject_ret, here 9, though the login mode is left at
  // its default.
  const Case cases[] = {
      {"both match", 42, "s3cret", 0},
      {"other uid", 43, "s3cret", 9},
      {"other token", 42, "s3creT", 9},
      {"token prefix", 42, "s3cre", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.expect_uid = 42;
    o.expect_token = Bytes{'s', '3', 'c', 'r', 'e', 't'};
    o.reject_ret = 9;
    Rig rig(o);
    ASSERT_TRUE(rig.connect());
    auto resp = rig.login(c.uid, c.token, 10);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->ret, c.ret);
  }
}

// 0x08 is the tag for field 1 as a varint. The value is sign-extended to 64 bits: nine bytes of
// 0xFF carry 63 bits and the final 0x01 carries the last one. The unset uid adds no bytes.
TEST(Session, NegativeResultTravelsAsTenByteVarint) {
  LoginResponse r;
  r.ret = -1;
  Bytes b = encode_login_response(r);
  EXPECT_EQ(b, (Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(Session, FragmentedLoginInAnyOrder) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  // A token that defeats LZ4 makes the message span three fragments.
  std::string token(2400, 'x');
  uint32_t s = 99;
  // Gives printable characters from '!' to 'z'. The fixed start value makes the token, and so the
  // fragment count, the same on each run.
  for (auto& ch : token) ch = static_cast<char>('!' + (s = s * 1103515245 + 12345) % 90);
  uint32_t id = 0;
  auto frames = rig.client.message(kRequest, "qauth", view(rig.client.login_body(77, token)), &id);
  ASSERT_EQ(frames.size(), 3u);
  // The last fragment goes first, so the server must hold it until the other two are in and not
  // treat its arrival as the end of the message.
  std::vector<Bytes> order{frames[2], frames[0], frames[1]};
  int responses = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    for (const auto& f : open_all(rig.client, rig.send({order[i]}, 10 + i))) {
      if (f.header.cmd != kResponse) continue;
      // Index 2 is the third datagram delivered, the first moment the message is complete.
      EXPECT_EQ(i, 2u) << "answered before the last fragment";
      ++responses;
    }
  }
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(rig.server.stats().logins_accepted, 1u);
}

TEST(Session, DuplicateRequestIsAcknowledgedAgainButAnsweredOnce) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  auto frames = rig.client.message(kRequest, "qauth", view(rig.client.login_body(5, "t")));
  auto first = open_all(rig.client, rig.send(frames, 10));
  // The same frames are sent again, numbers included. The client left the first response
  // unacknowledged, but tick is not called, so no resend can slip into this result.
  auto second = open_all(rig.client, rig.send(frames, 20));
  EXPECT_EQ(first.size(), 2u);  // ack and response
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].header.cmd, kAck);
  EXPECT_EQ(rig.server.stats().logins_accepted, 1u);
}

// Joins one server message sent in fragments, checking the fragment fields.
Bytes join_fragments(const std::vector<Inbound>& frames, uint8_t mid_cmd, uint8_t last_cmd, uint32_t* id) {
  // Frames with other commands are skipped, so acknowledgements and a second message may be mixed
  // in. The wanted fragments must already be in order and without gaps.
  Bytes joined;
  std::optional<uint32_t> first_seq, message_id;
  uint32_t prev = 0;
  for (const auto& f : frames) {
    if (f.header.cmd != mid_cmd && f.header.cmd != last_cmd) continue;
    Reader r(view(f.fields));
    uint32_t m = 0, first = 0;
    Bytes chunk;
    EXPECT_TRUE(r.u32(m));
    // The last fragment has one more field than the others, the frame number of the first
    // fragment, placed between message id and chunk. For frames 5, 6 and 7 the last one carries 5.
    if (f.header.cmd == last_cmd) {
      EXPECT_TRUE(r.u32(first));
    }
    EXPECT_TRUE(r.blob(chunk));
    EXPECT_LE(chunk.size(), kMaxChunk);
    if (!message_id) message_id = m;
    EXPECT_EQ(m, *message_id);
    if (!first_seq) {
      first_seq = f.header.seq;
    } else {
      EXPECT_EQ(f.header.seq, prev + 1);
    }
    prev = f.header.seq;
    if (f.header.cmd == last_cmd) {
      EXPECT_EQ(first, *first_seq);
    }
    append(joined, view(chunk));
  }
  if (id && message_id) *id = *message_id;
  // Compression covers the whole message, so the chunks have to be joined before they can be
  // unpacked.
  return lz4_frame_decompress(view(joined));
}

TEST(Session, LargeAnswersTravelInFragments) {
  ServerOptions o;
  // The sizes make the login answer and the welcome notice need three fragments each: two middle
  // ones and a last one.
  o.response_pad = 3000;
  o.welcome_bytes = 2500;
  Rig rig(o);
  ASSERT_TRUE(rig.connect());
  uint32_t id = 0;
  auto in = open_all(rig.client, rig.send(rig.client.message(kRequest, "qauth", view(rig.client.login_body(8, "t")), &id), 5));
  std::map<uint8_t, int> count;
  for (const auto& f : in) ++count[f.header.cmd];
  EXPECT_EQ(count[kResponseFrag], 2);
  EXPECT_EQ(count[kResponseLast], 1);
  EXPECT_EQ(count[kNoticeFrag], 2);
  EXPECT_EQ(count[kNoticeLast], 1);
  // The map gives zero for a command that did not occur, so this checks that no unfragmented
  // response was sent as well.
  EXPECT_EQ(count[kResponse], 0);

  uint32_t rid = 0;
  auto resp = decode_login_response(view(join_fragments(in, kResponseFrag, kResponseLast, &rid)));
  EXPECT_EQ(rid, id);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ret, 0);
  EXPECT_EQ(resp->uid, 8u);

  // A notice answers no request, so its id is not compared with anything.
  Bytes notice = join_fragments(in, kNoticeFrag, kNoticeLast, nullptr);
  Reader r(view(notice));
  Bytes name, body;
  ASSERT_TRUE(r.blob(name) && r.blob(body));
  EXPECT_EQ(std::string(name.begin(), name.end()), "welcome");
  EXPECT_EQ(body.size(), 2500u);
}

TEST(Session, KeepAliveIsAcknowledgedAndAnswered) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  uint32_t id = 0;
  auto in = open_all(rig.client, rig.send(rig.client.message(kNotice, ".ping", view(std::string_view("ping")), &id), 5));
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].header.cmd, kAck);
  EXPECT_EQ(in[0].header.flags, kFlagsAck);
  auto ranges = parse_ack_fields(view(in[0].fields));
  ASSERT_TRUE(ranges);
  // One range that starts and ends at the ping's id. The comparison works because a message of one
  // frame has its frame number as its id.
  EXPECT_EQ(*ranges, (std::vector<AckRange>{{id, id}}));
  ASSERT_EQ(in[1].header.cmd, kNotice);
  Reader r(view(in[1].fields));
  uint32_t mid = 0;
  Bytes frame, name, body;
  ASSERT_TRUE(r.u32(mid) && r.blob(frame));
  // The id travels outside the compressed part; the notice's name and body are inside it.
  Bytes msg = lz4_frame_decompress(view(frame));
  Reader m(view(msg));
  ASSERT_TRUE(m.blob(name) && m.blob(body));
  EXPECT_EQ(std::string(name.begin(), name.end()), ".pong");
  EXPECT_EQ(rig.server.stats().pings, 1u);
}

TEST(Session, CloseAfterDelayWithEachCloseCommand) {
  for (uint8_t cmd : {uint8_t{2}, uint8_t{14}, uint8_t{19}}) {
    SCOPED_TRACE(int(cmd));
    ServerOptions o;
    o.close_after_ms = 2000;
    o.close_cmd = cmd;
    Rig rig(o);
    ASSERT_TRUE(rig.connect(0));
    ASSERT_TRUE(rig.login(1, "t", 500).has_value());
    // The delay counts from the login at 500, not from the connection at 0: 500 + 2000 = 2500.
    // Rig::login acknowledged the response, so no resend breaks the silence at 2499.
    EXPECT_TRUE(open_all(rig.client, rig.tick(2499)).empty());
    auto in = open_all(rig.client, rig.tick(2500));
    ASSERT_FALSE(in.empty());
    // The server may send more than one close frame, so the loop checks whichever arrive.
    for (const auto& f : in) {
      EXPECT_EQ(f.header.cmd, cmd);
      EXPECT_EQ(f.header.sid, rig.client.sid);
      // Commands 2 and 14 carry the server's public key as their first field; 19 is not checked
      // for one.
      if (cmd != 19) {
        Reader r(view(f.fields));
        Bytes key;
        ASSERT_TRUE(r.blob(key));
        EXPECT_EQ(key, Bytes(rig.server.public_key().begin(), rig.server.public_key().end()));
      }
    }
    EXPECT_EQ(rig.server.sessions(), 0u);
    // The session is gone, so late data gets no answer.
    EXPECT_TRUE(rig.send({rig.client.data(kKindFec, view(std::string_view("late")))}, 2600).empty());
  }
}

TEST(Session, KeyChangeCarriesAProofAndTheNewKeyIsAccepted) {
  ServerOptions o;
  o.login = LoginMode::KeyChange;
  Rig rig(o);
  auto in = open_all(rig.client, rig.send({rig.client.handshake()}, 0));
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(in[0].header.cmd, kKeyChange);
  // No session exists yet at this stage, hence id 0.
  EXPECT_EQ(in[0].header.sid, 0u);
  Reader r(view(in[0].fields));
  Bytes key, proof;
  ASSERT_TRUE(r.blob(key) && r.blob(proof));
  // The proof is the client's own public key, encrypted under the client's AES key with an IV made
  // from the frame number. Decrypting it shows that the sender could read the handshake.
  auto plain = cbc_crypt(view(rig.client.aes_key), view(iv_from_number(in[0].header.seq)), view(proof), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Bytes(rig.client.pub.begin(), rig.client.pub.end()));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, Bytes(rig.server.public_key().begin(), rig.server.public_key().end()));

  // The client switches to the offered key and starts over; this time the server must answer with
  // an accept, not another key change.
  std::copy(key.begin(), key.end(), rig.client.server_pub.begin());
  auto again = open_all(rig.client, rig.send({rig.client.handshake()}, 10));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(rig.client.accept(again[0]));
}

// Plays the client's transports with the stand-in's own engines.
TEST(Session, FecPacketsAreEchoedByteForByte) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  // One object serves both directions: it encodes what the client sends and decodes what comes
  // back.
  Fec client_fec;
  std::vector<Bytes> sent, echoed;
  for (int i = 0; i < 20; ++i) {
    // Sizes run from 40 to 743 bytes, and the contents depend on both packet and position, so
    // misplaced or padded bytes would be noticed.
    Bytes pkt(40 + i * 37);
    for (size_t j = 0; j < pkt.size(); ++j) pkt[j] = static_cast<uint8_t>(i * 31 + j);
    sent.push_back(pkt);
    client_fec.tick(uint64_t(i));
    for (auto& f : client_fec.encode(view(pkt))) {
      for (auto& d : rig.send({rig.client.data(kKindFec, view(f))}, uint64_t(i))) {
        auto got = rig.client.open_data(view(d));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->first, kKindFec);
        auto pkts = client_fec.decode(view(got->second));
        ASSERT_TRUE(pkts);
        echoed.insert(echoed.end(), pkts->begin(), pkts->end());
      }
    }
  }
  EXPECT_EQ(echoed, sent);
  EXPECT_EQ(rig.server.stats().packets_in, 20u);
}

TEST(Session, KcpPacketsAreEchoedInOrder) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  Kcp client_kcp;
  std::vector<Bytes> sent, echoed;
  // Feeds server datagrams to the client's KCP, collects the packets it delivers and sends its
  // replies back. It must return void, because a failed ASSERT leaves just the lambda and not the
  // test.
  auto deliver = [&](const std::vector<Bytes>& from_server, uint64_t t) {
    std::vector<Bytes> replies;
    for (auto& d : from_server) {
      auto got = rig.client.open_data(view(d));
      ASSERT_TRUE(got);
      ASSERT_EQ(got->first, kKindKcp);
      auto r = client_kcp.input(view(got->second), t);
      ASSERT_TRUE(r);
      for (auto& seg : *r) replies.push_back(rig.client.data(kKindKcp, view(seg)));
    }
    for (auto& p : client_kcp.take_delivered()) echoed.push_back(std::move(p));
    // These replies let the server's KCP see that its echoes arrived. What the server sends in
    // return is not looked at.
    if (!replies.empty()) rig.send(replies, t);
  };
  for (int i = 0; i < 10; ++i) {
    Bytes pkt(1000 + i * 300, static_cast<uint8_t>(i));  // some span two segments
    sent.push_back(pkt);
    uint64_t t = uint64_t(i) * 10;
    std::vector<Bytes> out;
    auto segs = client_kcp.send(view(pkt), t);
    ASSERT_TRUE(segs);
    // Server output is gathered until the whole packet has gone out, and then handed to deliver in
    // one go.
    for (auto& seg : *segs) {
      auto r = rig.send({rig.client.data(kKindKcp, view(seg))}, t);
      out.insert(out.end(), r.begin(), r.end());
    }
    deliver(out, t);
  }
  EXPECT_EQ(echoed, sent);
  // Zero means the server has acknowledged each segment the client sent.
  EXPECT_EQ(client_kcp.in_flight(), 0u);
}

TEST(Session, RawReplyAndCountOnly) {
  ServerOptions raw;
  raw.data = DataReply::Raw;
  Rig rig(raw);
  ASSERT_TRUE(rig.connect());
  Fec f;
  Bytes pkt{0x45, 0, 0, 20, 1, 2, 3, 4};
  // A first packet yields a frame straight away, so element 0 is enough to carry it.
  auto out = rig.send({rig.client.data(kKindFec, view(f.encode(view(pkt))[0]))}, 1);
  ASSERT_EQ(out.size(), 1u);
  auto got = rig.client.open_data(view(out[0]));
  ASSERT_TRUE(got);
  // The packet comes back bare: its kind belongs to neither transport, and the payload equals the
  // original without any FEC header.
  EXPECT_NE(got->first, kKindFec);
  EXPECT_NE(got->first, kKindKcp);
  EXPECT_EQ(got->second, pkt);

  ServerOptions count;
  count.data = DataReply::Count;
  Rig quiet(count);
  ASSERT_TRUE(quiet.connect());
  Fec g;
  // In this mode the packet is decoded and counted but brings no reply.
  EXPECT_TRUE(quiet.send({quiet.client.data(kKindFec, view(g.encode(view(pkt))[0]))}, 1).empty());
  EXPECT_EQ(quiet.server.stats().packets_in, 1u);
}

TEST(Session, PingModeAnswersEchoRequests) {
  ServerOptions o;
  o.data = DataReply::Ping;
  Rig rig(o);
  ASSERT_TRUE(rig.connect());
  // 10.8.0.2 -> 10.8.0.1, ICMP echo request id 0x1234 seq 1, payload "abcd";
  // checksums worked out independently of the server's code.
  const Bytes request{0x45, 0, 0, 32, 0, 1, 0x40, 0, 64, 1, 0x26, 0xca, 10, 8, 0, 2, 10, 8, 0, 1,
                      8, 0, 0x21, 0x04, 0x12, 0x34, 0, 1, 'a', 'b', 'c', 'd'};
  // The addresses are swapped, which leaves the IP checksum at 0x26ca because the sum is the same.
  // The ICMP type drops from 8 to 0, lowering the sum by 0x0800, so that checksum rises from
  // 0x2104 to 0x2904.
  const Bytes reply{0x45, 0, 0, 32, 0, 1, 0x40, 0, 64, 1, 0x26, 0xca, 10, 8, 0, 1, 10, 8, 0, 2,
                    0, 0, 0x29, 0x04, 0x12, 0x34, 0, 1, 'a', 'b', 'c', 'd'};
  // Protocol 17 is UDP, so this packet is not an echo request and should come back unchanged, as
  // in plain echo mode.
  const Bytes other{0x45, 0, 0, 20, 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1};
  std::vector<Bytes> back;
  Fec f;
  for (const Bytes* pkt : {&request, &other}) {
    for (auto& frame : f.encode(view(*pkt))) {
      for (auto& d : rig.send({rig.client.data(kKindFec, view(frame))}, 1)) {
        auto got = rig.client.open_data(view(d));
        ASSERT_TRUE(got);
        auto pkts = f.decode(view(got->second));
        ASSERT_TRUE(pkts);
        back.insert(back.end(), pkts->begin(), pkts->end());
      }
    }
  }
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], reply);
  EXPECT_EQ(back[1], other);
  // Two packets came back but one was a ping, so the counter must not include the echoed one.
  EXPECT_EQ(rig.server.stats().pings_answered, 1u);
}

}  // namespace
}  // namespace tvx::access
