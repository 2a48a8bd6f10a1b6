// The forward mode's engine: client packets go out for the TUN device, and
// what comes back from it reaches the session that owns the destination
// address, over that session's transport.
#include <gtest/gtest.h>

#include "fec.h"
#include "kcp.h"
#include "packet.h"
#include "proto.h"
#include "server.h"
#include "support/mini_client.h"

namespace tvx::access {
namespace {

Bytes shuf_key() { return *from_hex("00112233445566778899aabbccddeeff"); }

// An IPv4 header (no options, checksum not needed here) and a payload.
Bytes ipv4(uint32_t src, uint32_t dst, const std::string& payload) {
  Bytes p{0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 17, 0, 0};
  put_be32(p, src);
  put_be32(p, dst);
  p.insert(p.end(), payload.begin(), payload.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

constexpr uint32_t kFirst = 0x0A080002;  // 10.8.0.2

// One client of the shared server, with both transports of its own.
struct Peer {
  Peer(Server& s, PeerId id) : server(s), id(id), client(shuf_key(), s.public_key()) {}

  std::vector<Bytes> send(const std::vector<Bytes>& ds, uint64_t t) {
    std::vector<Outgoing> out;
    for (const auto& d : ds) server.receive(id, view(d), t, out);
    return mine(out);
  }
  std::vector<Bytes> mine(std::vector<Outgoing>& out) {
    std::vector<Bytes> r;
    for (auto& o : out) {
      EXPECT_EQ(o.peer, id);
      r.push_back(std::move(o.datagram));
    }
    return r;
  }
  // Handshake and login; the address the login answer names.
  std::string connect(uint64_t t, uint64_t uid = 7) {
    auto in = open_all(client, send({client.handshake()}, t));
    if (in.size() != 1 || !client.accept(in[0])) return "";
    send({client.ack(in[0].header.seq)}, t);
    for (const auto& f : open_all(client, send(client.message(kRequest, "qauth", view(client.login_body(uid, "t"))), t))) {
      if (f.header.cmd != kResponse) continue;
      send({client.ack(f.header.seq)}, t);
      Reader r(view(f.fields));
      uint32_t id = 0;
      Bytes frame;
      if (!r.u32(id) || !r.blob(frame)) return "";
      auto resp = decode_login_response(view(lz4_frame_decompress(view(frame))));
      return resp && resp->ret == 0 ? resp->clientip : "";
    }
    return "";
  }
  // Sends one IP packet over `kind`; what the server answered at once.
  std::vector<Bytes> packet(uint8_t kind, const Bytes& p, uint64_t t) {
    std::vector<Bytes> back;
    if (kind == kKindFec) {
      fec.tick(t);
      for (auto& f : fec.encode(view(p))) {
        auto r = send({client.data(kKindFec, view(f))}, t);
        back.insert(back.end(), r.begin(), r.end());
      }
    } else {
      auto segs = kcp.send(view(p), t);
      EXPECT_TRUE(segs);
      for (auto& seg : segs ? *segs : std::vector<Bytes>{}) {
        auto r = send({client.data(kKindKcp, view(seg))}, t);
        back.insert(back.end(), r.begin(), r.end());
      }
    }
    return back;
  }
  // The IP packets in server datagrams, checking that they came over `kind`.
  std::vector<Bytes> packets(const std::vector<Bytes>& ds, uint8_t kind, uint64_t t) {
    std::vector<Bytes> got;
    for (const auto& d : ds) {
      auto o = client.open_data(view(d));
      if (!o) continue;  // control frames
      EXPECT_EQ(o->first, kind);
      if (o->first == kKindFec) {
        if (auto p = fec.decode(view(o->second))) got.insert(got.end(), p->begin(), p->end());
      } else if (o->first == kKindKcp) {
        EXPECT_TRUE(kcp.input(view(o->second), t));
        for (auto& p : kcp.take_delivered()) got.push_back(std::move(p));
      }
    }
    return got;
  }

  Server& server;
  PeerId id;
  MiniClient client;
  Fec fec;
  Kcp kcp;
};

Server make_server(bool address_per_uid = false) {
  ServerOptions o;
  o.private_key.fill(0x42);
  o.shuf_key = shuf_key();
  o.data = DataReply::Forward;
  o.address_per_uid = address_per_uid;
  return Server(o);
}

std::vector<Bytes> reply(Server& s, const Bytes& p, uint64_t t, PeerId* to = nullptr) {
  std::vector<Outgoing> out;
  s.reply(view(p), t, out);
  std::vector<Bytes> r;
  for (auto& o : out) {
    if (to) *to = o.peer;
    r.push_back(std::move(o.datagram));
  }
  return r;
}

TEST(Forward, PacketsGoToTheTunAndRepliesToTheOwnerOfTheAddress) {
  Server server = make_server();
  Peer a(server, 1), b(server, 2);
  ASSERT_EQ(a.connect(0), "10.8.0.2");
  ASSERT_EQ(b.connect(0), "10.8.0.3");

  // Client packets are held for the TUN, in order, and nothing goes back.
  const Bytes from_a = ipv4(kFirst, 0xC0000201, "from a over fec");
  const Bytes from_b = ipv4(kFirst + 1, 0xC0000201, "from b over kcp");
  EXPECT_TRUE(a.packets(a.packet(kKindFec, from_a, 1), kKindFec, 1).empty());
  b.packets(b.packet(kKindKcp, from_b, 1), kKindKcp, 1);  // acks only
  std::vector<Bytes> tun;
  server.take_forwarded(tun);
  EXPECT_EQ(tun, (std::vector<Bytes>{from_a, from_b}));
  server.take_forwarded(tun);
  EXPECT_EQ(tun.size(), 2u) << "taken once";

  // Replies: each to the owner of its destination, over the owner's transport.
  struct Case {
    const char* name;
    Peer* owner;
    uint8_t kind;
  };
  for (const Case& c : {Case{"a over fec", &a, kKindFec}, Case{"b over kcp", &b, kKindKcp}}) {
    SCOPED_TRACE(c.name);
    const uint32_t dst = c.owner == &a ? kFirst : kFirst + 1;
    const Bytes back = ipv4(0xC0000201, dst, std::string("reply to ") + c.name);
    PeerId to = 0;
    auto ds = reply(server, back, 2, &to);
    EXPECT_EQ(to, c.owner->id);
    EXPECT_EQ(c.owner->packets(ds, c.kind, 2), std::vector<Bytes>{back});
  }
  EXPECT_EQ(server.stats().packets_out, 2u);
  EXPECT_EQ(server.stats().forward_unrouted, 0u);
  EXPECT_EQ(server.stats().forward_foreign_src, 0u);

  // No owner, not IPv4, too short: dropped and counted.
  for (const Bytes& p : {ipv4(0xC0000201, kFirst + 7, "nobody's"), Bytes{0x60, 0, 0, 0}, Bytes(19, 0x45)})
    EXPECT_TRUE(reply(server, p, 3).empty());
  EXPECT_EQ(server.stats().forward_unrouted, 3u);

  // A packet from another address than the session's own still goes out, counted.
  a.packet(kKindFec, ipv4(0x0A0800FE, 0xC0000201, "spoofed"), 4);
  server.take_forwarded(tun);
  EXPECT_EQ(tun.size(), 3u);
  EXPECT_EQ(server.stats().forward_foreign_src, 1u);
}

TEST(Forward, AnAddressIsFreedWithItsSessionAndHandedOutAgain) {
  Server server = make_server();
  Peer a(server, 1), b(server, 2);
  ASSERT_EQ(a.connect(0), "10.8.0.2");
  ASSERT_EQ(b.connect(0), "10.8.0.3");
  // A new handshake from a replaces its session: until the new login the
  // address has no owner, then it is the lowest free one again.
  Peer a2(server, 1);
  auto in = open_all(a2.client, a2.send({a2.client.handshake()}, 10));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_TRUE(reply(server, ipv4(0xC0000201, kFirst, "x"), 11).empty());
  EXPECT_EQ(server.stats().forward_unrouted, 1u);
  Peer c(server, 3);
  EXPECT_EQ(c.connect(12), "10.8.0.2");
  EXPECT_EQ(b.packets(reply(server, ipv4(0xC0000201, kFirst + 1, "y"), 13), kKindFec, 13).size(), 1u)
      << "b keeps its address; a session that sent nothing yet is answered over FEC";
}

TEST(Forward, ALoginAgainOfAnAccountCanTakeItsEarlierAddress) {
  struct Case {
    const char* name;
    bool address_per_uid;
    uint64_t second_uid;
    const char* second_address;
    bool replies_to_second;
  };
  const Case cases[] = {
      {"by default the next free address", false, 7, "10.8.0.3", false},
      {"the same account takes its address over", true, 7, "10.8.0.2", true},
      {"another account still gets the next", true, 8, "10.8.0.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server = make_server(c.address_per_uid);
    // The first session's client lost its line: it logs in again from a new port.
    Peer first(server, 1), second(server, 2);
    ASSERT_EQ(first.connect(0), "10.8.0.2");
    EXPECT_EQ(second.connect(1, c.second_uid), c.second_address);
    PeerId to = 0;
    EXPECT_EQ(reply(server, ipv4(0xC0000201, kFirst, "back"), 2, &to).size(), 1u);
    EXPECT_EQ(to, c.replies_to_second ? second.id : first.id);
    EXPECT_EQ(server.sessions(), 2u) << "the earlier session stays until it expires";
  }
}

}  // namespace
}  // namespace tvx::access
