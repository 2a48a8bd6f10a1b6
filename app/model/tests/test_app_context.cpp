/*
 * Checks that building an app context has no side effects until the model is bootstrapped, and how
 * the display name is chosen from a bundle and then kept.
 */
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "common/fs.h"
#include "platform/bundle.h"
#include "support/model_fixture.h"

namespace tvx::app {
namespace {

TEST(AppContext, CreatingSendsNothing) {
  auto main = platform::ManualQueue::create();
  auto client = std::make_shared<testing::FakeClient>();
  auto app = AppContext::create(main, client, {std::make_shared<testing::FakeTunnel>(), nullptr});
  ASSERT_TRUE(app->model());
  EXPECT_EQ(app->client(), client);
  EXPECT_TRUE(client->sent.empty());
  // An empty queue shows that creation has not merely put work off; the bootstrap request below
  // then goes out without the queue being run.
  EXPECT_EQ(main->pending(), 0u);
  app->model()->bootstrap();
  EXPECT_EQ(client->ops(), std::vector<std::string>{"bootstrap"});
}

TEST(AppContext, DisplayName) {
  struct Case {
    json::Value info;
    const char* want;
  };
  // Only a text under CFBundleDisplayName counts. A number, a null or a missing key gives the
  // fixed name, and CFBundleName is not consulted.
  const std::vector<Case> cases = {
      {{{"CFBundleDisplayName", "Tolvex 加速器"}}, "Tolvex 加速器"},
      {{{"CFBundleDisplayName", 5}}, "Tolvex"},
      {{{"CFBundleDisplayName", nullptr}}, "Tolvex"},
      {{{"CFBundleName", "Other"}}, "Tolvex"},
      {json::Value::object(), "Tolvex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name_of(platform::Bundle("bundle", c.info)), c.want) << c.info.dump();
  }
}

// The main bundle is this test's own (its Info.json beside the executable,
// made by the build); its value is read once: a changed file is not seen.
TEST(AppContext, DisplayNameOfTheMainBundleIsReadOnce) {
  const std::string info = fs::join(platform::Bundle::main().dir(), "Info.json");
  // Kept so the real file can be put back at the end.
  auto original = fs::read_file(info);
  ASSERT_TRUE(original.ok());
  // Must come before the rewrite, so that the first read sees the original file.
  EXPECT_EQ(app_display_name(), "Tolvex 测试");
  ASSERT_TRUE(fs::write_atomic(info, R"({"CFBundleDisplayName": "Later"})"));
  EXPECT_EQ(app_display_name(), "Tolvex 测试");
  EXPECT_EQ(platform::Bundle::main().info_string("CFBundleDisplayName"), "Tolvex 测试");
  // The checks since the rewrite are EXPECTs, which do not leave the test, so a mismatch there
  // still reaches this restore and the next run finds the original name.
  ASSERT_TRUE(fs::write_atomic(info, *original));
}

}  // namespace
}  // namespace tvx::app
