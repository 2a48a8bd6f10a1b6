// The provider the host system drives: the keychain option, start and stop
// before and after a session exists, and the host's side of the operations.
#include <gtest/gtest.h>

#include "provider/packet_tunnel_provider.h"
#include "support/fakes.h"
#include "support/login.h"
#include "tunnel_error.h"

namespace tvx::tunnel_test {
namespace {

using namespace std::chrono_literals;
using tunnel::PacketTunnelProvider;
using tunnel::TunnelErrorCode;

// Drives the provider as the host system would and records what comes back. The fake host stores
// settings requests, cancels, packets and the handlers it is given, and the rig joins it to a fake
// connector, fake planes and a manual queue. A start passes from the provider through that queue
// to a connection, then to a settings request, and is answered once the test calls the stored
// handler. Nothing queued runs until a test runs or advances the queue.
class FakeHost : public platform::TunnelProviderHost, public platform::PacketFlow {
 public:
  // Both lists grow together, so handlers[i] answers settings[i]; an empty settings value is a
  // request to remove them. The request stays open until the test calls its handler.
  void set_tunnel_network_settings(std::optional<platform::TunnelNetworkSettings> s, SettingsHandler h) override {
    settings.push_back(std::move(s));
    handlers.push_back(std::move(h));
  }
  // The host is its own packet flow, so reads and writes are recorded beside the settings.
  platform::PacketFlow& packet_flow() override { return *this; }
  void cancel_tunnel_with_error(std::optional<Error> e) override { cancels.push_back(std::move(e)); }
  void set_reasserting(bool r) override { reasserting.push_back(r); }
  std::optional<platform::ProviderProtocol> protocol_configuration() const override { return protocol; }

  void read_packets(ReadHandler h) override { reads.push_back(std::move(h)); }
  bool write_packets(const std::vector<Bytes>& p, const std::vector<int>&) override {
    written.push_back(p);
    return true;
  }

  // A usable configuration is present by default; tests that need a failure reset the protocol or
  // the configuration inside it.
  std::optional<platform::ProviderProtocol> protocol =
      platform::ProviderProtocol{"com.tolvex.corvane.tunnel", "gw.example", provider_configuration()};
  std::vector<std::optional<platform::TunnelNetworkSettings>> settings;
  std::vector<SettingsHandler> handlers;
  std::vector<std::optional<Error>> cancels;
  std::vector<bool> reasserting;
  std::vector<ReadHandler> reads;
  std::vector<std::vector<Bytes>> written;
};

struct ProviderRig {
  std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::create();
  // Stays 0 as long as no session has asked for a queue, which is how tests show that none was
  // created.
  int queues_made = 0;
  FakeConnector net;
  FakePlanes planes;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<PacketTunnelProvider> provider;
  std::vector<std::optional<Error>> starts;
  int stops = 0;

  ProviderRig() {
    PacketTunnelProvider::Dependencies d;
    // Every call returns the same manual queue, so the test controls when session work runs. The
    // lambda captures this, so the rig must not move while the provider can call it.
    d.make_queue = [this] {
      ++queues_made;
      return queue;
    };
    d.connector = net.connector();
    d.config_sources = tunnel::ConfigSources::system();
    // Replaces just this source and answers the same 16 bytes for whatever name is asked.
    d.config_sources.bundled_secret = [](const std::string&) {
      return std::optional<Bytes>(Bytes(16, 0x5a));
    };
    d.planes = planes.factory();
    provider = PacketTunnelProvider::create(host, std::move(d));
  }
  void start(std::optional<json::Value> options) {
    provider->start_tunnel(std::move(options), [this](std::optional<Error> e) { starts.push_back(std::move(e)); });
  }
  void stop() {
    provider->stop_tunnel(0, [this] { ++stops; });
  }
};

TEST(Provider, LogsItsCreation) {
  // The capture has to exist before the rig, because the entry is written while the provider is
  // being created.
  LogCapture log;
  ProviderRig rig;
  EXPECT_EQ(log.messages(), std::vector<std::string>{"provider_initialized"});
  EXPECT_EQ(log.entries[0].level, platform::LogLevel::notice);
}

// With the option present, a start goes on only for the boolean false. True, the number 0, the
// text "false" and null are all refused at once with keychain_invalid.
TEST(Provider, KeychainCheckOptionOnlyPassesAsBooleanFalse) {
  struct Case {
    const char* name;
    json::Value value;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"true", true, true}, {"the number 0", 0, true},       {"a text", "false", true},
      {"null", nullptr, true}, {"false", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderRig rig;
    json::Value options = login_options();
    options["verifyProtocolKeychainOnly"] = c.value;
    rig.start(options);
    if (c.refused) {
      ASSERT_EQ(rig.starts.size(), 1u) << "answered on the calling thread";
      EXPECT_EQ(rig.starts[0], tunnel::make_tunnel_error(TunnelErrorCode::keychain_invalid));
      EXPECT_EQ(rig.queues_made, 0) << "no session";
    } else {
      EXPECT_TRUE(rig.starts.empty());
      // The accepted start gets as far as a connection, but stays unanswered because no plane has
      // logged in and no settings are installed.
      rig.queue->run_ready();
      EXPECT_EQ(rig.net.made.size(), 1u);
      EXPECT_TRUE(rig.starts.empty());
    }
  }
}

TEST(Provider, AllowProtocolKeychainChangesNothing) {
  for (json::Value allow : {json::Value(), json::Value(false), json::Value(true)}) {
    SCOPED_TRACE(allow.dump());
    ProviderRig rig;
    json::Value options = login_options();
    // Null stands for "option absent" in this loop: the key is erased, not sent as null.
    if (allow.is_null()) options.erase("allowProtocolKeychain");
    else options["allowProtocolKeychain"] = allow;
    rig.start(options);
    rig.queue->run_ready();
    ASSERT_EQ(rig.net.made.size(), 1u);
    EXPECT_EQ(rig.net.made[0]->host, "gw.example");
    EXPECT_EQ(rig.net.made[0]->port, 4443);
  }
}

// The log names the field that was refused, never a value of the login.
TEST(Provider, StartWithoutUsableConfigurationFails) {
  struct Case {
    const char* name;
    std::optional<json::Value> options;
    std::function<void(FakeHost&)> host;
    const char* field;
  };
  json::Value other_account = login_options();
  other_account["loginUid"] = "4243";
  json::Value no_dev_info = login_options();
  no_dev_info.erase("loginDevInfo");
  const std::vector<Case> cases = {
      {"no options: no login", std::nullopt, {}, "startOptions"},
      {"not a tunnel-provider protocol", login_options(), [](FakeHost& h) { h.protocol.reset(); },
       "providerConfiguration"},
      {"no provider configuration", login_options(),
       [](FakeHost& h) { h.protocol->provider_configuration.reset(); }, "providerConfiguration"},
      {"a port of 0", login_options(), [](FakeHost& h) { (*h.protocol->provider_configuration)["serverPort"] = "0"; },
       "serverPort"},
      {"the login of another account", other_account, {}, "loginUid"},
      {"no device record", no_dev_info, {}, "loginDevInfo"},
  };
  const std::string token = login_options().at("loginToken").get<std::string>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderRig rig;
    if (c.host) c.host(*rig.host);
    LogCapture log;
    rig.start(c.options);
    EXPECT_TRUE(rig.starts.empty()) << "answered on the session's queue";
    rig.queue->run_ready();
    ASSERT_EQ(rig.starts.size(), 1u);
    EXPECT_EQ(rig.starts[0], tunnel::make_tunnel_error(TunnelErrorCode::unavailable));
    EXPECT_TRUE(rig.net.made.empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("runtime_config_refused field=") + c.field});
    for (const auto& e : log.entries) {
      EXPECT_EQ(e.message.find(token), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("4243"), std::string::npos) << e.message;
      EXPECT_EQ(e.level, platform::LogLevel::error);
    }
  }
}

// The configuration is fetched when the queued start runs, not when it is requested. With the
// provider gone by then, the start is still answered, with unavailable.
TEST(Provider, ReleasedBeforeItsStartRunsGivesNoConfiguration) {
  ProviderRig rig;
  rig.start(login_options());
  rig.provider.reset();  // the queued start still holds the session
  rig.queue->run_ready();
  ASSERT_EQ(rig.starts.size(), 1u);
  EXPECT_EQ(rig.starts[0], tunnel::make_tunnel_error(TunnelErrorCode::unavailable));
  EXPECT_TRUE(rig.net.made.empty());
}

TEST(Provider, StopAndWakeBeforeAnyStart) {
  ProviderRig rig;
  rig.provider->wake();
  rig.stop();
  EXPECT_EQ(rig.stops, 1) << "at once, on the calling thread";
  EXPECT_EQ(rig.queues_made, 0);
  EXPECT_EQ(rig.queue->pending(), 0u);
}

// One rig goes through a whole life, so later steps build on earlier counts: settings[0] is the
// installation and settings[1] the removal.
TEST(Provider, DrivesTheSessionThroughTheHost) {
  LogCapture log;
  ProviderRig rig;
  rig.start(login_options());
  rig.queue->run_ready();
  auto conn = rig.net.last();
  ASSERT_TRUE(conn);
  conn->set_state(ConnectionState::ready);
  rig.planes.last()->status = TVX_PLANE_READY;
  // Time has to pass for the session to see that the plane is ready and ask for the settings.
  rig.queue->advance(50ms);
  ASSERT_EQ(rig.host->settings.size(), 1u);
  ASSERT_TRUE(rig.host->settings[0]);
  EXPECT_EQ(rig.host->settings[0]->tunnel_remote_address, "gw.example");
  EXPECT_EQ(rig.host->settings[0]->mtu, 1400);
  // An empty error reports that the settings are installed; this is what lets the start succeed.
  rig.host->handlers[0](std::nullopt);
  rig.queue->run_ready();
  ASSERT_EQ(rig.starts.size(), 1u);
  EXPECT_EQ(rig.starts[0], std::nullopt);
  // A second start while running is refused by the same session.
  rig.start(login_options());
  rig.queue->run_ready();
  ASSERT_EQ(rig.starts.size(), 2u);
  EXPECT_EQ(rig.starts[1], tunnel::make_tunnel_error(TunnelErrorCode::busy));

  // Packets both ways through the host's packet flow.
  ASSERT_EQ(rig.host->reads.size(), 1u);
  rig.host->reads[0]({{0x45, 1}}, {2});
  rig.queue->run_ready();
  EXPECT_EQ(rig.planes.last()->tun_sent, (std::vector<Bytes>{{0x45, 1}}));
  rig.planes.last()->incoming = {{0x45, 2}};
  rig.queue->advance(50ms);
  EXPECT_EQ(rig.host->written, (std::vector<std::vector<Bytes>>{{{0x45, 2}}}));

  // Wake reaches the plane; a lost path re-logs in with reasserting on.
  rig.provider->wake();
  rig.queue->run_ready();
  EXPECT_EQ(rig.planes.last()->check_peers, 1);
  conn->set_state(ConnectionState::waiting);
  // Reasserting is already on when the state change returns, without a run of the queue.
  EXPECT_EQ(rig.host->reasserting, std::vector<bool>{true});

  // Stop: the removal of the settings answers it.
  rig.stop();
  EXPECT_EQ(rig.stops, 0);
  rig.queue->run_ready();
  // Still two requests in all: the lost path has already asked for the removal, and the stop waits
  // for that same one.
  ASSERT_EQ(rig.host->settings.size(), 2u);
  EXPECT_EQ(rig.host->settings[1], std::nullopt);
  rig.host->handlers[1](std::nullopt);
  rig.queue->run_ready();
  EXPECT_EQ(rig.stops, 1);
  // A stop that was asked for is not also reported as a cancel.
  EXPECT_TRUE(rig.host->cancels.empty());

  // A start after the stop proceeds on the same session and queue.
  rig.start(login_options());
  rig.queue->advance(1s);
  // One connection from the first start and one from this one; had the re-login cut off by the
  // stop gone on, there would be three.
  EXPECT_EQ(rig.net.made.size(), 2u);
  EXPECT_EQ(rig.queues_made, 1);
}

// The start has already been answered when the plane is rejected, so the error has to reach the
// system through the host's cancel call.
TEST(Provider, CancelsThroughTheHost) {
  ProviderRig rig;
  rig.start(login_options());
  rig.queue->run_ready();
  rig.net.last()->set_state(ConnectionState::ready);
  rig.planes.last()->status = TVX_PLANE_READY;
  rig.queue->advance(50ms);
  rig.host->handlers[0](std::nullopt);
  rig.queue->run_ready();
  rig.planes.last()->status = TVX_PLANE_REJECTED;
  rig.queue->advance(50ms);
  ASSERT_EQ(rig.host->cancels.size(), 1u);
  EXPECT_EQ(rig.host->cancels[0], tunnel::make_tunnel_error(TunnelErrorCode::login_rejected));
}

}  // namespace
}  // namespace tvx::tunnel_test
