// The stand-in as a process on loopback UDP, driven the way other tests use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_support.h"
#include "fec.h"
#include "packet.h"
#include "proto.h"
#include "support/mini_client.h"

namespace tvx::access {
namespace {

// Sixteen bytes in hex. The process gets it as an argument and MiniClient decodes the same string,
// so both ends share one shuffle key.
const std::string kShufHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Owns the socket and closes it on destruction. Connected creates it late, through a pointer,
// because the port is known only once the process has started.
class Udp {
 public:
  explicit Udp(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // On UDP this sends nothing. It fixes the peer, so send and recv need no address and the
    // kernel filters out datagrams from other senders.
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { close(fd_); }
  void send(const Bytes& d) { ::send(fd_, d.data(), d.size(), 0); }
  // Everything that arrives until `quiet_ms` pass without a datagram.
  std::vector<Bytes> recv_all(int first_ms = 2000, int quiet_ms = 150) {
    std::vector<Bytes> out;
    // The first wait is long to give the process time to answer; later waits are short. With the
    // defaults a silent server costs 2000 ms, while an answering one costs 150 ms after its last
    // datagram.
    int wait = first_ms;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, wait) <= 0) return out;
      // Larger than any UDP payload, so nothing is cut off; the resize below trims it to the
      // received length.
      Bytes b(65536);
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n < 0) return out;
      b.resize(static_cast<size_t>(n));
      out.push_back(std::move(b));
      wait = quiet_ms;
    }
  }

 private:
  int fd_ = -1;
};

// The string must decode to no more bytes than Key32 holds, as std::copy does not check the
// destination. A shorter one leaves zeros at the end.
Key32 key_of(const std::string& hex) {
  Key32 k{};
  Bytes b = from_hex(hex).value();
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// A process with one client that has finished its handshake. Members are destroyed in reverse
// order, so the client and socket go before the process.
struct Connected {
  access_test::AccessServerProcess proc;
  std::unique_ptr<Udp> udp;
  std::unique_ptr<MiniClient> client;

  bool start(std::vector<std::string> args) {
    // A bounded lifetime makes the process end by itself even if a test returns early on a failed
    // assertion.
    args.insert(args.end(), {"--lifetime", "60"});
    if (!proc.start(TVX_ACCESS_SERVER_EXE, kShufHex, args)) return false;
    udp = std::make_unique<Udp>(proc.port());
    client = std::make_unique<MiniClient>(from_hex(kShufHex).value(), key_of(proc.public_key_hex()));
    udp->send(client->handshake());
    for (const auto& in : open_all(*client, udp->recv_all()))
      if (client->accept(in)) {
        // The acknowledgement stops the server from resending its accept, which would otherwise
        // turn up in a later recv_all.
        udp->send(client->ack(in.header.seq));
        return true;
      }
    return false;
  }
  // Returns nothing when no whole response arrives or when it does not parse. A response sent in
  // fragments has another command and is skipped here.
  std::optional<LoginResponse> login(uint64_t uid) {
    for (auto& d : client->message(kRequest, "qauth", view(client->login_body(uid, "tok"))))
      udp->send(d);
    for (const auto& in : open_all(*client, udp->recv_all())) {
      if (in.header.cmd != kResponse || in.dup) continue;
      // Acknowledged before parsing, so the server stops resending even if the contents turn out
      // to be unreadable.
      udp->send(client->ack(in.header.seq));
      Reader r(view(in.fields));
      uint32_t id = 0;
      Bytes frame;
      if (!r.u32(id) || !r.blob(frame)) return std::nullopt;
      return decode_login_response(view(lz4_frame_decompress(view(frame))));
    }
    return std::nullopt;
  }
};

TEST(Process, PrintsReadyAndStopsWithStats) {
  access_test::AccessServerProcess proc;
  ASSERT_TRUE(proc.start(TVX_ACCESS_SERVER_EXE, kShufHex, {"--quiet"}));
  EXPECT_NE(proc.port(), 0);
  EXPECT_EQ(proc.public_key_hex().size(), 64u);
  auto stats = proc.stop();
  EXPECT_EQ(stats["datagrams_in"], "0");
}

TEST(Process, FixedKeyGivesItsPublicKey) {
  access_test::AccessServerProcess proc;
  // RFC 7748 section 6.1, Alice.
  ASSERT_TRUE(proc.start(TVX_ACCESS_SERVER_EXE, kShufHex,
                         {"--quiet", "--key-hex", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"}));
  EXPECT_EQ(proc.public_key_hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Process, LoginAndFecEchoOverLoopback) {
  Connected c;
  ASSERT_TRUE(c.start({"--quiet"}));
  auto resp = c.login(31337);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ret, 0);
  EXPECT_EQ(resp->uid, 31337u);

  Fec fec;
  std::vector<Bytes> sent, echoed;
  // Fourteen packets of 60 to 73 bytes, each filled with its own index, so a lost, swapped or
  // resized echo shows up in the comparison. Replies wait in the socket buffer until the sending
  // is over.
  for (int i = 0; i < 14; ++i) {
    Bytes pkt(60 + i, static_cast<uint8_t>(i));
    sent.push_back(pkt);
    for (auto& f : fec.encode(view(pkt))) c.udp->send(c.client->data(kKindFec, view(f)));
  }
  for (auto& d : c.udp->recv_all())
    if (auto got = c.client->open_data(view(d)))
      if (auto pkts = fec.decode(view(got->second))) echoed.insert(echoed.end(), pkts->begin(), pkts->end());
  EXPECT_EQ(echoed, sent);
  auto stats = c.proc.stop();
  EXPECT_EQ(stats["logins_accepted"], "1");
  // Counts the packets recovered from FEC, not the datagrams that carried them.
  EXPECT_EQ(stats["packets_in"], "14");
}

TEST(Process, RejectModeAnswersWithTheGivenCode) {
  Connected c;
  ASSERT_TRUE(c.start({"--quiet", "--login", "reject", "--ret", "403"}));
  auto resp = c.login(9);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ret, 403);
}

TEST(Process, DataOnlyLossSparesTheControlChannel) {
  Connected c;
  // A loss of 1 drops each data datagram, so the result does not hang on the seed. The login below
  // succeeds because the scope leaves control frames alone.
  ASSERT_TRUE(c.start({"--quiet", "--loss", "1", "--loss-scope", "data", "--seed", "3"}));
  ASSERT_TRUE(c.login(5));
  Fec fec;
  for (auto& f : fec.encode(view(Bytes(100, 1)))) c.udp->send(c.client->data(kKindFec, view(f)));
  // Silence is the expected result, so the first wait is cut from 2000 to 500 ms.
  EXPECT_TRUE(c.udp->recv_all(500).empty());
  auto stats = c.proc.stop();
  EXPECT_EQ(stats["packets_in"], "0");
  EXPECT_EQ(stats["sim_dropped_in"], "1");
}

TEST(Process, EndsByItselfAfterItsLifetime) {
  access_test::AccessServerProcess proc;
  ASSERT_TRUE(proc.start(TVX_ACCESS_SERVER_EXE, kShufHex, {"--quiet", "--lifetime", "1"}));
  // Twenty seconds against a one-second lifetime leaves room for a slow machine. The statistics
  // must be printed on this exit too, not just after stop().
  auto stats = proc.wait_exit(20000);
  EXPECT_EQ(stats.count("datagrams_in"), 1u);
}

TEST(Process, RefusesBadArguments) {
  access_test::AccessServerProcess proc;
  // "abcd" decodes to two bytes where the shuffle key has sixteen.
  EXPECT_FALSE(proc.start(TVX_ACCESS_SERVER_EXE, "abcd", {"--quiet"}));
  proc.stop();
  // Unknown mode words, interface names Linux would not take (longer than 15 characters, or with a
  // slash), an address with three parts, and the all-zero address.
  const std::vector<std::vector<std::string>> refused = {
      {"--login", "maybe"},
      {"--data", "forwards"},
      {"--data", "forward", "--tun", "a-name-of-sixteen"},
      {"--data", "forward", "--tun", "tun/0"},
      {"--client-ip", "10.8.0"},
      {"--client-ip", "0.0.0.0"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    access_test::AccessServerProcess other;
    EXPECT_FALSE(other.start(TVX_ACCESS_SERVER_EXE, kShufHex, args));
  }
}

}  // namespace
}  // namespace tvx::access
