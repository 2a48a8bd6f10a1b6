// The model over the real core (no service needed): consent, notice and
// session gates, tunnel reports and persistence as the core answers them.
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "client/kelm_client.h"
#include "support/model_fixture.h"
#include "support/temp_dir.h"

namespace tvx::app {
namespace {

using testing::FakeActivator;
using testing::FakeTunnel;
using testing::TempDir;

// Holds what must outlive one run of the app: the data directory, both queues and the fakes.
// Calling start twice on one fixture therefore behaves like quitting and launching again over the
// same files.
struct CoreFixture {
  TempDir dir;
  std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::create();
  std::shared_ptr<platform::ManualQueue> work = platform::ManualQueue::create();
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeActivator> activator = std::make_shared<FakeActivator>();

  std::unique_ptr<AppContext> start() {
    KelmClient::Options options;
    // The temporary directory stands in for the user's data directory, so consent written by one
    // context can be read by the next.
    options.environment.application_support_dir = dir.path();
    options.environment.os_version = "6.1.0";
    options.queue = work;
    auto client = KelmClient::create(main, std::move(options));
    EXPECT_TRUE(client->has_handle());
    return AppContext::create(main, client, {tunnel, activator});
  }
  void drain() {
    // Work done on one queue can post to the other, so a single pass is not enough. The sum runs
    // both queues in each round, where a short-circuiting test could skip one, and the loop ends
    // after a round in which neither had anything to run.
    while (work->run_ready() + main->run_ready() > 0) {
    }
  }
};

// Passes the gates in the order in which the core raises them: privacy consent, notice, session.
// The road ends at the login sheet, with no tunnel start on the way.
TEST(AppModelOverCore, GatesOfTheConnectRoad) {
  CoreFixture f;
  auto app = f.start();
  AppModel& m = *app->model();
  m.bootstrap();
  f.drain();
  ASSERT_FALSE(m.snapshot().empty());
  EXPECT_FALSE(m.privacy_agreed());
  EXPECT_EQ(f.tunnel->handlers_set, 1);
  EXPECT_EQ(f.tunnel->stops.size(), 1u) << "no consent: any running tunnel is stopped";

  m.refresh_lines();
  f.drain();
  EXPECT_EQ(m.banner(), "请先阅读并同意服务条款和隐私政策。");
  EXPECT_FALSE(m.loading_lines());

  m.agree_privacy();
  f.drain();
  EXPECT_TRUE(m.privacy_agreed());
  EXPECT_EQ(m.banner(), std::nullopt);

  m.connect();
  // Looked at before the queues run, so this is the model's own judgement and not yet the core's
  // answer.
  EXPECT_FALSE(m.requesting_connection()) << "neither notice nor session yet";
  f.drain();
  EXPECT_TRUE(m.show_notice());
  EXPECT_EQ(m.banner(), std::nullopt);

  m.agree_notice();
  f.drain();
  EXPECT_TRUE(m.notice_agreed());
  EXPECT_FALSE(m.show_notice());
  EXPECT_TRUE(m.start_after_notice_dismissal());

  m.connect();
  f.drain();
  EXPECT_TRUE(m.show_login());
  EXPECT_TRUE(m.start_after_sign_in());
  EXPECT_TRUE(f.tunnel->starts.empty());

  m.set_show_login(false);
  m.select_line("no-such-line");
  f.drain();
  EXPECT_EQ(m.banner(), "没有这条线路");
}

// Reports carry a sequence number and the core ignores one older than the last it applied. After
// number 2, number 1 is dropped, while 3 and 4 take effect.
TEST(AppModelOverCore, TunnelReportsFollowTheirSequence) {
  CoreFixture f;
  auto app = f.start();
  AppModel& m = *app->model();
  m.bootstrap();
  f.drain();

  f.tunnel->handler(TunnelEvent::status(3, 1'700'000'000'000, 2));
  f.drain();
  EXPECT_EQ(m.vpn_status(), "connected");
  EXPECT_TRUE(m.is_connected());
  EXPECT_EQ(m.connected_since_ms(), 1'700'000'000'000);
  EXPECT_EQ(m.primary_action_title(), "停止加速");

  f.tunnel->handler(TunnelEvent::status(1, std::nullopt, 1));
  f.drain();
  EXPECT_EQ(m.vpn_status(), "connected") << "an older report changes nothing";

  f.tunnel->handler(TunnelEvent::failure("隧道启动失败", 3));
  f.drain();
  EXPECT_EQ(m.vpn_status(), "failed");
  EXPECT_EQ(m.primary_action(), "recover");
  EXPECT_EQ(m.vpn()["blocker"], json::Value({{"code", "TUNNEL_FAILED"}, {"message", "隧道启动失败"}}));
  EXPECT_EQ(m.banner(), std::nullopt) << "reports show nothing themselves";

  // A code outside the known ones is accepted as a report and read as invalid.
  f.tunnel->handler(TunnelEvent::status(9, std::nullopt, 4));
  f.drain();
  EXPECT_EQ(m.vpn_status(), "invalid");
}

TEST(AppModelOverCore, ConsentOutlivesTheProcessAndWithdrawalSticks) {
  CoreFixture f;
  {
    auto app = f.start();
    app->model()->bootstrap();
    f.drain();
    app->model()->agree_privacy();
    f.drain();
    ASSERT_TRUE(app->model()->privacy_agreed());
  }
  // Runs whatever the first context left on the queues when it was destroyed, before a second one
  // starts on the same directory.
  f.drain();
  auto app = f.start();
  AppModel& m = *app->model();
  m.bootstrap();
  f.drain();
  EXPECT_TRUE(m.privacy_agreed()) << "read back from the data directory";

  m.withdraw_privacy_consent();
  // False before the core has run, through the model's own withdrawal. After the drain the
  // snapshot says the same, so the core has taken it over.
  EXPECT_FALSE(m.privacy_agreed());
  f.drain();
  EXPECT_FALSE(m.privacy_agreed());
  EXPECT_EQ(m.snapshot()["privacy_agreed"], false);
}

}  // namespace
}  // namespace tvx::app
