// The plane's wire pieces against the stand-in access server, a separate
// reading of the protocol, over loopback UDP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <map>
#include <memory>
#include <variant>

#include "classify.h"
#include "client_support.h"
#include "fec.h"
#include "frames.h"
#include "kcp.h"
#include "login.h"
#include "packet.h"
#include "session.h"
#include "wire.h"

namespace tvx::plane {
namespace {

// Runs the session, framing, login, FEC and KCP code against a server process over loopback UDP,
// without the Plane class. Each test starts a server with options that shape its behaviour, wraps
// a fresh Session in a Peer and drives the handshake, login and data by hand. Peer::receive stands
// in for the poll loop: it resends, acknowledges and passes each decoded message to the test's
// predicate. The session holds the keys, sequence numbers and pending frames, so the login must
// follow the handshake. Several tests then stop the server and compare its counters with what was
// sent.
const std::string kShufHex = "8899aabbccddeeff0011223344556677";

// Reads whole pairs only, so "abc" gives the single byte AB.
Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// A steady clock, so a change of the system time can neither cut a wait short nor trigger resends
// early. Its zero point is arbitrary: the values are good for differences, not as dates.
uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The client end: a plane session, its random state and a connected socket.
class Peer {
 public:
  // The private and AES keys are new for each peer, while the shuffle key must equal the one that
  // start() gives the server.
  explicit Peer(const access_test::AccessServerProcess& server)
      : session(unhex(server.public_key_hex()), random_bytes(32), random_bytes(16), unhex(kShufHex), 1000) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port());
    // On a UDP socket this sends nothing; it fixes the destination, so plain send works, and
    // filters out datagrams from other senders.
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Peer() { close(fd_); }

  // A failed ASSERT leaves only this function, so the caller carries on, with the test already
  // marked as failed.
  void send(const Bytes& d) { ASSERT_EQ(::send(fd_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); }

  // Classifies what arrives until `want` says stop or the time is up,
  // acknowledging and resending as the plane's poll does.
  void receive(const std::function<bool(const Inbound&)>& want, uint64_t within_ms = 3000, bool must_match = true) {
    uint64_t end = now_ms() + within_ms;
    while (now_ms() < end) {
      // Checked on every pass, and the poll below waits at most 20 ms, so lost frames are resent
      // even while nothing arrives.
      for (auto& due : session.retransmit_due(now_ms())) {
        auto d = seal_control_frame(session.shuf_key.view(), due.frame, rng);
        ASSERT_TRUE(d);
        send(*d);
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      Bytes b(65536);
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) continue;
      b.resize(static_cast<size_t>(n));
      // Decoding also updates the session: after an accepted handshake its session_id is set.
      auto d = decode_datagram(session, b, now_ms());
      if (!d) continue;
      // Nothing is acknowledged until the handshake has given a session id. This comes before the
      // predicate, so the datagram that ends the wait is acknowledged too.
      if (d->ack && session.session_id != 0) {
        auto ack = build_ack_frame(session, *d->ack, rng);
        ASSERT_TRUE(ack);
        send(*ack);
      }
      if (want(d->inbound)) return;
    }
    // Callers that only want traffic handled for a while pass must_match as false.
    if (must_match) ADD_FAILURE() << "nothing wanted arrived";
  }

  // Does the handshake, then the login, with within_ms for each wait. The outcome is left in
  // login_ret and login_uid, which stay empty if no response could be decoded.
  void connect_and_login(uint64_t uid, uint64_t within_ms = 3000) {
    session.devuuid = Bytes{'d', 'e', 'v', '-', '9'};
    session.app_name = Bytes{'t', 'o', 'l', 'v', 'e', 'x'};
    auto hs = build_handshake_frame(session, rng, now_ms());
    ASSERT_TRUE(hs);
    send(*hs);
    receive([](const Inbound& in) { return std::holds_alternative<inbound::HandshakeAccepted>(in); }, within_ms);
    // A timeout in receive is not fatal, so this is what stops the login from going ahead without
    // a session.
    ASSERT_NE(session.session_id, 0u);
    EXPECT_TRUE(session.pending.empty()) << "the handshake is released by its acceptance";

    udp_frame::VpnLoginRequest req;
    req.uid = uid;
    req.token = SecretBytes(Bytes{'t', 'o', 'k', 'e', 'n'});
    req.dev_info.devuuid = "dev-9";
    req.dev_info.cliver = "1.0.0";
    req.dev_info.osver = "linux";
    req.dev_info.devtype = 3;
    req.dev_info.nettype = 1;
    req.timestamp_ms = 1700000000000;
    auto body = req.encode();
    // The response is matched by this id, so it is drawn once and kept for the predicate.
    uint32_t id = session.next_seq();
    auto frames = build_message_frames(session, 4, id, "qauth", body.view(), rng, now_ms());
    ASSERT_TRUE(frames);
    for (auto& f : *frames) send(f);
    receive([&](const Inbound& in) {
      auto* r = std::get_if<inbound::Response>(&in);
      // Other messages may arrive first and are passed over.
      if (r == nullptr || r->id != id) return false;
      auto resp = udp_frame::VpnLoginResponse::decode(r->body);
      // EXPECT and not ASSERT, which needs a function returning void. A body that does not decode
      // still ends the wait.
      EXPECT_TRUE(resp);
      if (resp) {
        login_ret = resp->ret;
        login_uid = resp->uid;
      }
      return true;
    }, within_ms);
  }

  Session session;
  // The fixed seed repeats the generator's sequence in each run; the keys still differ.
  XorShiftRng rng{0x5EED};
  std::optional<int32_t> login_ret;
  std::optional<uint64_t> login_uid;

 private:
  int fd_ = -1;
};

bool start(access_test::AccessServerProcess& server, std::vector<std::string> args) {
  args.insert(args.end(), {"--quiet", "--lifetime", "60"});
  return server.start(TVX_ACCESS_SERVER_EXE, kShufHex, args);
}

TEST(AccessServerWire, HandshakeLoginKeepAliveAndFragmentedNotices) {
  access_test::AccessServerProcess server;
  // The server refuses the login unless uid and token arrive exactly as sent.
  std::string token = server.temp_file("token");
  ASSERT_TRUE(start(server, {"--response-pad", "2500", "--welcome-bytes", "3000", "--expect-uid", "4242",
                             "--expect-token-file", token}));
  Peer peer(server);
  peer.connect_and_login(4242);
  // An empty optional is unequal to any value, so a missing response fails here too.
  EXPECT_EQ(peer.login_ret, 0);
  EXPECT_EQ(peer.login_uid, 4242u);
  // The welcome notice comes in fragments, joined by the session.
  peer.receive([](const Inbound& in) {
    // Name and full length are tested together, so a notice with a fragment missing would not end
    // the wait.
    auto* n = std::get_if<inbound::Notice>(&in);
    return n != nullptr && n->name == "welcome" && n->body.size() == 3000;
  });

  uint32_t id = peer.session.next_seq();
  auto ping = build_message_frames(peer.session, 5, id, ".ping", Bytes{'p', 'i', 'n', 'g'}, peer.rng, now_ms());
  ASSERT_TRUE(ping);
  for (auto& f : *ping) peer.send(f);
  peer.receive([](const Inbound& in) {
    auto* n = std::get_if<inbound::Notice>(&in);
    return n != nullptr && n->name == ".pong";
  });
  EXPECT_TRUE(peer.session.pending.empty()) << "the server acknowledged every frame";
  auto stats = server.stop();
  EXPECT_EQ(stats["logins_accepted"], "1");
  EXPECT_EQ(stats["pings"], "1");
}

TEST(AccessServerWire, RejectedLoginCarriesItsCode) {
  access_test::AccessServerProcess server;
  ASSERT_TRUE(start(server, {"--login", "reject", "--ret", "-1"}));
  Peer peer(server);
  peer.connect_and_login(7);
  EXPECT_EQ(peer.login_ret, -1);
}

TEST(AccessServerWire, LoginCompletesOverALossyPath) {
  access_test::AccessServerProcess server;
  ASSERT_TRUE(start(server, {"--loss", "0.3", "--reorder", "0.1", "--seed", "11"}));
  Peer peer(server);
  // The wait is longer because lost frames must first come due in receive before they are sent
  // again.
  peer.connect_and_login(5150, 20000);
  EXPECT_EQ(peer.login_ret, 0);
  EXPECT_EQ(peer.login_uid, 5150u);
  auto stats = server.stop();
  // Shows that the path really lost something; otherwise the login could have passed over a
  // perfect one.
  EXPECT_NE(stats["sim_dropped_in"], "0");
}

TEST(AccessServerWire, KeyChangeIsProvenToTheSession) {
  access_test::AccessServerProcess server;
  ASSERT_TRUE(start(server, {"--login", "key-change"}));
  Peer peer(server);
  // A copy, as the key change replaces server_pub inside the session.
  Bytes old_key = peer.session.server_pub;
  auto hs = build_handshake_frame(peer.session, peer.rng, now_ms());
  ASSERT_TRUE(hs);
  peer.send(*hs);
  peer.receive([](const Inbound& in) { return std::holds_alternative<inbound::KeyChange>(in); });
  ASSERT_EQ(peer.session.server_pub.size(), 32u);
  EXPECT_NE(peer.session.server_pub, old_key);
  // A handshake to the new key is accepted.
  peer.session.pending.clear();
  auto again = build_handshake_frame(peer.session, peer.rng, now_ms());
  ASSERT_TRUE(again);
  peer.send(*again);
  peer.receive([](const Inbound& in) { return std::holds_alternative<inbound::HandshakeAccepted>(in); });
  EXPECT_NE(peer.session.session_id, 0u);
}

TEST(AccessServerWire, CloseCommandsReachTheClassifier) {
  // All three commands must be classified as the same Close message. Each gets its own server and
  // peer, and the trace names the command that failed.
  for (const char* cmd : {"2", "14", "19"}) {
    SCOPED_TRACE(cmd);
    access_test::AccessServerProcess server;
    ASSERT_TRUE(start(server, {"--close-after", "1", "--close-cmd", cmd}));
    Peer peer(server);
    peer.connect_and_login(11);
    // The wait is itself the check: receive reports a failure if no Close arrives in time.
    peer.receive([](const Inbound& in) { return std::holds_alternative<inbound::Close>(in); });
  }
}

TEST(AccessServerWire, FecAndKcpPacketsComeBackByteForByte) {
  access_test::AccessServerProcess server;
  ASSERT_TRUE(start(server, {}));
  Peer peer(server);
  peer.connect_and_login(99);
  const ByteView aes = peer.session.aes_key.view();
  const ByteView shuf = peer.session.shuf_key.view();

  fec::Fec tx, rx;
  std::vector<Bytes> sent, got;
  for (int i = 0; i < 21; ++i) {
    // Sizes run from 64 to 1064 bytes, each with its own fill byte, so a swapped or mixed packet
    // shows in the comparison.
    Bytes pkt(64 + i * 50, static_cast<std::uint8_t>(i));
    sent.push_back(pkt);
    tx.tick(now_ms());
    auto frames = tx.encode(pkt);
    ASSERT_TRUE(frames);
    for (auto& f : *frames) {
      auto d = build_data_packet(wire::kPacketFec, peer.session.session_id, aes, shuf, f, peer.rng);
      ASSERT_TRUE(d);
      peer.send(*d);
    }
  }
  peer.receive([&](const Inbound& in) {
    auto* d = std::get_if<inbound::Data>(&in);
    if (d == nullptr || d->kind != wire::kPacketFec) return false;
    rx.tick(now_ms());
    auto pkts = rx.decode(d->contents);
    if (pkts) got.insert(got.end(), pkts->begin(), pkts->end());
    // Only the count ends the wait; the comparison afterwards checks content and order.
    return got.size() == sent.size();
  });
  EXPECT_EQ(got, sent);

  kcp::Kcp k;
  std::vector<Bytes> ksent, kgot;
  auto send_segments = [&](const Bytes& concatenated) {
    // The KCP calls return their segments back to back in one buffer; here each one travels in a
    // datagram of its own.
    auto segs = kcp::decode_segments(concatenated);
    ASSERT_TRUE(segs);
    for (auto& s : *segs) {
      auto d = build_data_packet(wire::kPacketKcp, peer.session.session_id, aes, shuf, kcp::encode_segment(s), peer.rng);
      ASSERT_TRUE(d);
      peer.send(*d);
    }
  };
  for (int i = 0; i < 5; ++i) {
    Bytes pkt(900 + i * 700, static_cast<std::uint8_t>(0x80 + i));  // some take two segments
    ksent.push_back(pkt);
    auto out = k.send(pkt.data(), pkt.size(), now_ms());
    ASSERT_TRUE(out);
    send_segments(*out);
  }
  peer.receive([&](const Inbound& in) {
    auto* d = std::get_if<inbound::Data>(&in);
    if (d == nullptr || d->kind != wire::kPacketKcp) return false;
    auto replies = k.input(d->contents.data(), d->contents.size(), now_ms());
    if (replies) send_segments(*replies);
    // One input may complete several packets, so the queue is drained each time.
    while (!k.delivered().empty()) {
      kgot.push_back(std::move(k.delivered().front()));
      k.delivered().pop_front();
    }
    return kgot.size() == ksent.size();
  });
  EXPECT_EQ(kgot, ksent);
  auto stats = server.stop();
  // 21 FEC and 5 KCP packets make 26: the server counts whole packets, not the datagrams that
  // carried them.
  EXPECT_EQ(stats["packets_in"], std::to_string(sent.size() + ksent.size()));
}

// Both ends measure the loss of what they receive and report it: the two
// readings of the report and of the shard table must meet.
TEST(AccessServerWire, FecUnderLossBothWaysAdaptsAndDeliversIntact) {
  access_test::AccessServerProcess server;
  ASSERT_TRUE(start(server, {"--loss", "0.2", "--loss-scope", "data", "--seed", "4"}));
  Peer peer(server);
  peer.connect_and_login(77);
  ASSERT_EQ(peer.login_ret, 0);
  const ByteView aes = peer.session.aes_key.view();
  const ByteView shuf = peer.session.shuf_key.view();

  fec::Fec fec;  // one for both directions, as in the plane
  // Maps each packet to the number of times it came back.
  std::map<Bytes, int> sent;
  size_t echoed = 0, reports_in = 0, reports_out = 0;
  auto send_frame = [&](const Bytes& f) {
    auto d = build_data_packet(wire::kPacketFec, peer.session.session_id, aes, shuf, f, peer.rng);
    ASSERT_TRUE(d);
    peer.send(*d);
  };
  auto take = [&](const Inbound& in) {
    auto* d = std::get_if<inbound::Data>(&in);
    if (d == nullptr || d->kind != wire::kPacketFec) return false;
    // Counted from the raw frame, because decode returns only packets and does not say that it
    // took in a report.
    if (d->contents.size() >= 14 && d->contents[10] == 0xF3) ++reports_in;
    fec.tick(now_ms());
    auto pkts = fec.decode(d->contents);
    if (!pkts) return false;
    for (auto& p : *pkts) {
      auto it = sent.find(p);
      EXPECT_NE(it, sent.end()) << "a packet that was never sent";
      if (it != sent.end()) {
        EXPECT_EQ(++it->second, 1) << "delivered twice";
      }
      ++echoed;
    }
    if (auto rep = fec.take_loss_report()) {
      send_frame(*rep);
      ++reports_out;
    }
    // False on every path, so receive runs for its whole time and merely keeps the traffic moving.
    return false;
  };
  const uint64_t start_ms = now_ms();
  // Reports are data packets too and may be lost: run on until a few went each way.
  auto running = [&] {
    uint64_t t = now_ms() - start_ms;
    // Runs for 7 s in any case, then until 3 reports came in and 5 went out, but no longer than 30
    // s. At 8 s with 2 in it goes on; with 3 and 5 it stops.
    return t < 7000 || ((reports_in < 3 || reports_out < 5) && t < 30000);
  };
  for (uint32_t i = 0; running(); ++i) {
    Bytes pkt(100 + i % 300, static_cast<std::uint8_t>(i * 7));
    // The counter in the first four bytes makes each packet a distinct map key, although the fill
    // byte repeats: 258 is written as 02 01 00 00.
    for (int b = 0; b < 4; ++b) pkt[b] = static_cast<std::uint8_t>(i >> (8 * b));
    sent.emplace(pkt, 0);
    fec.tick(now_ms());
    auto frames = fec.encode(pkt);
    ASSERT_TRUE(frames);
    for (auto& f : *frames) send_frame(f);
    // Also paces the loop, leaving at least 10 ms between packets.
    peer.receive(take, 10, false);
  }
  // Collects echoes still under way before they are counted. With 20% lost on each leg only 0.8 x
  // 0.8 = 64% would return unrepaired, so the 70% asked for below depends on recovery through
  // parity.
  peer.receive(take, 500, false);
  // Two lossy legs, each with 20% loss before parity.
  EXPECT_GT(echoed, sent.size() * 7 / 10) << echoed << " of " << sent.size();
  EXPECT_GT(reports_in, 0u);
  // From the initial 30 towards the 20% the server measured.
  EXPECT_LT(fec.smoothed_loss(), 30);
  // The lower bound catches an estimate that falls towards zero instead of settling near the real
  // loss.
  EXPECT_GE(fec.smoothed_loss(), 10);
  auto stats = server.stop();
  EXPECT_NE(stats["fec_reports_in"], "0");
  // The client's last report has to lie in 10..35, a band around the simulated 20% that leaves
  // room for chance in a short sample.
  EXPECT_GE(std::stoi(stats["fec_last_peer_report"]), 10);
  EXPECT_LE(std::stoi(stats["fec_last_peer_report"]), 35);
  EXPECT_LT(std::stoi(stats["fec_smoothed"]), 30) << "the client's reports move the server";
}

}  // namespace
}  // namespace tvx::plane
