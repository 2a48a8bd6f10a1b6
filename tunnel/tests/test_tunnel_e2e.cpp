// The provider as the tunnel process runs it (serial queue, real UDP, real
// plane, the bundle's shuffle key) against the access-server stand-in on
// 127.0.0.1, with a fake host in place of the system.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include "cannot_run.h"

#include "client_support.h"
#include "platform/bundle.h"
#include "platform/log_testing.h"
#include "provider/packet_tunnel_provider.h"
#include "runtime_config.h"
#include "support/login.h"
#include "tunnel_error.h"
#include "tvx_plane.h"

namespace tvx::tunnel_test {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::Error;

// A host whose calls arrive from the session's thread; the test waits on it.
class Host : public platform::TunnelProviderHost, public platform::PacketFlow {
 public:
  // Each call is recorded, including one with nullopt that clears the settings, and is answered at
  // once with no error, so applying settings never fails in these tests.
  void set_tunnel_network_settings(std::optional<platform::TunnelNetworkSettings> s, SettingsHandler h) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      settings.push_back(std::move(s));
    }
    // The inner scope has already released mu here. The handler runs on this same thread, and if
    // it led to another Host call such as read_packets while mu was held, that call would
    // deadlock, since std::mutex is not recursive.
    changed.notify_all();
    h(std::nullopt);
  }
  platform::PacketFlow& packet_flow() override { return *this; }
  void cancel_tunnel_with_error(std::optional<Error> e) override {
    std::lock_guard<std::mutex> lock(mu);
    cancels.push_back(std::move(e));
    changed.notify_all();
  }
  void set_reasserting(bool r) override {
    std::lock_guard<std::mutex> lock(mu);
    reasserting.push_back(r);
    changed.notify_all();
  }
  std::optional<platform::ProviderProtocol> protocol_configuration() const override {
    std::lock_guard<std::mutex> lock(mu);
    return protocol;
  }
  // The handler is only stored. Nothing is delivered until a test takes it out and calls it, so
  // the size of reads counts the read requests made so far.
  void read_packets(ReadHandler h) override {
    std::lock_guard<std::mutex> lock(mu);
    reads.push_back(std::move(h));
    changed.notify_all();
  }
  // Packets and protocol numbers are paired by index, so protocols must be at least as long as p.
  bool write_packets(const std::vector<Bytes>& p, const std::vector<int>& protocols) override {
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t i = 0; i < p.size(); ++i) written.push_back({p[i], protocols[i]});
    changed.notify_all();
    return true;
  }

  // Waits up to 20 seconds and returns the predicate's last value, so false means a timeout. The
  // predicate runs with mu held: it may read the fields directly, but must not call a Host method
  // that locks, and the caller must not hold mu already.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 20s, pred);
  }

  // Guards the recorded fields below; mutable because the const protocol_configuration locks it
  // too.
  mutable std::mutex mu;
  std::condition_variable changed;
  std::optional<platform::ProviderProtocol> protocol;
  std::vector<std::optional<platform::TunnelNetworkSettings>> settings;
  std::vector<std::optional<Error>> cancels;
  std::vector<ReadHandler> reads;
  std::vector<std::pair<Bytes, int>> written;
  std::vector<bool> reasserting;
};

// Collects what the provider's callbacks and the log sink report. The lambdas hold it by
// reference, so it has to outlive both the provider and the installed sink. Its mutex is separate
// from Host's.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  // The outer optional stays empty until the start completion runs; the inner one is empty when
  // the start succeeded and holds the error otherwise.
  std::optional<std::optional<Error>> start;
  bool stopped = false;
  std::vector<std::string> log;
};

// An IPv4/UDP packet from the tunnel address, checksummed.
Bytes udp_packet(const std::string& payload) {
  Bytes p = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1,
             0x9c, 0x40, 0x00, 0x35, 0, 0, 0, 0};
  p.insert(p.end(), payload.begin(), payload.end());
  // The total length is big-endian and covers both headers: "first" gives 28 + 5 = 33, and 1200
  // bytes of payload give 1228, stored as 0x04 0xcc.
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  const std::size_t udp_len = p.size() - 20;
  p[24] = static_cast<std::uint8_t>(udp_len >> 8);
  p[25] = static_cast<std::uint8_t>(udp_len);
  // One's complement sum over the ten 16-bit header words. It has to come after the total length
  // is set and while bytes 10 and 11 are still zero. For "first" the sum is 0xeb79, so the stored
  // checksum is 0x1486.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  return p;
}

// Returns the first whitespace-delimited word, so a trailing newline is dropped. An empty path and
// an unreadable file both give an empty string, which the callers' length check catches.
std::string read_key_file() {
  const std::string path = TVX_ACCESS_SERVER_KEY_FILE;
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string key;
  in >> key;
  return key;
}

TEST(TunnelEndToEnd, StartCarriesPacketsBothWaysAndStops) {
  const std::string server_key = read_key_file();
  // 64 hex digits spell 32 bytes, the same size as the public key compared below.
  if (server_key.size() != 64) TVX_CANNOT_RUN("needs an end-to-end build (the access servers' key pair)");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Error code the start must report, or nullopt when it must succeed.
    std::optional<long> error;
  };
  // Both cases share one setup; the extra arguments are appended to the common server arguments.
  const std::vector<Case> cases = {
      {"accepted", {}, std::nullopt},
      {"rejected", {"--login", "reject", "--ret", "-7"}, 1003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    access_test::AccessServerProcess server;
    std::vector<std::string> args = {"--key-hex", server_key, "--expect-uid", "4242", "--lifetime", "60", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(server.start(TVX_ACCESS_SERVER_EXE, TVX_SHUFFLE_KEY_HEX, args));
    std::uint8_t pub[32];
    ASSERT_EQ(tvx_copy_documented_server_pub(pub, sizeof pub), 32);
    // Checked before any login, so a key pair that does not match the plane shows up here and not
    // as a failed handshake later.
    ASSERT_EQ(server.public_key_hex(), tunnel::hex_string(pub, sizeof pub)) << "the plane's built-in key";

    // The server was started with the compile-time constant, so the bundle must carry the same
    // value for both ends to agree.
    ASSERT_EQ(platform::Bundle::main().info_string("TolvexShuffleKeyHex"), TVX_SHUFFLE_KEY_HEX);
    Outcome out;
    // Installed before the provider is created, because the log is later compared from its very
    // first message.
    auto previous_sink = platform::set_log_sink([&out](const platform::LogEntry& e) {
      std::lock_guard<std::mutex> lock(out.mu);
      out.log.push_back(e.message);
    });

    auto host = std::make_shared<Host>();
    // Set without the lock, as no provider exists yet to read it from another thread.
    host->protocol = platform::ProviderProtocol{"com.tolvex.corvane.tunnel", "127.0.0.1",
                                                provider_configuration("127.0.0.1", std::to_string(server.port()))};
    auto provider = tunnel::PacketTunnelProvider::create(host, tunnel::PacketTunnelProvider::system_dependencies());
    provider->start_tunnel(login_options(), [&out](std::optional<Error> e) {
      std::lock_guard<std::mutex> lock(out.mu);
      out.start = std::move(e);
      out.cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(out.mu);
      ASSERT_TRUE(out.cv.wait_for(lock, 20s, [&] { return out.start.has_value(); }));
    }

    if (c.error) {
      ASSERT_TRUE(out.start->has_value());
      // The first dereference unwraps "completed", the second the error itself.
      EXPECT_EQ(**out.start, tunnel::make_tunnel_error(static_cast<tunnel::TunnelErrorCode>(*c.error)));
      std::lock_guard<std::mutex> lock(host->mu);
      // A refused login must not reach the system's network settings at all.
      EXPECT_TRUE(host->settings.empty());
    } else {
      ASSERT_EQ(*out.start, std::nullopt);
      {
        std::lock_guard<std::mutex> lock(out.mu);
        const std::vector<std::string> want = {"provider_initialized", "qauth_succeeded", "network_settings_requested",
                                               "network_settings_applied", "provider_ready"};
        // The whole list is compared, so an extra or reordered message fails just like a missing
        // one.
        EXPECT_EQ(out.log, want);
      }
      // The first read may be requested after the start completes, so it is waited for; reads[0]
      // is valid from here on.
      ASSERT_TRUE(host->wait([&] { return !host->reads.empty(); }));
      {
        std::lock_guard<std::mutex> lock(host->mu);
        ASSERT_EQ(host->settings.size(), 1u);
        ASSERT_TRUE(host->settings[0]);
        EXPECT_EQ(host->settings[0]->tunnel_remote_address, "127.0.0.1");
        // The same address udp_packet uses as its source.
        EXPECT_EQ(host->settings[0]->ipv4_addresses, std::vector<std::string>{"10.8.0.2"});
        EXPECT_EQ(host->settings[0]->dns_servers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
      }

      // Packets read from the interface go to the server, which echoes them back.
      const std::vector<Bytes> packets = {udp_packet("first"), udp_packet(std::string(1200, 'x'))};
      platform::PacketFlow::ReadHandler read;
      {
        std::lock_guard<std::mutex> lock(host->mu);
        // Moved out under the lock but called after it is released, since the handler may lead to
        // Host calls that lock mu. The emptied entry stays in reads, so the count of 2 below means
        // one used and one pending.
        read = std::move(host->reads[0]);
      }
      // One protocol number per packet; the echoed packets must come back with the same number.
      read(packets, {2, 2});
      ASSERT_TRUE(host->wait([&] { return host->written.size() >= packets.size(); }));
      {
        std::lock_guard<std::mutex> lock(host->mu);
        // The wait accepts two or more packets; this exact check catches duplicates that have
        // already arrived.
        ASSERT_EQ(host->written.size(), packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
          EXPECT_EQ(host->written[i].first, packets[i]);
          EXPECT_EQ(host->written[i].second, 2);
        }
        EXPECT_EQ(host->reads.size(), 2u) << "the next read is outstanding";
      }

      provider->stop_tunnel(0, [&out] {
        std::lock_guard<std::mutex> lock(out.mu);
        out.stopped = true;
        out.cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> lock(out.mu);
        ASSERT_TRUE(out.cv.wait_for(lock, 20s, [&] { return out.stopped; }));
        EXPECT_EQ(out.log.back(), "network_settings_cleared");
      }
      std::lock_guard<std::mutex> lock(host->mu);
      // One call applied the settings and one cleared them. A requested stop must not also be
      // reported as a cancel.
      ASSERT_EQ(host->settings.size(), 2u);
      EXPECT_EQ(host->settings[1], std::nullopt);
      EXPECT_TRUE(host->cancels.empty());
    }

    // The provider goes first, while the sink and out are still there for anything it logs; then
    // the sink is put back before out goes out of scope.
    provider.reset();
    platform::set_log_sink(previous_sink);
    auto stats = server.stop();
    // Holds for the rejected case as well: the refusal comes after one handshake, and no second
    // attempt follows.
    EXPECT_EQ(stats["handshakes"], "1");
    if (!c.error) {
      EXPECT_EQ(stats["logins_accepted"], "1");
      EXPECT_EQ(stats["packets_in"], "2");
    }
  }
}

// Sends no packets. The server's --close-after option triggers the events, and the result is
// judged from what Host and the log recorded.
TEST(TunnelEndToEnd, ServerEndingTheSessionLogsInAgain) {
  const std::string server_key = read_key_file();
  if (server_key.size() != 64) TVX_CANNOT_RUN("needs an end-to-end build (the access servers' key pair)");
  access_test::AccessServerProcess server;
  ASSERT_TRUE(server.start(TVX_ACCESS_SERVER_EXE, TVX_SHUFFLE_KEY_HEX,
                           {"--key-hex", server_key, "--close-after", "1", "--lifetime", "60", "--quiet"}));
  ASSERT_EQ(platform::Bundle::main().info_string("TolvexShuffleKeyHex"), TVX_SHUFFLE_KEY_HEX);
  Outcome out;
  auto previous_sink = platform::set_log_sink([&out](const platform::LogEntry& e) {
    std::lock_guard<std::mutex> lock(out.mu);
    out.log.push_back(e.message);
  });
  auto host = std::make_shared<Host>();
  host->protocol = platform::ProviderProtocol{"com.tolvex.corvane.tunnel", "127.0.0.1",
                                              provider_configuration("127.0.0.1", std::to_string(server.port()))};
  auto provider = tunnel::PacketTunnelProvider::create(host, tunnel::PacketTunnelProvider::system_dependencies());
  provider->start_tunnel(login_options(), [&out](std::optional<Error> e) {
    std::lock_guard<std::mutex> lock(out.mu);
    out.start = std::move(e);
    out.cv.notify_all();
  });

  // The server closes the session a second after the login: the tunnel
  // reasserts, removes its settings, logs in again and applies them again.
  ASSERT_TRUE(host->wait([&] { return host->reasserting.size() >= 2; }));
  {
    std::lock_guard<std::mutex> lock(host->mu);
    // Prefixes only: the server ends each later session too.
    EXPECT_EQ(std::vector<bool>(host->reasserting.begin(), host->reasserting.begin() + 2),
              (std::vector<bool>{true, false}));
    // Applied, cleared, applied again. The third entry must exist by the time reasserting turns
    // false, so the settings have to be restored before the tunnel reports recovery.
    ASSERT_GE(host->settings.size(), 3u);
    EXPECT_TRUE(host->settings[0]);
    EXPECT_EQ(host->settings[1], std::nullopt);
    EXPECT_EQ(host->settings[2], host->settings[0]);
    EXPECT_TRUE(host->cancels.empty());
  }
  {
    std::lock_guard<std::mutex> lock(out.mu);
    ASSERT_TRUE(out.start.has_value());
    EXPECT_EQ(*out.start, std::nullopt);
    // Index of the first occurrence, since later sessions can log the same messages again. An
    // absent message gives log.size(), which fails when it stands on the left of EXPECT_LT.
    auto at = [&](const std::string& m) { return std::find(out.log.begin(), out.log.end(), m) - out.log.begin(); };
    EXPECT_LT(at("protocol_session_ended"), at("tunnel_login_again code=1006"));
    EXPECT_LT(at("tunnel_login_again code=1006"), at("network_settings_cleared"));
    // One for the first login and one for the login after the close.
    EXPECT_EQ(std::count(out.log.begin(), out.log.end(), "provider_ready"), 2);
  }

  provider->stop_tunnel(0, [&out] {
    std::lock_guard<std::mutex> lock(out.mu);
    out.stopped = true;
    out.cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(out.mu);
    ASSERT_TRUE(out.cv.wait_for(lock, 20s, [&] { return out.stopped; }));
  }
  provider.reset();
  platform::set_log_sink(previous_sink);
  auto stats = server.stop();
  // A lower bound, because the server goes on closing sessions and further logins may happen
  // before the stop.
  EXPECT_GE(std::stoi(stats["logins_accepted"]), 2);
}

}  // namespace
}  // namespace tvx::tunnel_test
