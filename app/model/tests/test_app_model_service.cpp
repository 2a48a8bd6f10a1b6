// The whole road of a connect through the model, the real core and the
// service stand-in, up to the system tunnel's start (a fake here).
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "client/kelm_client.h"
#include "support/model_fixture.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace tvx::app {
namespace {

using testing::FakeActivator;
using testing::FakeTunnel;
using testing::TempDir;

class ModelOverService : public ::testing::Test {
 protected:
  void SetUp() override {
    TVX_REQUIRE_SERVICE();
    svc_ = std::make_unique<support::ServiceStandIn>(json::Value::object({{"access_servers", {"192.0.2.10:4433"}}}));
    ASSERT_TRUE(svc_->running());
    KelmClient::Options options;
    options.environment.application_support_dir = dir_.path();
    options.environment.os_version = "6.1.0";
    options.queue = work_;
    auto client = KelmClient::create(main_, std::move(options));
    ASSERT_TRUE(client->has_handle());
    app_ = AppContext::create(main_, client, {tunnel_, activator_});
  }
  // A callback on one queue may post to the other, so passes repeat until a single one finds both
  // queues idle.
  void drain() {
    while (work_->run_ready() + main_->run_ready() > 0) {
    }
  }

  TempDir dir_;
  std::unique_ptr<support::ServiceStandIn> svc_;
  std::shared_ptr<platform::ManualQueue> main_ = platform::ManualQueue::create();
  std::shared_ptr<platform::ManualQueue> work_ = platform::ManualQueue::create();
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeActivator> activator_ = std::make_shared<FakeActivator>();
  std::unique_ptr<AppContext> app_;
};

TEST_F(ModelOverService, AnonymousSignInThenConnectHandsTheProfileToTheSystem) {
  AppModel& m = *app_->model();
  m.bootstrap();
  drain();
  m.agree_privacy();
  drain();
  m.connect();
  drain();
  ASSERT_TRUE(m.show_notice()) << m.banner().value_or("");
  m.agree_notice();
  drain();
  ASSERT_TRUE(m.start_after_notice_dismissal());
  // Cleared by hand, in the window's place, before the connect that its dismissal makes.
  m.set_start_after_notice_dismissal(false);

  // The window's dismissal connects: no session yet, so the sign-in sheet.
  m.connect();
  drain();
  ASSERT_TRUE(m.show_login()) << m.banner().value_or("");
  m.sign_in_anonymously();
  drain();
  ASSERT_TRUE(m.session()) << m.login_error().value_or("");
  EXPECT_FALSE(m.show_login());
  // No further connect() follows the sign-in, so the model itself resumed the connect that the
  // login sheet interrupted. The check is fatal because starts[0] is read below.
  ASSERT_EQ(tunnel_->starts.size(), 1u) << "signing in connected at once: " << m.banner().value_or("");
  EXPECT_TRUE(m.requesting_connection());
  EXPECT_EQ(m.vpn_status(), "not_activated");

  const json::Value& provider = tunnel_->starts[0].provider;
  EXPECT_EQ(provider["serverHost"], "192.0.2.10");
  // The start itself carries no login; the tunnel asks for one through login_provider, tested
  // next.
  EXPECT_EQ(provider["secretsIncluded"], false);
  // The session keeps the uid as text, while login_provider takes a number, hence std::stoull
  // below.
  const std::string uid = (*m.session())["uid"];
  EXPECT_EQ(provider["uid"], uid);
  EXPECT_EQ(svc_->calls("account.GetAccessServer").size(), 1u);

  // The controller's login provider reaches the core's tunnel login.
  std::optional<json::Value> login;
  tunnel_->starts[0].login_provider(std::stoull(uid), [&](std::optional<json::Value> l) { login = std::move(l); });
  drain();
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["loginUid"], uid);
  EXPECT_EQ(login->size(), 3u);
  EXPECT_FALSE((*login)["loginToken"].get<std::string>().empty());

  std::optional<json::Value> other;
  bool answered = false;
  // The answered flag tells a refusal, which calls back with nullopt, from a callback that never
  // ran; the value alone looks the same in both cases.
  tunnel_->starts[0].login_provider(std::stoull(uid) + 1, [&](std::optional<json::Value> l) {
    answered = true;
    other = std::move(l);
  });
  drain();
  EXPECT_TRUE(answered);
  EXPECT_EQ(other, std::nullopt) << "no login for another account";

  // The system reports the tunnel up.
  tunnel_->starts[0].completion(TunnelEvent::status(3, 1'700'000'000'000, 1));
  drain();
  EXPECT_FALSE(m.requesting_connection());
  EXPECT_TRUE(m.is_connected());
  EXPECT_EQ(m.primary_action_title(), "停止加速");

  // Stopping: the system confirms within the watchdog's time.
  const std::size_t stops = tunnel_->stops.size();
  m.perform_primary_action();
  // Checked without a drain: the stop reaches the tunnel inside perform_primary_action(), and the
  // request flag stays up until the system reports.
  EXPECT_EQ(tunnel_->stops.size(), stops + 1);
  EXPECT_TRUE(m.requesting_disconnect());
  // This report comes through the tunnel's general handler, not through the completion of the
  // start.
  tunnel_->handler(TunnelEvent::status(1, std::nullopt, 2));
  drain();
  EXPECT_FALSE(m.requesting_disconnect());
  EXPECT_EQ(m.vpn_status(), "disconnected");
  EXPECT_EQ(m.banner(), std::nullopt);
}

}  // namespace
}  // namespace tvx::app
