// The session's start, deadlines, server rotation, retries, re-logins and stop
// on a virtual clock.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/session_rig.h"

namespace tvx::tunnel_test {
namespace {

// More than one server changes the timing of a start: each attempt then has 4 s, where a lone
// server may use the whole 15 s.
const std::vector<TunnelServer> kThree = {{"a.example", 7000}, {"b.example", 7001}, {"c.example", 7002}};

TEST(SessionStart, ReachesRunningThroughLoginAndSettings) {
  LogCapture log;
  Rig rig;
  rig.start();
  ASSERT_EQ(rig.net.made.size(), 1u);
  EXPECT_EQ(rig.connection()->host, "a.example");
  EXPECT_EQ(rig.connection()->port, 7000);
  EXPECT_TRUE(rig.connection()->started);
  // The plane is created from the configuration's document as the attempt begins, before the
  // connection is ready.
  EXPECT_EQ(rig.planes.documents, std::vector<std::string>{rig.config.plane_json.str()});

  // Queued before the connection is ready, because the session sends what the plane has to say
  // while handling that state change.
  rig.plane()->outgoing = {{1, 2, 3}};
  rig.connection()->set_state(ConnectionState::ready);
  EXPECT_EQ(rig.plane()->starts, 1);
  EXPECT_EQ(rig.plane()->clock_ms, rig.ms());
  EXPECT_EQ(rig.connection()->sent, (std::vector<Bytes>{{1, 2, 3}}));
  // One receive is armed when the connection becomes ready, and each delivery arms the next.
  // Without that the session would hear the first datagram and no more.
  EXPECT_EQ(rig.connection()->receives, 1);

  // The server's answer arrives; the plane is ready once it has it.
  rig.plane()->ready_on_push = true;
  ASSERT_TRUE(rig.connection()->deliver(Bytes{9, 9}));
  EXPECT_EQ(rig.plane()->pushed, (std::vector<Bytes>{{9, 9}}));
  EXPECT_EQ(rig.connection()->receives, 2);
  ASSERT_EQ(rig.ops.settings_requested.size(), 1u);
  EXPECT_EQ(rig.ops.settings_requested[0], rig.config.network_settings("a.example"));
  EXPECT_TRUE(rig.start_results.empty()) << "the start waits for the settings";

  ASSERT_TRUE(rig.ops.complete_settings());
  EXPECT_TRUE(rig.start_results.empty()) << "the settings completion hops onto the queue";
  rig.queue->run_ready();
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], std::nullopt);
  // Packets are read from the system after the settings are in place, and a single read is
  // outstanding.
  EXPECT_EQ(rig.ops.read_calls, 1);
  // Reasserting belongs to a re-login; a first start leaves it untouched.
  EXPECT_TRUE(rig.ops.reasserting.empty());
  EXPECT_TRUE(rig.ops.cancels.empty());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"qauth_succeeded", "network_settings_requested",
                                                      "network_settings_applied", "provider_ready"}));
  for (const auto& e : log.entries) {
    EXPECT_EQ(e.level, platform::LogLevel::notice);
    EXPECT_EQ(e.subsystem, "com.tolvex.mac.kelm");
    EXPECT_EQ(e.category, "TunnelAcceptance");
  }

  // Running: the plane is ticked every 50 ms with the queue's clock in ms.
  const int ticks = rig.plane()->ticks;
  rig.advance(500ms);
  // Compared with the count saved above, as the login has already used some ticks: 500 ms at 50 ms
  // each makes 10 more.
  EXPECT_EQ(rig.plane()->ticks, ticks + 10);
  EXPECT_EQ(rig.plane()->clock_ms, rig.ms());
}

TEST(SessionStart, SettingsKeepOutTheAddressTheConnectionUses) {
  struct Case {
    const char* host;
    // What the connection reports as its remote address, empty while it knows none.
    std::optional<std::string> resolved;
    const char* remote;  // in the settings asked for
  };
  const Case cases[] = {
      {"a.example", "192.0.2.7", "192.0.2.7"},  // one lookup: the connection's
      {"a.example", std::nullopt, "a.example"},  // nothing known: the host as given
      {"198.51.100.3", "198.51.100.3", "198.51.100.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Rig rig({{c.host, 7000}});
    rig.start();
    // Has to be set before the login completes, since the settings are requested at that moment.
    rig.connection()->remote = c.resolved;
    rig.log_in();
    ASSERT_EQ(rig.ops.settings_requested.size(), 1u);
    // A request may also be an empty optional, which asks for the removal of the settings, so the
    // test first makes sure that this one installs something.
    ASSERT_TRUE(rig.ops.settings_requested[0]);
    auto want = rig.config.network_settings(c.host);
    want.tunnel_remote_address = c.remote;
    EXPECT_EQ(rig.ops.settings_requested[0], want);
  }
}

// Both refusals come before any plane or connection exists, and the answer is given without
// running the queue.
TEST(SessionStart, RefusedWithoutUsableConfiguration) {
  struct Case {
    const char* name;
    std::optional<TunnelRuntimeConfig> config;
  };
  auto empty = session_config({});
  const std::vector<Case> cases = {{"nothing read", std::nullopt}, {"no servers", empty}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start_with(c.config);
    ASSERT_EQ(rig.start_results.size(), 1u);
    EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::unavailable));
    EXPECT_TRUE(rig.net.made.empty());
    EXPECT_TRUE(rig.planes.documents.empty());
    // Nothing is left busy: the next start proceeds.
    rig.start();
    EXPECT_EQ(rig.net.made.size(), 1u);
  }
}

TEST(SessionStart, PlaneThatCannotBeCreatedFailsTheStart) {
  Rig rig;
  rig.planes.refuse = true;
  rig.start();
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::unavailable));
  // The plane comes first in an attempt, so one that can't be created leaves no connection behind.
  EXPECT_TRUE(rig.net.made.empty());
  rig.planes.refuse = false;
  rig.start();
  EXPECT_EQ(rig.start_results.size(), 1u) << "not refused as busy";
  EXPECT_EQ(rig.net.made.size(), 1u);
}

TEST(SessionStart, OneServerIsRetriedUntilTheStartDeadline) {
  Rig rig;
  // Runs for each plane that is made, so the second attempt's plane has the same 8 s limit. That
  // one would end at 16.2 s, after the start's deadline at 15 s.
  rig.planes.prepare = [](PlaneScript& p) { p.timeout_after_ms = 8000; };
  rig.net.state_on_start = ConnectionState::ready;
  rig.start();
  rig.advance(8000ms);
  // The plane timed out at +8 s; the same server again 0.2 s later.
  ASSERT_EQ(rig.net.made.size(), 1u);
  rig.advance(199ms);
  EXPECT_EQ(rig.net.made.size(), 1u);
  rig.advance(1ms);
  ASSERT_EQ(rig.net.made.size(), 2u);
  EXPECT_EQ(rig.net.made_at_ms[1] - rig.t0_ms, 8200u);
  EXPECT_EQ(rig.net.made[1]->host, "a.example");
  EXPECT_TRUE(rig.planes.made[0]->destroyed);
  // Every attempt of a one-server start has the start's deadline.
  rig.advance(std::chrono::milliseconds(15000 - 8200 - 1));
  // The clock stands at 14,999 ms here: 8,200 for the first attempt and the pause, then 6,799
  // more. The next millisecond must end the start.
  EXPECT_TRUE(rig.start_results.empty());
  rig.advance(1ms);
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::timed_out));
  EXPECT_EQ(rig.start_result_ms[0] - rig.t0_ms, 15000u);
  EXPECT_TRUE(rig.net.made[1]->cancelled);
  // Nothing follows a failed start.
  rig.advance(60s);
  EXPECT_EQ(rig.net.made.size(), 2u);
  EXPECT_TRUE(rig.ops.cancels.empty());
}

// Each step of the rotation takes 4.2 s, made of 4 s for the attempt and 0.2 s of pause. The
// connections are thus made at 0, 4.2, 8.4 and 12.6 s.
TEST(SessionStart, UnreachableServerGivesWayToTheNextAfterFourSeconds) {
  Rig rig(kThree);
  rig.start();
  rig.advance(3999ms);
  EXPECT_EQ(rig.net.made.size(), 1u);
  rig.advance(1ms);
  EXPECT_TRUE(rig.net.made[0]->cancelled);
  rig.advance(200ms);
  ASSERT_EQ(rig.net.made.size(), 2u);
  EXPECT_EQ(rig.net.made[1]->host, "b.example");
  EXPECT_EQ(rig.net.made_at_ms[1] - rig.t0_ms, 4200u);
  EXPECT_TRUE(rig.start_results.empty());
  // The third server, then the first again; the start deadline ends it.
  rig.advance(4200ms);
  ASSERT_EQ(rig.net.made.size(), 3u);
  EXPECT_EQ(rig.net.made[2]->host, "c.example");
  rig.advance(4200ms);
  ASSERT_EQ(rig.net.made.size(), 4u);
  EXPECT_EQ(rig.net.made[3]->host, "a.example");
  // The fourth attempt's deadline is the start deadline (12.6 s + 4 s > 15 s).
  rig.queue->advance(std::chrono::milliseconds(15000) - std::chrono::milliseconds(rig.since_start_ms()));
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::timed_out));
  EXPECT_EQ(rig.start_result_ms[0] - rig.t0_ms, 15000u);
}

TEST(SessionStart, SecondStartWhileBusyIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> prepare;
  };
  // A session is busy from the start until the last attempt has been cleared away, including the
  // pauses in which it holds no live connection. In the last case the watchdog has already
  // answered the stop, yet the removal of the settings is still open, so a new start must be
  // refused.
  const std::vector<Case> cases = {
      {"attempt waiting", [](Rig& r) { r.start(); }},
      {"running", [](Rig& r) { r.run(); }},
      {"retry scheduled",
       [](Rig& r) {
         r.start();
         r.connection()->set_state(ConnectionState::failed);
       }},
      {"re-login scheduled",
       [](Rig& r) {
         r.run();
         r.connection()->set_state(ConnectionState::waiting);
         // Completes the removal that the lost path set off; the re-login is scheduled after that.
         // Inside this lambda a failed assertion returns from the lambda, not from the test.
         ASSERT_TRUE(r.ops.complete_settings());
         r.queue->run_ready();
       }},
      {"clearing after the stop watchdog fired",
       [](Rig& r) {
         r.run();
         r.stop();
         r.advance(2s);
         ASSERT_EQ(r.stops_done, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kThree);
    c.prepare(rig);
    // Taken before the second start, because a running case already holds the result of its first
    // one. The refusal must add exactly one result and no connection.
    const auto connections = rig.net.made.size();
    const auto results = rig.start_results.size();
    rig.start();
    ASSERT_EQ(rig.start_results.size(), results + 1);
    EXPECT_EQ(rig.start_results.back(), tunnel_error(TunnelErrorCode::busy));
    EXPECT_EQ(rig.net.made.size(), connections);
  }
}

TEST(SessionStart, RefusedSettingsFailTheStartWithTheSystemsError) {
  Rig rig(kThree);
  rig.start();
  rig.log_in();
  // A foreign error, so the test can tell that it reaches the caller unchanged rather than as one
  // of the tunnel's own codes.
  const Error refused{"Platform.Net", 22, "Invalid argument"};
  ASSERT_TRUE(rig.ops.complete_settings(refused));
  rig.queue->run_ready();
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], refused);
  // The settings are removed again; no other server, no cancel.
  ASSERT_EQ(rig.ops.settings_requested.size(), 2u);
  EXPECT_EQ(rig.ops.settings_requested[1], std::nullopt);
  ASSERT_TRUE(rig.ops.complete_settings());
  // Well past the retry pause and the 15 s deadline, so a leftover timer would have shown itself.
  rig.advance(30s);
  EXPECT_EQ(rig.net.made.size(), 1u);
  EXPECT_TRUE(rig.ops.cancels.empty());
}

TEST(SessionStart, StartDeadlinePassingDuringTheSettingsTimesOut) {
  LogCapture log;
  Rig rig;
  rig.start();
  // The login takes 50 ms of the virtual clock, which leaves 50 of the 15,000 ms: 14,900 + 50 + 49
  // is one short of the deadline.
  rig.advance(14900ms);
  rig.log_in();
  ASSERT_EQ(rig.ops.open_settings(), 1);
  rig.advance(49ms);
  EXPECT_TRUE(rig.start_results.empty());
  rig.advance(1ms);
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::timed_out));
  EXPECT_EQ(rig.start_result_ms[0] - rig.t0_ms, 15000u);
  // The late answer: the settings just applied are removed again.
  ASSERT_TRUE(rig.ops.complete_settings());
  // The completion only queues the session's reaction, so the removal appears once the queue has
  // run.
  rig.queue->run_ready();
  ASSERT_EQ(rig.ops.settings_requested.size(), 2u);
  EXPECT_EQ(rig.ops.settings_requested[1], std::nullopt);
  EXPECT_EQ(rig.ops.read_calls, 0);
  const auto m = log.messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), "provider_ready"), 0);
  EXPECT_TRUE(rig.ops.cancels.empty());
}

TEST(SessionStart, FailureWhileInstallingEndsTheStartOnceTheSettingsReturn) {
  LogCapture log;
  Rig rig(kThree);
  rig.start();
  rig.log_in();
  ASSERT_EQ(rig.ops.open_settings(), 1);
  // A retryable failure outside waiting: the start gets it at once, no other server.
  rig.connection()->set_state(ConnectionState::failed);
  ASSERT_EQ(rig.start_results.size(), 1u);
  // The same failure before the login would move on to the next server. Once the settings call is
  // open the start gives up, because that call can't be taken back and another attempt would
  // overlap it.
  EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::line_interrupted));
  EXPECT_EQ(rig.ops.settings_requested.size(), 1u) << "the removal waits for the settings call";
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  ASSERT_EQ(rig.ops.settings_requested.size(), 2u);
  EXPECT_EQ(rig.ops.settings_requested[1], std::nullopt);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  rig.advance(30s);
  EXPECT_EQ(rig.net.made.size(), 1u);
  EXPECT_EQ(rig.start_results.size(), 1u);
  EXPECT_TRUE(rig.ops.cancels.empty());
  EXPECT_EQ(rig.ops.read_calls, 0);
  for (const auto& m : log.messages()) {
    EXPECT_NE(m, "provider_ready");
    // rfind with position 0 looks for the prefix at the very start; a result other than 0 means
    // that the message doesn't begin with it.
    EXPECT_NE(m.rfind("tunnel_login_again", 0), 0u) << m;
  }
  // Idle again.
  rig.start();
  EXPECT_EQ(rig.net.made.size(), 2u);
}

TEST(SessionStart, RejectedLoginEndsTheStartAtOnce) {
  Rig rig(kThree);
  rig.start();
  rig.connection()->set_state(ConnectionState::ready);
  rig.plane()->status = TVX_PLANE_REJECTED;
  // The session learns of the rejection from the plane's status at a tick, so one tick of 50 ms is
  // enough.
  rig.advance(50ms);
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::login_rejected));
  rig.advance(30s);
  // A rejected login is final: the other two servers aren't tried. The failed start is reported
  // through its own callback, so the tunnel isn't cancelled as well.
  EXPECT_EQ(rig.net.made.size(), 1u);
  EXPECT_TRUE(rig.ops.cancels.empty());
}

TEST(SessionStop, WhileWaitingAnswersAtOnce) {
  Rig rig;
  rig.start();
  rig.stop();
  // Checked without running the queue or moving the clock. Nothing was installed, so there is no
  // removal to wait for.
  EXPECT_EQ(rig.stops_done, 1) << "before stop returns";
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::cancelled));
  EXPECT_TRUE(rig.connection()->cancelled);
  EXPECT_TRUE(rig.plane()->destroyed);
  rig.advance(30s);
  EXPECT_EQ(rig.stops_done, 1);
  EXPECT_EQ(rig.net.made.size(), 1u);
  EXPECT_TRUE(rig.ops.settings_requested.empty());
}

TEST(SessionStop, WhileInstallingWaitsForTheSettingsThenTheirRemoval) {
  for (bool watchdog : {false, true}) {
    SCOPED_TRACE(watchdog ? "system silent: the watchdog answers" : "system answers");
    Rig rig;
    rig.start();
    rig.log_in();
    // The pending start is answered as cancelled at once, while the stop has to wait for two
    // system calls in turn: the install already under way, then the removal.
    rig.stop();
    ASSERT_EQ(rig.start_results.size(), 1u);
    EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::cancelled));
    EXPECT_EQ(rig.stops_done, 0);
    if (watchdog) {
      // The watchdog allows the system 2 s from the stop and answers at the last millisecond, not
      // before.
      rig.advance(1999ms);
      EXPECT_EQ(rig.stops_done, 0);
      rig.advance(1ms);
      EXPECT_EQ(rig.stops_done, 1);
    }
    // The settings call returns; the removal follows; then the attempt ends.
    ASSERT_TRUE(rig.ops.complete_settings());
    // The first completion belongs to the install and merely triggers the removal. Asking for the
    // removal earlier would let the late install put the settings back.
    rig.queue->run_ready();
    ASSERT_EQ(rig.ops.settings_requested.size(), 2u);
    EXPECT_EQ(rig.ops.settings_requested[1], std::nullopt);
    EXPECT_EQ(rig.stops_done, watchdog ? 1 : 0);
    ASSERT_TRUE(rig.ops.complete_settings());
    rig.queue->run_ready();
    // Longer than the watchdog's 2 s, so a timer left armed after a regular answer would raise the
    // count to 2.
    rig.advance(5s);
    EXPECT_EQ(rig.stops_done, 1);
    EXPECT_EQ(rig.start_results.size(), 1u);
    EXPECT_EQ(rig.ops.read_calls, 0);
    // Idle again: a new start proceeds on the same session.
    rig.start();
    EXPECT_EQ(rig.net.made.size(), 2u);
  }
}

TEST(SessionStop, WhileRunningRemovesTheSettings) {
  for (bool removal_error : {false, true}) {
    SCOPED_TRACE(removal_error ? "removal fails" : "removal succeeds");
    LogCapture log;
    Rig rig;
    rig.run();
    rig.stop();
    EXPECT_EQ(rig.stops_done, 0);
    ASSERT_EQ(rig.ops.settings_requested.size(), 2u);
    EXPECT_EQ(rig.ops.settings_requested[1], std::nullopt);
    // The stop is answered even when the removal fails, as the caller can do nothing more about
    // it. The log line about cleared settings is written for a real success alone.
    ASSERT_TRUE(rig.ops.complete_settings(removal_error ? std::optional<Error>(Error{"x", 1, "y"}) : std::nullopt));
    rig.queue->run_ready();
    EXPECT_EQ(rig.stops_done, 1);
    rig.advance(5s);
    EXPECT_EQ(rig.stops_done, 1) << "the watchdog does not answer again";
    const auto m = log.messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), "network_settings_cleared"), removal_error ? 0 : 1);
    EXPECT_TRUE(rig.ops.cancels.empty());
  }
}

TEST(SessionStop, WatchdogAnswersARunningStopThatTheSystemNeverClears) {
  Rig rig;
  rig.run();
  rig.stop();
  rig.advance(1999ms);
  EXPECT_EQ(rig.stops_done, 0);
  rig.advance(1ms);
  EXPECT_EQ(rig.stops_done, 1);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  // The late completion still clears the session but must not call the stop's callback a second
  // time.
  EXPECT_EQ(rig.stops_done, 1);
}

TEST(SessionStop, SecondStopWhileClearingIsAnsweredWithTheFirst) {
  Rig rig;
  rig.run();
  rig.stop();
  // The second stop falls halfway into the first one's 2 s. Were the time counted anew, its answer
  // would come at 3 s instead of 2 s.
  rig.advance(1s);
  rig.stop();
  EXPECT_EQ(rig.ops.settings_requested.size(), 2u) << "one removal only";
  rig.advance(1s);
  EXPECT_EQ(rig.stops_done, 2) << "the first stop's watchdog answers both";
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  rig.advance(5s);
  EXPECT_EQ(rig.stops_done, 2);
}

TEST(SessionRelogin, LostPathLogsInAgainWithGrowingDelaysOnTheNextServers) {
  LogCapture log;
  Rig rig(kThree);
  rig.run();
  // Drops the messages of the first start, so the exact list below covers the lost path alone.
  log.entries.clear();

  // A running connection that goes back to waiting has lost its path. The session doesn't hope for
  // its return but ends the attempt and logs in again.
  rig.connection()->set_state(ConnectionState::waiting);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"udp_path_lost", "tunnel_login_again code=1006"}));
  EXPECT_EQ(log.entries[0].level, platform::LogLevel::error);
  EXPECT_EQ(log.entries[1].level, platform::LogLevel::error);
  EXPECT_EQ(rig.ops.reasserting, std::vector<bool>{true});
  ASSERT_EQ(rig.ops.settings_requested.size(), 2u);
  EXPECT_EQ(rig.ops.settings_requested[1], std::nullopt);
  EXPECT_TRUE(rig.ops.cancels.empty());

  // Each failed re-login waits longer: 0.2, 1, 2, 4, 8, 8 s after the previous end.
  rig.advance(1s);
  EXPECT_EQ(rig.net.made.size(), 1u) << "no retry before the settings are removed";
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  // The pause grows with each failure in a row and stays at 8 s from the fifth on. The first
  // server was a.example, so the rotation goes on with b.example and wraps after c.example.
  const std::vector<std::uint64_t> delays = {200, 1000, 2000, 4000, 8000, 8000};
  const std::vector<std::string> hosts = {"b.example", "c.example", "a.example", "b.example", "c.example",
                                          "a.example"};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    // Measured from the end of the previous attempt, once its clearing has finished, rather than
    // from the moment the path was lost.
    const std::uint64_t ended = rig.ms();
    const auto before = rig.net.made.size();
    rig.advance(std::chrono::milliseconds(delays[i] - 1));
    EXPECT_EQ(rig.net.made.size(), before);
    rig.advance(1ms);
    ASSERT_EQ(rig.net.made.size(), before + 1);
    EXPECT_EQ(rig.net.made_at_ms.back() - ended, delays[i]);
    EXPECT_EQ(rig.connection()->host, hosts[i]);
    // The last attempt is left alive so that it can be brought up below.
    if (i + 1 < delays.size()) {
      // These attempts fail before their login, so no settings are installed and no removal has to
      // be completed before the next pause begins.
      rig.connection()->set_state(ConnectionState::failed);  // this re-login fails too
      rig.queue->run_ready();
    }
  }
  // The last one succeeds: reasserting off, and the delays start over.
  rig.bring_up();
  EXPECT_EQ(rig.ops.reasserting.back(), false);
  // The start was answered long ago; a successful re-login must not answer it again.
  EXPECT_EQ(rig.start_results.size(), 1u);
  rig.connection()->set_state(ConnectionState::waiting);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  const auto before = rig.net.made.size();
  // Had the count of failures survived the success, this pause would be 8 s. A connection after
  // 200 ms shows that it was set back.
  rig.advance(200ms);
  EXPECT_EQ(rig.net.made.size(), before + 1);
  EXPECT_TRUE(rig.ops.cancels.empty());
}

TEST(SessionRelogin, WaitsForItsConnectionWithoutLimit) {
  Rig rig;
  rig.run();
  rig.connection()->set_state(ConnectionState::waiting);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.advance(200ms);
  ASSERT_EQ(rig.net.made.size(), 2u);
  // In a re-login, waiting means no network yet and isn't a failure. It starts no deadline, so the
  // session can outlast a long absence without using up its retries.
  rig.connection()->set_state(ConnectionState::waiting);  // no path yet
  rig.advance(120s);
  EXPECT_EQ(rig.net.made.size(), 2u);
  EXPECT_FALSE(rig.connection()->cancelled);
  // The path returns: 4 s to log in from then.
  rig.connection()->set_state(ConnectionState::ready);
  // The 4 s count from the connection becoming ready, not from its creation two minutes earlier.
  rig.advance(3999ms);
  EXPECT_FALSE(rig.connection()->cancelled);
  rig.advance(1ms);
  EXPECT_TRUE(rig.connection()->cancelled);
  EXPECT_TRUE(rig.ops.cancels.empty()) << "a timed-out re-login logs in again";
}

TEST(SessionRelogin, LoggedInReloginHasFifteenSecondsForItsSettings) {
  Rig rig;
  rig.run();
  rig.connection()->set_state(ConnectionState::failed);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.advance(200ms);
  rig.log_in();
  // The login lifts the 4 s limit and a new one of 15 s begins, since the system may take far
  // longer to install settings than a server to answer.
  rig.advance(14999ms);
  EXPECT_FALSE(rig.connection()->cancelled);
  rig.advance(1ms);
  EXPECT_TRUE(rig.connection()->cancelled);
  // This completes the install that was still open at the deadline. As the attempt is over, what
  // it installed must be taken out again.
  ASSERT_TRUE(rig.ops.complete_settings());  // the late answer: removed again
  rig.queue->run_ready();
  EXPECT_EQ(rig.ops.settings_requested.back(), std::nullopt);
}

TEST(SessionRelogin, FailureWhileInstallingLogsInAgainAfterTheRemoval) {
  LogCapture log;
  Rig rig(kThree);
  rig.run();
  rig.connection()->set_state(ConnectionState::waiting);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.advance(200ms);
  ASSERT_EQ(rig.net.made.size(), 2u);
  rig.log_in();
  ASSERT_EQ(rig.ops.open_settings(), 1);
  log.entries.clear();

  rig.connection()->set_state(ConnectionState::failed);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"udp_connection_ended", "tunnel_login_again code=1006"}));
  // Set once for the lost path and again for this failure. No false comes in between, because the
  // re-login never reached running.
  EXPECT_EQ(rig.ops.reasserting, (std::vector<bool>{true, true}));
  rig.advance(5s);
  EXPECT_EQ(rig.net.made.size(), 2u) << "nothing until the settings call returns";
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  // As in a start, the removal follows the install instead of overtaking it. The pause before the
  // next server begins after the removal has completed too.
  EXPECT_EQ(rig.ops.settings_requested.back(), std::nullopt);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  // The second failure in a row waits 1 s.
  rig.advance(999ms);
  // The lost path was the first failure and cost 0.2 s; this one is the second in a row, so one
  // millisecond short of 1 s nothing may have happened.
  EXPECT_EQ(rig.net.made.size(), 2u);
  rig.advance(1ms);
  ASSERT_EQ(rig.net.made.size(), 3u);
  EXPECT_EQ(rig.connection()->host, "c.example");
  EXPECT_TRUE(rig.ops.cancels.empty());
  EXPECT_EQ(rig.start_results.size(), 1u);
}

TEST(SessionRelogin, RejectedLoginCancelsTheTunnel) {
  LogCapture log;
  Rig rig(kThree);
  rig.run();
  // The rejection comes while the tunnel is running. Logging in again with the same token could
  // not help, so the session cancels the tunnel instead of rotating.
  rig.plane()->status = TVX_PLANE_REJECTED;
  rig.advance(50ms);
  ASSERT_EQ(rig.ops.cancels.size(), 1u);
  EXPECT_EQ(rig.ops.cancels[0], tunnel_error(TunnelErrorCode::login_rejected));
  // The settings are removed here as well, so a cancelled tunnel doesn't keep routing traffic into
  // nothing.
  EXPECT_EQ(rig.ops.settings_requested.back(), std::nullopt);
  EXPECT_TRUE(rig.ops.reasserting.empty());
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.advance(30s);
  EXPECT_EQ(rig.net.made.size(), 1u);
  for (const auto& m : log.messages()) EXPECT_NE(m.rfind("tunnel_login_again", 0), 0u) << m;
}

TEST(SessionRelogin, PlaneThatCannotBeCreatedCancelsTheTunnel) {
  Rig rig;
  rig.run();
  // Set after the first login, so that the re-login's plane is the one refused.
  rig.planes.refuse = true;
  rig.connection()->set_state(ConnectionState::failed);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.advance(200ms);
  ASSERT_EQ(rig.ops.cancels.size(), 1u);
  // The start already has its result, which leaves cancelling the tunnel as the way to report this
  // error. A plane that can't be created isn't retried.
  EXPECT_EQ(rig.ops.cancels[0], tunnel_error(TunnelErrorCode::unavailable));
  EXPECT_EQ(rig.net.made.size(), 1u);
}

TEST(SessionRelogin, StopDuringTheRetryDelayEndsEverything) {
  Rig rig(kThree);
  rig.start();
  rig.connection()->set_state(ConnectionState::failed);  // start pending: next server in 0.2 s
  rig.queue->run_ready();
  rig.stop();
  // Between two attempts nothing is open in the system, so the stop is answered at once and the
  // pending start with it.
  EXPECT_EQ(rig.stops_done, 1);
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], tunnel_error(TunnelErrorCode::cancelled));
  rig.advance(30s);
  EXPECT_EQ(rig.net.made.size(), 1u);
  // The retry timer must be gone from the queue, not just ignored when it fires.
  EXPECT_EQ(rig.queue->pending(), 0u);
}

TEST(SessionRelogin, StopWhileAFailedRunningAttemptClears) {
  for (bool watchdog : {false, true}) {
    SCOPED_TRACE(watchdog ? "watchdog" : "removal completes");
    Rig rig;
    rig.run();
    rig.connection()->set_state(ConnectionState::failed);
    // The failure has already asked for the removal. The stop joins it, and its arrival turns the
    // planned re-login into an end.
    rig.stop();
    EXPECT_EQ(rig.stops_done, 0);
    if (watchdog) {
      rig.advance(2s);
      EXPECT_EQ(rig.stops_done, 1);
    }
    ASSERT_TRUE(rig.ops.complete_settings());
    rig.queue->run_ready();
    EXPECT_EQ(rig.stops_done, 1);
    // Far beyond the longest retry pause of 8 s, so a re-login that had survived the stop would
    // have made a connection.
    rig.advance(60s);
    EXPECT_EQ(rig.net.made.size(), 1u) << "no retry after a stop";
    EXPECT_TRUE(rig.ops.cancels.empty());
  }
}

TEST(SessionLifetime, DroppedSessionAnswersNothingAndRunsNothing) {
  Rig rig(kThree);
  rig.start();
  rig.connection()->set_state(ConnectionState::failed);
  rig.queue->run_ready();
  // A weak reference can tell whether the session is really gone once the rig gives up its own
  // pointer.
  std::weak_ptr<PacketTunnelSession> weak = rig.session;
  rig.session.reset();
  // The retry is still scheduled at this point. Its callback must therefore hold the session
  // weakly; a strong reference would keep it alive and start a connection after the owner has let
  // go.
  EXPECT_TRUE(weak.expired()) << "nothing scheduled keeps the session alive";
  rig.advance(30s);
  EXPECT_EQ(rig.net.made.size(), 1u);
  // Dropping the session isn't a stop: the pending start gets no result, not even a cancelled one.
  EXPECT_TRUE(rig.start_results.empty());
}

}  // namespace
}  // namespace tvx::tunnel_test
