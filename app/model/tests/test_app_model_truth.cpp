// What the model does with the user's commands while it cannot know yet what
// the system tunnel is doing (an app started beside a tunnel an earlier app
// left running), and when commands overtake each other's replies.
#include <gtest/gtest.h>

#include "model/app_model.h"
#include "support/model_fixture.h"

namespace tvx::app {
namespace {

using testing::ModelFixture;
using testing::ok;
using testing::prepared;
using testing::signed_in;
using testing::with_vpn;
using Ops = std::vector<std::string>;

// The core's document after it applied a system status code.
json::Value after_status(long code) {
  switch (code) {
    case 2: return with_vpn(signed_in(), "connecting", "wait");
    case 3: return with_vpn(signed_in(), "connected", "disconnect", true);
    case 4: return with_vpn(signed_in(), "reasserting", "wait");
    default: return signed_in();
  }
}

enum class Command { connect, disconnect };

void run(AppModel& m, Command c) {
  if (c == Command::connect) m.connect();
  else m.disconnect();
}

TEST(AppModelFirstStatus, CommandsWaitForTheTunnelsFirstStatusAndTheLastOneWins) {
  struct Case {
    const char* name;
    std::vector<Command> before_reply;  // sent while the bootstrap is in flight
    std::vector<Command> after_reply;   // sent while its status query is out
    long status;                        // what the tunnel turns out to be
    Ops ops_after;                      // core commands sent once the status is known
    std::size_t stops;
  };
  const Case cases[] = {
      {"disconnect, tunnel connected: stopped", {}, {Command::disconnect}, 3, {}, 1},
      {"disconnect before any reply, tunnel connected", {Command::disconnect}, {}, 3, {}, 1},
      {"disconnect, tunnel logging in again: stopped", {}, {Command::disconnect}, 4, {}, 1},
      {"disconnect, no tunnel: the core's state is reset", {}, {Command::disconnect}, 1, {"disconnect"}, 0},
      {"connect, tunnel connected: the core prepares, the controller follows", {}, {Command::connect}, 3,
       {"connect"}, 0},
      {"connect then disconnect", {Command::connect}, {Command::disconnect}, 3, {}, 1},
      {"disconnect then connect", {}, {Command::disconnect, Command::connect}, 1, {"connect"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    f.tunnel->answers = true;
    AppModel& m = *f.model;
    m.bootstrap();
    for (Command cmd : c.before_reply) run(m, cmd);
    f.client->answer(ok(signed_in()));
    ASSERT_EQ(f.tunnel->refreshes, 1);
    for (Command cmd : c.after_reply) run(m, cmd);
    EXPECT_EQ(f.client->ops(), Ops{"bootstrap"}) << "nothing before the tunnel has answered";
    EXPECT_TRUE(f.tunnel->stops.empty());
    EXPECT_TRUE(m.awaiting_first_status());

    f.client->sent.clear();
    f.tunnel->handler(TunnelEvent::status(c.status, std::nullopt, 1));
    f.client->answer(ok(after_status(c.status)));
    Ops ops = f.client->ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), "apply_system_status");
    ops.erase(ops.begin());
    EXPECT_EQ(ops, c.ops_after);
    EXPECT_EQ(f.tunnel->stops.size(), c.stops);
    EXPECT_FALSE(m.awaiting_first_status());
  }
}

TEST(AppModelFirstStatus, ACommandDoesNotWaitLongerThanTheLimitNorForABootstrapThatFailed) {
  // The tunnel never answers: the command runs after the limit.
  ModelFixture f;
  f.tunnel->answers = true;
  f.model->bootstrap();
  f.client->answer(ok(signed_in()));
  f.model->disconnect();
  f.main->advance(AppModel::kFirstStatusWait - std::chrono::milliseconds(1));
  EXPECT_EQ(f.client->ops(), Ops{"bootstrap"});
  f.main->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.client->ops(), (Ops{"bootstrap", "disconnect"}));

  // Without a state document nothing asks the tunnel, so nothing waits.
  ModelFixture g;
  g.tunnel->answers = true;
  g.model->bootstrap();
  g.client->answer(testing::failed("IO", "无法读取", nullptr));
  EXPECT_FALSE(g.model->awaiting_first_status());
  g.model->disconnect();
  EXPECT_EQ(g.client->ops(), (Ops{"bootstrap", "disconnect"}));

  // A controller that does not promise an answer is not waited for.
  ModelFixture h;
  h.model->bootstrap();
  h.client->answer(ok(signed_in()));
  EXPECT_FALSE(h.model->awaiting_first_status());
}

TEST(AppModelOvertaking, AStopAfterAConnectWasSentKeepsItsReplyFromStartingTheTunnel) {
  struct Case {
    const char* name;
    const char* status;  // the core's status when the commands are given
    bool connected;
    // Between sending the connect and its reply.
    std::function<void(AppModel&)> meanwhile;
    std::size_t starts;
    Ops ops;  // after the bootstrap
  };
  const Case cases[] = {
      {"nothing", "disconnected", false, [](AppModel&) {}, 1, {"connect"}},
      // What the late reply prepared is dismissed.
      {"disconnect of a connected tunnel", "connected", true, [](AppModel& m) { m.disconnect(); }, 0,
       {"connect", "disconnect"}},
      {"disconnect while not connected (a reset)", "disconnected", false, [](AppModel& m) { m.disconnect(); }, 0,
       {"connect", "disconnect", "disconnect"}},
      {"a stop of the system tunnel", "disconnected", false, [](AppModel& m) { m.stop_system_tunnel(); }, 0,
       {"connect", "disconnect"}},
      // The newer connect's reply starts it; the older one's is dropped.
      {"disconnect, then connect again", "disconnected", false,
       [](AppModel& m) {
         m.disconnect();
         m.connect();
       },
       1, {"connect", "disconnect", "connect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    AppModel& m = *f.model;
    f.boot(with_vpn(signed_in(), c.status, c.connected ? "disconnect" : "connect", c.connected));
    m.connect();
    c.meanwhile(m);
    // Every reply says the tunnel may be started.
    while (!f.client->pending.empty()) f.client->answer(ok(prepared()));
    EXPECT_EQ(f.tunnel->starts.size(), c.starts);
    Ops ops = f.client->ops();
    ops.erase(ops.begin());
    EXPECT_EQ(ops, c.ops);
    if (c.starts == 0) {
      EXPECT_FALSE(m.requesting_connection()) << "nothing left waiting for a start";
    }
  }
}

TEST(AppModelStop, ATunnelOnItsWayUpIsStoppedNotOnlyForgotten) {
  struct Case {
    const char* status;
    const char* action;
    Ops ops;
    std::size_t stops;
  };
  const Case cases[] = {
      {"connecting", "wait", {}, 1},
      {"reasserting", "wait", {}, 1},
      {"not_activated", "dismiss", {"disconnect"}, 0},
      {"failed", "recover", {"disconnect"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ModelFixture f;
    f.boot(with_vpn(signed_in(), c.status, c.action));
    f.client->sent.clear();
    f.model->disconnect();
    EXPECT_EQ(f.client->ops(), c.ops);
    EXPECT_EQ(f.tunnel->stops.size(), c.stops);
  }

  // The system start under way (its completion not back yet) is stopped too.
  ModelFixture f;
  f.boot(signed_in());
  f.model->connect();
  f.client->answer(ok(prepared()));
  ASSERT_EQ(f.tunnel->starts.size(), 1u);
  f.client->sent.clear();
  f.model->disconnect();
  EXPECT_EQ(f.tunnel->stops.size(), 1u);
  EXPECT_EQ(f.client->ops(), Ops{});
  // The stop cancels that start: asked for, so not shown as a failure.
  f.tunnel->starts[0].completion(TunnelEvent::failure("已取消启动加速。", 2));
  EXPECT_EQ(f.client->ops(), Ops{});
  EXPECT_FALSE(f.model->requesting_connection());
  EXPECT_FALSE(f.model->activating_system_tunnel());

  // A start that fails by itself is reported.
  ModelFixture g;
  g.boot(signed_in());
  g.model->connect();
  g.client->answer(ok(prepared()));
  g.client->sent.clear();
  g.tunnel->starts[0].completion(TunnelEvent::failure("启动加速超时。请重试或更换线路。", 2));
  EXPECT_EQ(g.client->ops(), Ops{"report_tunnel_failure"});
}

}  // namespace
}  // namespace tvx::app
