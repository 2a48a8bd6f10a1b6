// The controller and activator over the real system VPN preferences and
// extension installer, with the user's directories moved into a temp dir.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "platform/bundle.h"
#include "platform/queue.h"
#include "platform/vpn_system.h"
#include "support/system_fakes.h"
#include "support/temp_dir.h"
#include "system/system_extension_activator.h"
#include "system/system_tunnel_controller.h"

namespace tvx::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTunnelId = "com.tolvex.test.tunnel";

// Events from the main queue's thread, waited for on the test's.
class Inbox {
 public:
  void put(TunnelEvent e) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The n-th event (0-based); nullopt when it does not come within a generous bound.
  std::optional<TunnelEvent> wait(std::size_t n) {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, 30s, [&] { return events_.size() > n; })) return std::nullopt;
    return events_[n];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TunnelEvent> events_;
};

// Whether `v` holds `wanted` anywhere inside, whatever the store's layout.
bool contains(const json::Value& v, const json::Value& wanted) {
  if (v == wanted) return true;
  if (v.is_object() || v.is_array())
    for (const auto& child : v)
      if (contains(child, wanted)) return true;
  return false;
}

// Stands in for an activator that has already installed the tunnel.
class ReadyActivator : public ExtensionActivating {
 public:
  bool ready() const override { return true; }
  void activate(const std::string&, std::function<void(const std::optional<std::string>&)>) override {
    ADD_FAILURE() << "a ready activator is not asked";
  }
  void set_on_approval(std::function<void()>) override {}
};

class SystemVpnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"}) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      std::string dir = tmp.path() + "/" + v;
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      setenv(v, dir.c_str(), 1);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  tvx::testing::TempDir tmp;
  fakes::LogCapture log;
  std::shared_ptr<platform::Queue> main = platform::make_serial_queue("tolvex.test.main");
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SystemVpnTest, ARefusedLaunchLeavesTheProfileStoredAsReceived) {
  auto controller = SystemTunnelController::create(platform::make_system_vpn_preferences(main),
                                                   std::make_shared<ReadyActivator>(), main, kTunnelId);
  Inbox completions;
  json::Value config{{"secretsIncluded", false}, {"secretAccounts", json::Value::array()},
                     {"serverHost", "edge-7.tolvex.example"}, {"uid", "42"}, {"mtu", "1400"}};
  std::vector<std::uint64_t> uids;
  main->async([&] {
    controller->start(
        config,
        [&](std::uint64_t uid, std::function<void(std::optional<json::Value>)> done) {
          uids.push_back(uid);
          done(json::Value{{"loginUid", "42"}, {"loginToken", "tok-secret"}, {"loginDevInfo", "CgR0ZXN0"}});
        },
        [&](const TunnelEvent& e) { completions.put(e); });
  });
  auto done = completions.wait(0);
  ASSERT_TRUE(done);
  // No tunnel is installed for the profile's provider, so the system refuses the start.
  EXPECT_EQ(done->kind, TunnelEvent::Kind::failure);
  EXPECT_EQ(done->message, SystemTunnelController::kStartFallbackText);
  EXPECT_THAT(uids, ::testing::ElementsAre(42u));

  auto text = fs::read_file(platform::VpnLayout::for_current_user().profiles_path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("tok-secret"), std::string::npos) << "the login never reaches the stored profile";
  auto stored = json::parse_strict(*text);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(contains(*stored, config)) << *text;

  // A second controller over fresh preferences finds the profile as ours.
  auto again = SystemTunnelController::create(platform::make_system_vpn_preferences(main),
                                              std::make_shared<ReadyActivator>(), main, kTunnelId);
  Inbox events;
  again->set_handler([&](const TunnelEvent& e) { events.put(e); });
  main->async([&] { again->refresh(); });
  auto status = events.wait(0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, TunnelEvent::Kind::status);
  EXPECT_EQ(status->code, 1);
  main->async([&] { again->stop([&](const std::string& m) { ADD_FAILURE() << m; }); });
  ASSERT_TRUE(events.wait(1));
}

TEST_F(SystemVpnTest, SharedInstancesReadTheBundleOnceAndMissingShippedTunnelIsAWrongLocation) {
  // The tunnel's identifier comes from this test's own Info.json.
  auto controller = SystemTunnelController::shared(main);
  EXPECT_EQ(controller, SystemTunnelController::shared(main));
  EXPECT_EQ(SystemExtensionActivator::shared(main), SystemExtensionActivator::shared(main));
  EXPECT_EQ(controller->extension_bundle_identifier(), std::optional<std::string>(kTunnelId));

  // The test binary ships no tunnel beside it: the installer fails as for an app
  // run from outside its installed location.
  Inbox completions;
  json::Value config{{"secretsIncluded", false}, {"serverHost", "edge.example"}, {"uid", "7"}};
  main->async([&] {
    controller->start(config, {}, [&](const TunnelEvent& e) { completions.put(e); });
  });
  auto done = completions.wait(0);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->message, SystemExtensionActivator::kWrongLocationText);
  EXPECT_FALSE(SystemExtensionActivator::shared(main)->ready());
}

}  // namespace
}  // namespace tvx::app
