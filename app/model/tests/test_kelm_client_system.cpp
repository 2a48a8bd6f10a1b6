// The app's own client: the system's directories, bundle and languages, and
// core calls on a real serial queue answering on another real queue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/app_context.h"
#include "client/kelm_client.h"
#include "platform/bundle.h"
#include "support/fake_core.h"
#include "support/temp_dir.h"

namespace tvx::app {
namespace {

using testing::TempDir;

// Sets an environment variable for the length of a scope, or removes it when value is null, and
// puts the earlier state back on destruction. It keeps the name pointer without copying the text,
// so the name must outlive the object; the tests pass literals.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable did not exist, which differs from existing with an empty value: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

TEST(KelmClientSystem, ConfigurationFromTheSystem) {
  // Declared before the Env objects, so destruction in reverse order restores the variables before
  // these directories go.
  TempDir data, tmp;
  Env xdg("XDG_DATA_HOME", data.path().c_str());
  Env tmpdir("TMPDIR", tmp.path().c_str());
  // The first entry of the list decides: en_GB comes out as "en-GB" and zh_CN is passed over.
  // LC_ALL is removed below so that a value inherited from the shell cannot take part.
  Env language("LANGUAGE", "en_GB:zh_CN");
  Env lc_all("LC_ALL", nullptr);

  struct Case {
    json::Value info;
    const char* version;
  };
  // A version counts only when it is a string: "2.0.1" is taken over, while the number 201 and a
  // missing key both give "1.0.0".
  for (const Case& c : {Case{{{"CFBundleShortVersionString", "2.0.1"}}, "2.0.1"},
                        Case{{{"CFBundleShortVersionString", 201}}, "1.0.0"}, Case{json::Value::object(), "1.0.0"}}) {
    auto client = KelmClient::create_default(platform::make_serial_queue("test.main"), platform::Bundle("", c.info));
    const json::Value& cfg = client->configuration();
    EXPECT_EQ(cfg["data_dir"], data.path() + "/TolvexMacKelm");
    EXPECT_EQ(cfg["app_version"], c.version) << c.info.dump();
    EXPECT_EQ(cfg["language"], "en-GB");
    EXPECT_FALSE(cfg["os_version"].get<std::string>().empty());
    EXPECT_TRUE(client->has_handle());
  }
  EXPECT_TRUE(std::filesystem::is_directory(data.file("TolvexMacKelm")));
}

// Completions arrive on the main queue, one at a time, in submission order,
// and the last reference to the client goes there too.
TEST(KelmClientSystem, RealQueuesKeepOrder) {
  TempDir data;
  auto main = platform::make_serial_queue("test.main");
  KelmClient::Options options;
  options.environment.application_support_dir = data.path();
  options.queue = platform::make_serial_queue("tolvex.kelm.client");
  auto client = KelmClient::create(main, std::move(options));
  ASSERT_TRUE(client->has_handle());

  constexpr int kRequests = 40;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlap = false, off_main = false;
  for (int i = 0; i < kRequests; ++i) {
    const char* op = i % 2 ? "snapshot" : "bootstrap";
    // The index is captured by value because the loop changes it; the shared counters are captured
    // by reference, so the test has to wait for the replies before it returns.
    client->invoke({{"op", op}}, [&, i, main](json::Value reply) {
      // fetch_add returns the count before the increment, so anything but 0 means another
      // completion is still running.
      if (running.fetch_add(1) != 0) overlap = true;
      if (!main->is_current()) off_main = true;
      EXPECT_EQ(reply["ok"], true);
      {
        std::lock_guard<std::mutex> g(m);
        order.push_back(i);
      }
      running.fetch_sub(1);
      cv.notify_all();
    });
  }
  // Dropped without waiting for the replies: all 40 requests must still be answered after the
  // caller lets go.
  client.reset();
  std::unique_lock<std::mutex> lock(m);
  // The time limit turns a lost reply into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == kRequests; }));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(off_main);
}

TEST(KelmClientSystem, HandleEndsOnTheMainQueue) {
  auto main = platform::make_serial_queue("test.main");
  testing::FakeCore core;
  std::mutex m;
  std::condition_variable cv;
  // Stays empty until the handle is destroyed, so the wait below can tell "not yet" from "on the
  // wrong queue".
  std::optional<bool> destroyed_on_main;
  core.on_destroy = [&] {
    std::lock_guard<std::mutex> g(m);
    destroyed_on_main = main->is_current();
    cv.notify_all();
  };
  KelmClient::Options options;
  options.core = &core;
  options.queue = platform::make_serial_queue("tolvex.kelm.client");
  auto client = KelmClient::create(main, std::move(options));
  // Gives the client's queue work just before the reset, so the release can overlap with a request
  // under way.
  client->invoke({{"op", "bootstrap"}}, [](json::Value) {});
  client.reset();
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return destroyed_on_main.has_value(); }));
  EXPECT_TRUE(*destroyed_on_main) << "never on the client's own queue, which cannot join itself";
}

TEST(KelmClientSystem, AppContextOfTheSystem) {
  TempDir data;
  Env xdg("XDG_DATA_HOME", data.path().c_str());
  auto main = platform::make_serial_queue("test.main");
  auto app = AppContext::create(main, {nullptr, nullptr});
  ASSERT_TRUE(app->model());
  // The cast proves that the context built the real client by itself, as no client was handed in.
  auto* client = dynamic_cast<KelmClient*>(app->client().get());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->has_handle());
  EXPECT_EQ(client->configuration()["data_dir"], data.path() + "/TolvexMacKelm");
  // Without tables in the bundle a key stays its own text.
  EXPECT_EQ(AppModel::title(AppModel::Section::lines), "线路");
  EXPECT_TRUE(app->model()->snapshot().empty()) << "nothing sent at creation";
}

}  // namespace
}  // namespace tvx::app
