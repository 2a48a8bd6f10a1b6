// The whole tunnel path on this machine: the app's connection launches the
// real tunnel process, which logs in to the access-server stand-in over
// loopback, sets up its TUN device, and carries an ICMP echo both ways.
// Root only, inside a network namespace of its own.
#include <gtest/gtest.h>
#include "cannot_run.h"
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "client_support.h"
#include "common/base64.h"
#include "common/json.h"
#include "platform/vpn_system.h"
#include "proto/dev_info.h"
#include "support/net_support.h"
#include "support/vpn_support.h"
#include "vpn/registry.h"

namespace tvx::platform {
namespace {

using testing::Collector;

// Used both to register the tunnel executable and in the profile, which is how the two are
// matched.
const char* kBundle = "com.tolvex.corvane.tunnel";

// A file that can't be opened yields an empty string, which the length check in the test turns
// into a skip.
std::string server_key() {
  std::ifstream in(TVX_ACCESS_SERVER_KEY_FILE);
  std::string key;
  in >> key;
  return key;
}

json::Value login_options() {
  proto::DevInfo d;
  d.devuuid = "5d2c0e8f-system-vpn-test";
  d.cliver = "1.0.0";
  d.osver = "6.1.0";
  d.devtype = 3;
  d.nettype = 1;
  // The encoded device info is raw bytes, so it is base64 encoded below to fit in a JSON string.
  auto raw = d.encode();
  return json::Value{{"loginUid", "4242"},
                     {"loginToken", "token-0123456789"},
                     {"loginDevInfo", base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))},
                     {"allowProtocolKeychain", true}};
}

// The port is a parameter because it is known only once the server is running. The address and
// mask here are what the test later looks for on the device.
json::Value provider_configuration(std::uint16_t port) {
  return json::Value{{"secretsIncluded", false}, {"secretAccounts", json::Value::array()},
                     {"serverHost", "127.0.0.1"}, {"serverPort", std::to_string(port)},
                     {"tunnelAddress", "10.8.0.2"}, {"tunnelMask", "255.255.255.0"},
                     {"dns", "1.1.1.1"},           {"routes", "10.8.0.0 255.255.255.0"},
                     {"uid", "4242"},              {"mtu", "1400"},
                     {"dataMode", "fec"}};
}

// Internet checksum: adds big-endian 16-bit words, pads an odd last byte on the right, folds the
// carries back in and inverts. The echo request below sums to 0x181b3, folds to 0x81b4 and gives
// 0x7e4b.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// One ICMP echo to `to`; true when its reply arrives.
bool echo(const char* to) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  // Echo request: type 8, code 0, a checksum left at zero while it is computed, identifier 0x1234,
  // sequence 1, then eight bytes of payload.
  std::uint8_t req[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 't', 'o', 'l', 'v', 'e', 'x', '!', '!'};
  std::uint16_t sum = checksum(req, sizeof req);
  req[2] = static_cast<std::uint8_t>(sum >> 8);
  req[3] = static_cast<std::uint8_t>(sum);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  inet_pton(AF_INET, to, &dst.sin_addr);
  bool got = false;
  // A lost packet is not a failure yet: the request is sent up to ten times, moving on once a
  // second passes with nothing to read.
  for (int attempt = 0; attempt < 10 && !got; ++attempt) {
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    pollfd pfd{fd, POLLIN, 0};
    // A raw ICMP socket also receives packets that are not our reply, so keep reading until one
    // matches or the wait runs out.
    while (!got && poll(&pfd, 1, 1000) > 0) {
      std::uint8_t buf[1500];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 20) break;
      // IPv4 raw sockets deliver the IP header too. Its low nibble counts 32-bit words, so 5 means
      // the ICMP part starts at byte 20.
      std::size_t ihl = (buf[0] & 0x0f) * 4u;
      // The length test comes first so that the type and identifier are read only from received
      // bytes. Type 0 is an echo reply.
      got = static_cast<std::size_t>(n) >= ihl + 8 && buf[ihl] == 0 && buf[ihl + 4] == 0x12 && buf[ihl + 5] == 0x34;
    }
  }
  close(fd);
  return got;
}

TEST(SystemVpn, ConnectionCarriesTrafficThroughTheRealTunnel) {
  if (server_key().size() != 64) TVX_CANNOT_RUN("needs an end-to-end build (the access servers' key pair)");
  // This has to precede the server and the tunnel: child processes inherit the network namespace,
  // and both must share the same loopback.
  if (auto why = testing::enter_private_network()) TVX_CANNOT_RUN(*why);
  access_test::AccessServerProcess server;
  ASSERT_TRUE(server.start(TVX_ACCESS_SERVER_EXE, TVX_SHUFFLE_KEY_HEX,
                           {"--key-hex", server_key(), "--expect-uid", "4242", "--data", "ping", "--lifetime", "120",
                            "--quiet"}));

  testing::TempDir dir;
  VpnLayout layout = testing::layout_under(dir.path());
  ASSERT_TRUE(vpn::record_extension(layout.registry_path, kBundle, {TVX_TUNNEL_EXE, "1.0"}));
  auto main = make_serial_queue("test-main");
  auto prefs = make_vpn_preferences(main, layout);
  auto m = prefs->make_manager();
  m->set_enabled(true);
  m->set_protocol_configuration(ProviderProtocol{kBundle, "127.0.0.1", provider_configuration(server.port())});
  std::promise<std::optional<Error>> saved;
  prefs->save(m, [&](auto e) { saved.set_value(e); });
  // Wait for the save before starting, because a connection whose profile isn't stored has the
  // status invalid.
  ASSERT_EQ(saved.get_future().get(), std::nullopt);

  auto conn = m->connection();
  Collector<VpnStatus> seen;
  // Observing begins before the start so that no early status change is missed.
  auto token = conn->observe_status([&](VpnConnection& c) { seen.add(c.status()); });
  ASSERT_EQ(conn->start_tunnel(login_options()), std::nullopt);
  // The list may still be empty when start_tunnel returns. Any status other than connecting ends
  // the wait, so a failed login shows up here at once and the next line prints the logs.
  ASSERT_TRUE(seen.wait_until([](auto& v) { return !v.empty() && v.back() != VpnStatus::connecting; }));
  ASSERT_EQ(seen.values().back(), VpnStatus::connected) << testing::sh_output("cat " + dir.path() + "/state/*.log");

  std::string addrs = testing::sh_output("ip -j addr show");
  // Prefix length 24 is the configured mask 255.255.255.0.
  EXPECT_NE(addrs.find("\"local\":\"10.8.0.2\",\"prefixlen\":24"), std::string::npos) << addrs;
  EXPECT_TRUE(echo("10.8.0.1"));

  conn->stop_tunnel();
  ASSERT_TRUE(seen.wait_until([](auto& v) { return v.back() == VpnStatus::disconnected; }));
  std::promise<std::optional<Error>> last;
  conn->fetch_last_disconnect_error([&](auto e) { last.set_value(e); });
  // A stop that was asked for must not be reported as an error.
  EXPECT_EQ(last.get_future().get(), std::nullopt);
  // The device went with the tunnel's settings.
  for (int i = 0; i < 200 && testing::sh_output("ip -j link show").find("\"ifname\":\"tvx") != std::string::npos; ++i)
    usleep(25000);
  EXPECT_EQ(testing::sh_output("ip -j link show").find("\"ifname\":\"tvx"), std::string::npos);
  // The echo was the stand-in's answer to a packet that came through the tunnel.
  auto stats = server.stop();
  // Check that the keys exist before indexing: a missing counter would read as an empty string,
  // and std::stoul throws on that.
  ASSERT_TRUE(stats.count("logins_accepted") && stats.count("packets_in"));
  EXPECT_EQ(stats["logins_accepted"], "1");
  EXPECT_GT(std::stoul(stats["packets_in"]), 0u);
}

}  // namespace
}  // namespace tvx::platform
