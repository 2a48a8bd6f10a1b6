/*
 * Runs a SystemTunnelController with its activator over fake VPN preferences, a fake extension
 * host and a manual queue, so that the tests decide when each asynchronous step goes on. A start
 * checks its configuration, activates the extension unless it is ready, loads the profiles, saves
 * and reloads one, fetches a login and launches. Its outcome goes to its completion, while status
 * changes, refreshes and stops report to the handler; both paths draw numbers from one counter. A
 * newer start or a stop supersedes a start on its way, a refresh does not.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/manual_queue.h"
#include "support/system_fakes.h"
#include "system/system_extension_activator.h"
#include "system/system_tunnel_controller.h"

namespace tvx::app {
namespace {

using platform::Error;
using platform::ExtensionRequestResult;
using platform::LogLevel;
using platform::VpnStatus;
using ::testing::ElementsAre;

constexpr const char* kTunnelId = "com.tolvex.mac.kelm.tunnel";
// Domain of the errors that the tunnel itself reports. It has to match exactly for a code to get a
// text of its own; a trailing space or other case leads to the fallback.
constexpr const char* kTunnelDomain = "TolvexMacKelm.Tunnel";
// In milliseconds. The last three digits are not zero, so a conversion that cut the time to whole
// seconds would show.
constexpr std::int64_t kConnectedAt = 1766100000123;

// Passes the checks made ahead of a start; the rejection table spoils one copy per row. The uid
// has to be text, so the number 42 in its place is rejected.
json::Value good_config() {
  return json::Value{{"secretsIncluded", false},
                     {"secretAccounts", json::Value::array()},
                     {"serverHost", "edge-7.tolvex.example"},
                     {"serverPort", "4433"},
                     {"uid", "42"},
                     {"tunnelAddress", "10.8.0.2"},
                     {"mtu", "1400"}};
}

// Repeats the uid, so the launch options show for which account the login was fetched.
json::Value login_for(std::uint64_t uid) {
  return json::Value{{"loginUid", std::to_string(uid)}, {"loginToken", "tok-secret"}, {"loginDevInfo", "CgR0ZXN0"}};
}

// The argument order differs from the factory it calls: here the number comes second and the time
// last, so that the time can be left out.
TunnelEvent status(long code, long seq, std::optional<std::int64_t> since = std::nullopt) {
  return TunnelEvent::status(code, since, seq);
}
TunnelEvent failure(const std::string& text, long seq) { return TunnelEvent::failure(text, seq); }

class ControllerTest : public ::testing::Test {
 protected:
  // The identifier comes in through the constructor because SetUp, which runs after it, builds the
  // controller from the stored value.
  explicit ControllerTest(std::optional<std::string> bundle_id = kTunnelId) : bundle_id_(std::move(bundle_id)) {}

  void SetUp() override {
    controller = SystemTunnelController::create(prefs, activator, q, bundle_id_);
    controller->set_handler([this](const TunnelEvent& e) {
      // An event delivered straight from the caller's stack, outside the queue, would fail here.
      EXPECT_TRUE(q->is_current()) << "events reach the handler on the main queue";
      events.push_back(e);
    });
  }

  // Answers the login fetch on the main queue, as the client wrapper does.
  TunnelControlling::LoginProvider login_provider() {
    // The uid is noted when the request is made, but the answer waits for a later turn of the
    // queue. That leaves a gap in which another start or a stop can arrive.
    return [this](std::uint64_t uid, std::function<void(std::optional<json::Value>)> done) {
      login_uids.push_back(uid);
      // Runs before the answer is queued, so work that the hook queues gets its turn ahead of that
      // answer.
      if (on_login) on_login();
      q->async([this, uid, done = std::move(done)] { done(login_answer ? login_answer(uid) : login_for(uid)); });
    };
  }

  TunnelControlling::EventHandler record_completion() {
    return [this](const TunnelEvent& e) {
      EXPECT_TRUE(q->is_current()) << "start completions run on the main queue";
      completions.push_back(e);
    };
  }

  void start(json::Value config = good_config()) {
    controller->start(std::move(config), login_provider(), record_completion());
  }

  // Brings the activator to ready without the controller, so that the starts of a test begin at
  // the profile step. A failed ASSERT leaves only this helper, not the test that called it.
  void make_ready() {
    activator->activate(kTunnelId, {});
    host->finish(ExtensionRequestResult::completed);
    q->run_ready();
    ASSERT_TRUE(activator->ready());
  }

  // The connection of the one stored profile.
  std::shared_ptr<fakes::FakeVpnConnection> stored_connection(std::size_t i = 0) {
    // With at, a profile that was never stored ends the test with an exception instead of an
    // invalid access.
    return prefs->profiles.at(i).connection;
  }

  // Activation and status notices land in the same capture, so tests that compare the errors
  // exactly have to pick by level.
  std::vector<std::string> log_messages(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : log.entries)
      if (e.level == level) out.push_back(e.message);
    return out;
  }

  std::optional<std::string> bundle_id_;
  // Members are initialised in this order: the preferences and the activator need q, and the
  // activator also needs host. The controller stays empty until SetUp.
  std::shared_ptr<platform::ManualQueue> q = platform::ManualQueue::create();
  std::shared_ptr<fakes::FakeVpnPreferences> prefs = std::make_shared<fakes::FakeVpnPreferences>(q);
  std::shared_ptr<fakes::FakeSystemExtensionManager> host = std::make_shared<fakes::FakeSystemExtensionManager>();
  std::shared_ptr<SystemExtensionActivator> activator = SystemExtensionActivator::create(host, q);
  std::shared_ptr<SystemTunnelController> controller;
  fakes::LogCapture log;

  // Only what the handler receives. The outcome of a start goes to the callback given to it and is
  // collected in completions.
  std::vector<TunnelEvent> events;
  std::vector<TunnelEvent> completions;
  std::vector<std::uint64_t> login_uids;
  // Replaces the default login when set; a nullopt result stands for a login that could not be
  // had.
  std::function<std::optional<json::Value>(std::uint64_t)> login_answer;
  std::function<void()> on_login;
};

// --- checks before anything is touched -----------------------------------------

struct RejectedConfig {
  const char* name;
  // Spoils a fresh good_config, so no row sees the change of another.
  std::function<void(json::Value&)> edit;
  // Goes to the log only; the user gets the text below it.
  const char* reason;
  const char* text;
};

// The flag has to be the boolean false: missing, the text "false" and the number 0 all block the
// start. The uid has to be decimal text above zero that fits 64 bits, with nothing around it, so
// 18446744073709551616, one more than the largest value, is refused.
TEST_F(ControllerTest, ConfigurationsThatFailTheChecksTouchNothing) {
  const char* unsafe = "unsafe_configuration";
  const char* account = "missing_account_or_server";
  const std::vector<RejectedConfig> cases = {
      {"secrets included", [](auto& c) { c["secretsIncluded"] = true; }, unsafe, SystemTunnelController::kStartFallbackText},
      {"secrets flag missing", [](auto& c) { c.erase("secretsIncluded"); }, unsafe, SystemTunnelController::kStartFallbackText},
      {"secrets flag as text", [](auto& c) { c["secretsIncluded"] = "false"; }, unsafe, SystemTunnelController::kStartFallbackText},
      {"secrets flag as number", [](auto& c) { c["secretsIncluded"] = 0; }, unsafe, SystemTunnelController::kStartFallbackText},
      {"not an object", [](auto& c) { c = json::Value::array({false}); }, unsafe, SystemTunnelController::kStartFallbackText},
      {"uid zero", [](auto& c) { c["uid"] = "0"; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid negative", [](auto& c) { c["uid"] = "-42"; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid leading space", [](auto& c) { c["uid"] = " 42"; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid trailing space", [](auto& c) { c["uid"] = "42 "; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid empty", [](auto& c) { c["uid"] = ""; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid sign alone", [](auto& c) { c["uid"] = "+"; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid hex", [](auto& c) { c["uid"] = "0x2a"; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid over 64 bits", [](auto& c) { c["uid"] = "18446744073709551616"; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid as number", [](auto& c) { c["uid"] = 42; }, account, SystemTunnelController::kAccountOrServerText},
      {"uid missing", [](auto& c) { c.erase("uid"); }, account, SystemTunnelController::kAccountOrServerText},
      {"server empty", [](auto& c) { c["serverHost"] = ""; }, account, SystemTunnelController::kAccountOrServerText},
      {"server missing", [](auto& c) { c.erase("serverHost"); }, account, SystemTunnelController::kAccountOrServerText},
      {"server as number", [](auto& c) { c["serverHost"] = 7; }, account, SystemTunnelController::kAccountOrServerText},
  };
  // Runs on across the rows because the controller stays the same: each refused start uses up one
  // number, so the first row expects 1 and the second 2.
  long seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value config = good_config();
    c.edit(config);
    completions.clear();
    log.entries.clear();
    start(config);
    q->run_ready();
    EXPECT_THAT(completions, ElementsAre(failure(c.text, ++seq)));
    EXPECT_THAT(log_messages(LogLevel::error), ElementsAre(std::string("vpn_start_blocked reason=") + c.reason));
  }
  // Checked once after the table, since a single row that got past the checks would leave its
  // trace in these counters.
  EXPECT_TRUE(host->submissions.empty());
  EXPECT_EQ(prefs->load_all_calls, 0);
  EXPECT_EQ(prefs->save_calls, 0);
  EXPECT_TRUE(login_uids.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(ControllerTest, AcceptedAccountIdsReachTheLoginProviderAsNumbers) {
  make_ready();
  // The text is read in base ten: a plus sign is accepted, and leading zeros do not make it octal,
  // so "007" is 7. The last row is the largest value of 64 bits.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"42", 42}, {"+42", 42}, {"007", 7}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& [text, uid] : cases) {
    json::Value config = good_config();
    config["uid"] = text;
    start(config);
    q->run_ready();
    ASSERT_FALSE(login_uids.empty()) << text;
    EXPECT_EQ(login_uids.back(), uid) << text;
    // Brings the connection down again. A start that finds its profile under way only follows it
    // and asks for no login, so back() would still show the uid of the round before.
    controller->stop({});
    q->run_ready();
  }
}

class NoIdentifierTest : public ControllerTest {
 protected:
  NoIdentifierTest() : ControllerTest(std::nullopt) {}
};

TEST_F(NoIdentifierTest, StartsFailAtOnceAndNoProfileCountsAsOwn) {
  // The same profile would be ours with an identifier to compare. Without one it counts as
  // foreign, so it is neither followed nor stopped.
  auto c = prefs->add_profile(kTunnelId, good_config(), VpnStatus::connected);
  start();
  q->run_ready();
  EXPECT_THAT(completions, ElementsAre(failure(SystemTunnelController::kMissingIdentifierText, 1)));
  EXPECT_THAT(log_messages(LogLevel::error), ElementsAre("vpn_start_blocked reason=missing_extension_identifier"));
  EXPECT_TRUE(host->submissions.empty());

  controller->refresh();
  q->run_ready();
  controller->stop([](const std::string&) { ADD_FAILURE() << "stop did not fail"; });
  q->run_ready();
  // The refused start took number 1, so refresh and stop get 2 and 3. Both report 1, disconnected,
  // although the stored profile is connected.
  EXPECT_THAT(events, ElementsAre(status(1, 2), status(1, 3)));
  EXPECT_EQ(c->stop_calls, 0);
}

TEST(ControllerEmptyIdentifier, CountsAsMissing) {
  fakes::LogCapture log;
  auto q = platform::ManualQueue::create();
  auto prefs = std::make_shared<fakes::FakeVpnPreferences>(q);
  auto activator = SystemExtensionActivator::create(std::make_shared<fakes::FakeSystemExtensionManager>(), q);
  // An empty string fills the optional but names no extension, so it has to fail just as nullopt
  // does.
  auto controller = SystemTunnelController::create(prefs, activator, q, std::string());
  std::vector<TunnelEvent> got;
  // The empty login provider does no harm, because the identifier check ends the start long before
  // a login is wanted.
  controller->start(good_config(), {}, [&](const TunnelEvent& e) { got.push_back(e); });
  q->run_ready();
  EXPECT_THAT(got, ElementsAre(failure(SystemTunnelController::kMissingIdentifierText, 1)));
}

// --- the start road --------------------------------------------------------------

TEST_F(ControllerTest, FirstStartActivatesWritesTheProfileAndLaunchesWithTheLogin) {
  start();
  q->run_ready();
  ASSERT_EQ(host->submissions.size(), 1u);
  EXPECT_EQ(host->submissions[0].identifier, kTunnelId);
  EXPECT_EQ(prefs->load_all_calls, 0) << "profiles wait for the activation";
  host->finish(ExtensionRequestResult::completed);
  q->run_ready();

  ASSERT_EQ(prefs->profiles.size(), 1u);
  const auto& p = prefs->profiles[0];
  ASSERT_TRUE(p.protocol);
  EXPECT_EQ(p.protocol->provider_bundle_identifier, kTunnelId);
  EXPECT_EQ(p.protocol->server_address, "edge-7.tolvex.example");
  EXPECT_EQ(p.protocol->provider_configuration, good_config()) << "stored exactly as received";
  EXPECT_EQ(p.description, "Tolvex");
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(p.on_demand);
  EXPECT_EQ(prefs->save_calls, 1);
  // One reload goes with the one save: the stored profile is read back before the login is fetched
  // and the connection launched.
  EXPECT_EQ(prefs->load_calls, 1);
  EXPECT_THAT(login_uids, ElementsAre(42u));

  auto c = stored_connection();
  ASSERT_EQ(c->starts.size(), 1u);
  // The launch options are compared as a whole: they are the login plus this one mark, with
  // nothing added from the profile's configuration.
  json::Value expected = login_for(42);
  expected["allowProtocolKeychain"] = true;
  EXPECT_EQ(c->starts[0], expected);
  EXPECT_TRUE(c->starts[0]["allowProtocolKeychain"].is_boolean());
  ASSERT_EQ(completions.size(), 1u);
  // The number is copied from the event itself because this line is about code and time; how the
  // numbers relate is checked further down.
  EXPECT_EQ(completions[0], status(2, completions[0].seq));

  c->set_status(VpnStatus::connected, kConnectedAt);
  q->run_ready();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), status(3, events.back().seq, kConnectedAt));
  EXPECT_EQ(c->fetch_calls, 0) << "a connected start has nothing to explain";

  // Every event, on either path, carries a larger number than all before it.
  std::vector<long> seqs;
  // Once both lists are joined and sorted, a number used twice would stand next to itself, which
  // is what adjacent_find looks for.
  for (const auto& e : completions) seqs.push_back(e.seq);
  for (const auto& e : events) seqs.push_back(e.seq);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "no number handed out twice";
  EXPECT_GT(events.back().seq, completions[0].seq);

  // The token belongs in the launch options alone, so entries of every level are searched for it.
  for (const auto& e : log.entries) EXPECT_EQ(e.message.find("tok-secret"), std::string::npos) << e.message;
  EXPECT_THAT(log_messages(LogLevel::notice), ::testing::Contains("vpn_status=3"));
}

TEST_F(ControllerTest, ALaterStartSkipsActivationOnceReady) {
  start();
  // The host can answer before the queue has run at all, because start makes the submission within
  // its own call.
  host->finish(ExtensionRequestResult::completed);
  q->run_ready();
  // Ends the first run, since a start over a running profile only follows it and the number of
  // launches would stay at 1.
  controller->stop({});
  q->run_ready();
  start();
  q->run_ready();
  EXPECT_EQ(host->submissions.size(), 1u);
  EXPECT_EQ(stored_connection()->starts.size(), 2u);
  EXPECT_EQ(prefs->profiles.size(), 1u) << "the same profile is written again";
}

TEST_F(ControllerTest, ActivationAnsweredWithAMessageFailsTheStart) {
  start();
  host->fail(Error{platform::kSystemExtensionErrorDomain, 3, "unsupported parent bundle location"});
  q->run_ready();
  // The activator's text reaches the caller as it is, not replaced by the controller's fallback.
  EXPECT_THAT(completions, ElementsAre(failure(SystemExtensionActivator::kWrongLocationText, 1)));
  EXPECT_EQ(prefs->load_all_calls, 0);
}

TEST_F(ControllerTest, ApprovalFailsTheStartAndTheResumeStartsAgain) {
  // The hook starts again from inside the activator's completion. The activator has to be ready by
  // then, or this second start would submit another request and wait for an answer that does not
  // come here.
  activator->set_on_approval([this] { start(); });
  start();
  host->needs_approval();
  q->run_ready();
  EXPECT_THAT(completions, ElementsAre(failure(SystemExtensionActivator::kApprovalNeededText, 1)));
  EXPECT_TRUE(prefs->profiles.empty());

  // A stop while the user decides changes nothing for the answered start.
  controller->stop({});
  q->run_ready();
  EXPECT_EQ(completions.size(), 1u);

  host->finish(ExtensionRequestResult::completed);
  q->run_ready();
  // One completion for each start: the approval text of the first, then the connecting status of
  // the resumed one.
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1].kind, TunnelEvent::Kind::status);
  EXPECT_EQ(completions[1].code, 2);
  EXPECT_EQ(stored_connection()->starts.size(), 1u);
}

TEST_F(ControllerTest, AProfileAlreadyUnderWayIsFollowedNotRewritten) {
  make_ready();
  const std::vector<std::pair<VpnStatus, std::optional<std::int64_t>>> cases = {
      {VpnStatus::connected, kConnectedAt},
      {VpnStatus::connecting, std::nullopt},
      {VpnStatus::reasserting, std::nullopt},
      {VpnStatus::disconnecting, std::nullopt}};
  for (const auto& [st, since] : cases) {
    SCOPED_TRACE(static_cast<long>(st));
    prefs->profiles.clear();
    auto c = prefs->add_profile(kTunnelId, good_config(), st);
    // The profile is added with a status only, so the connected time has to be set afterwards.
    if (since) c->set_status(st, since);
    completions.clear();
    start();
    q->run_ready();
    ASSERT_EQ(completions.size(), 1u);
    // The start succeeds with the present status of the profile. Even disconnecting counts as
    // under way: it is reported as 5 and not started again.
    EXPECT_EQ(completions[0], status(static_cast<long>(st), completions[0].seq, since));
    EXPECT_EQ(prefs->save_calls, 0);
    EXPECT_TRUE(c->starts.empty());
    EXPECT_TRUE(login_uids.empty());
    EXPECT_EQ(c->live_observers(), 1u) << "the running profile is observed";
  }
}

TEST_F(ControllerTest, NoTunnelLoginFailsTheLaunch) {
  make_ready();
  const std::vector<std::pair<const char*, std::optional<json::Value>>> cases = {
      {"nothing", std::nullopt}, {"not an object", json::Value("tok")}};
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    login_answer = [answer](std::uint64_t) { return answer; };
    completions.clear();
    start();
    q->run_ready();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].message, SystemTunnelController::kNoLoginText);
    // The login is fetched after the profile is stored, so the profile exists here, but its
    // connection was left alone. A login that is no object is treated like a missing one.
    EXPECT_TRUE(stored_connection()->starts.empty());
  }
}

TEST_F(ControllerTest, AProfileWithoutAConnectionFailsTheLaunch) {
  make_ready();
  // The start creates its profile through the preferences and then finds no connection on it to
  // launch.
  prefs->new_managers_without_connection = true;
  start();
  q->run_ready();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].message, SystemTunnelController::kStartFallbackText);
}

struct StepError {
  const char* name;
  // Receives both fakes, since three of the errors belong to the preferences and the last one to
  // the connection.
  std::function<void(fakes::FakeVpnPreferences&, fakes::FakeVpnConnection*, Error)> inject;
};

TEST_F(ControllerTest, ErrorsOfEveryStepEndTheStartWithTheirMessage) {
  make_ready();
  const std::vector<StepError> steps = {
      {"load all", [](auto& p, auto*, Error e) { p.load_all_error = e; }},
      {"save", [](auto& p, auto*, Error e) { p.save_error = e; }},
      {"reload", [](auto& p, auto*, Error e) { p.load_error = e; }},
      {"start tunnel", [](auto&, auto* c, Error e) { c->next_start_error = e; }},
  };
  // The tunnel's 1005 has a text of its own. Its 1002 has none and gives the fallback, even though
  // the error brings a readable message along; that message is not shown.
  const std::vector<std::pair<Error, std::string>> errors = {
      {{"NEVPNErrorDomain", 5, "permission denied"}, SystemTunnelController::kStartFallbackText},
      {{kTunnelDomain, 1005, "已取消启动加速。"}, "已取消启动加速。"},
      {{kTunnelDomain, 1002, "当前设备暂时无法启动加速。请重试，或联系客服。"}, SystemTunnelController::kStartFallbackText},
  };
  for (const auto& step : steps) {
    for (const auto& [error, text] : errors) {
      SCOPED_TRACE(std::string(step.name) + " / " + error.domain + " " + std::to_string(error.code));
      prefs->profiles.clear();
      // An idle profile of our own, so the start reuses it and the connection passed to inject is
      // the one it launches.
      auto c = prefs->add_profile(kTunnelId, good_config(), VpnStatus::disconnected);
      // The fakes hand an injected error out once, so nothing is left over for the next round.
      step.inject(*prefs, c.get(), error);
      completions.clear();
      log.entries.clear();
      start();
      q->run_ready();
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0].kind, TunnelEvent::Kind::failure);
      EXPECT_EQ(completions[0].message, text);
      // Exactly one error entry per start: the step that fails logs it, and nothing after it adds
      // another.
      EXPECT_THAT(log_messages(LogLevel::error),
                  ElementsAre("vpn_error domain=" + error.domain + " code=" + std::to_string(error.code)));
    }
  }
}

TEST_F(ControllerTest, AStartRefusedByTheSystemIsNoLongerTheStartingConnection) {
  make_ready();
  auto c = prefs->add_profile(kTunnelId, good_config(), VpnStatus::disconnected);
  // This error refuses the launch itself, while last_error is what the connection would give later
  // as the reason for its end.
  c->next_start_error = Error{"NEVPNErrorDomain", 1, "configuration invalid"};
  c->last_error = Error{kTunnelDomain, 1003, "x"};
  start();
  q->run_ready();
  // If the refused connection were still held as the starting one, this change would fetch
  // last_error and report a failure for 1003.
  c->set_status(VpnStatus::disconnected);
  q->run_ready();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, TunnelEvent::Kind::status) << "no stale disconnect error is reported";
  EXPECT_EQ(c->fetch_calls, 0);
}

// --- superseded starts ---------------------------------------------------------------

// The step of a start at which something else arrives.
class SupersedeTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The preferences announce each call by name, and the one that equals the armed step fires the
    // interrupt. The login does not go through the preferences and so needs its own hook.
    prefs->on_call = [this](const std::string& call) {
      if (call == interrupt_at) fire();
    };
    on_login = [this] {
      if (interrupt_at == "login") fire();
    };
  }
  // Runs `interrupt` right after the call `at` was made, before its answer.
  void arm(const std::string& at, std::function<void()> interrupt) {
    interrupt_at = at;
    interrupt_ = std::move(interrupt);
  }
  void fire() {
    // Disarmed first, because an interrupting start makes the same calls and would set the hook
    // off again, this time with nothing left to run.
    interrupt_at.clear();
    // Queued instead of called, so the current call returns first and the interrupt still runs
    // ahead of that call's answer.
    q->async(std::exchange(interrupt_, nullptr));
  }

  // A start with its own controller and a fresh activator, interrupted at `at`.
  void run(const std::string& at, std::shared_ptr<SystemTunnelController>& c, std::function<void()> interrupt,
           std::vector<TunnelEvent>& first) {
    // The fakes live as long as the fixture while this runs once per step, so what the round
    // before left in them has to go, or the call counts would add up.
    prefs->profiles.clear();
    prefs->load_all_calls = prefs->save_calls = prefs->load_calls = 0;
    login_uids.clear();
    host->submissions.clear();
    c = SystemTunnelController::create(prefs, SystemExtensionActivator::create(host, q), q, kTunnelId);
    c->start(good_config(), login_provider(), [&first](const TunnelEvent& e) { first.push_back(e); });
    // The activation request has been made by the time start returns, and no named call marks it,
    // so this interrupt runs at once.
    if (at == "activate") interrupt();
    else arm(at, interrupt);
    // One answer is enough even after two submissions, because it goes to whichever caller is
    // pending.
    host->finish(ExtensionRequestResult::completed);
    q->run_ready();
  }

  // The calls the first start made: those up to the step where it was interrupted, none after.
  void expect_first_stopped_at(const std::string& at, int later_load_all, int later_save, int later_load,
                               int later_login) {
    // The position of the step decides what the first start had done. Interrupted at save,
    // position 2, it made one load_all and one save but no load and no login request. The
    // comparisons count as 0 or 1, and the later arguments add the calls of whatever interrupted
    // it.
    const int reached = static_cast<int>(std::find(kSteps.begin(), kSteps.end(), at) - kSteps.begin());
    EXPECT_EQ(prefs->load_all_calls, (reached >= 1) + later_load_all);
    EXPECT_EQ(prefs->save_calls, (reached >= 2) + later_save);
    EXPECT_EQ(prefs->load_calls, (reached >= 3) + later_load);
    EXPECT_EQ(static_cast<int>(login_uids.size()), (reached >= 4) + later_login);
  }

  // In the order in which a start goes through them. The checks above use the positions, so a new
  // step needs its right place here and new numbers there.
  static inline const std::vector<std::string> kSteps = {"activate", "load_all", "save", "load", "login"};
  // Empty while nothing is armed, which matches no step.
  std::string interrupt_at;
  std::function<void()> interrupt_;
};

TEST_F(SupersedeTest, ASecondStartCancelsTheFirstAtItsNextStep) {
  for (const auto& at : kSteps) {
    SCOPED_TRACE(at);
    std::shared_ptr<SystemTunnelController> c;
    std::vector<TunnelEvent> first, second;
    // The lambda takes c by reference because run assigns the controller only after the lambda has
    // been made.
    run(at, c, [&] { c->start(good_config(), login_provider(), [&](const TunnelEvent& e) { second.push_back(e); }); },
        first);

    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, SystemTunnelController::kCancelledText);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].kind, TunnelEvent::Kind::status);
    EXPECT_EQ(second[0].code, 2);
    // The cancelled start reports before the new one finishes, so its number is the lower one.
    EXPECT_GT(second[0].seq, first[0].seq);
    // Added up over all profiles, since it depends on the step whether the first start had already
    // stored one.
    std::size_t starts = 0;
    for (const auto& p : prefs->profiles) starts += p.connection->starts.size();
    EXPECT_EQ(starts, 1u) << "only the second start launches";
    // The second start goes through every step once, on top of what the first had reached.
    expect_first_stopped_at(at, 1, 1, 1, 1);
  }
}

TEST_F(SupersedeTest, AStopCancelsAStartAtItsNextStep) {
  for (const auto& at : kSteps) {
    SCOPED_TRACE(at);
    std::shared_ptr<SystemTunnelController> c;
    std::vector<TunnelEvent> first, handled;
    int stop_failures = 0;
    run(at, c,
        [&] {
          // The handler is set on the controller that run has just made; the fixture's own handler
          // sits on a different one.
          c->set_handler([&](const TunnelEvent& e) { handled.push_back(e); });
          c->stop([&](const std::string&) { ++stop_failures; });
        },
        first);

    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, SystemTunnelController::kCancelledText);
    for (const auto& p : prefs->profiles) EXPECT_TRUE(p.connection->starts.empty());
    EXPECT_EQ(stop_failures, 0);
    ASSERT_FALSE(handled.empty()) << "the stop reports the status";
    EXPECT_EQ(handled.back().kind, TunnelEvent::Kind::status);
    // A stop loads the list once to find the profiles and does not save, reload or fetch a login.
    expect_first_stopped_at(at, 1, 0, 0, 0);
  }
}

TEST_F(ControllerTest, AStopSupersededBeforeItsProfilesLoadSaysNothing) {
  int failures = 0;
  // Handed out once, so the load of the first stop fails and that of the second succeeds.
  prefs->load_all_error = Error{"NEVPNErrorDomain", 5, "x"};
  controller->stop([&](const std::string&) { ++failures; });
  controller->stop([&](const std::string&) { ++failures; });
  q->run_ready();
  EXPECT_EQ(failures, 0) << "the first stop's failure belongs to a superseded stop";
  // The superseded stop did not even use up a number, so the event of the second one is number 1.
  EXPECT_THAT(events, ElementsAre(status(1, 1)));
}

// --- the starting connection's end ----------------------------------------------------------

struct Ending {
  const char* name;
  VpnStatus status;
  // What the connection gives when asked why it ended; nullopt when it has no reason.
  std::optional<Error> last_error;
  std::optional<std::string> failure_text;  // nullopt: a plain status event
};

TEST_F(ControllerTest, AStartThatFallsBackReportsTheTunnelsReasonUnderTheSameNumber) {
  make_ready();
  // Both disconnected and invalid count as the end of a start. Code 1004 gets its own text only in
  // the tunnel's domain, and 1008 has none even there.
  const std::vector<Ending> cases = {
      {"rejected account", VpnStatus::disconnected, Error{kTunnelDomain, 1003, "x"},
       "当前账号暂时无法使用这条线路。请重新登录或更换线路。"},
      {"timed out", VpnStatus::disconnected, Error{kTunnelDomain, 1004, "x"}, "启动加速超时。请重试或更换线路。"},
      {"cancelled", VpnStatus::invalid, Error{kTunnelDomain, 1005, "x"}, "已取消启动加速。"},
      {"path lost", VpnStatus::disconnected, Error{kTunnelDomain, 1006, "x"}, "当前线路连接中断。请重试或更换线路。"},
      {"busy", VpnStatus::disconnected, Error{kTunnelDomain, 1008, "x"}, SystemTunnelController::kStartFallbackText},
      {"system error", VpnStatus::disconnected, Error{"NEVPNConnectionErrorDomain", 1004, "x"},
       SystemTunnelController::kStartFallbackText},
      {"no error", VpnStatus::disconnected, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prefs->profiles.clear();
    auto conn = prefs->add_profile(kTunnelId, good_config(), VpnStatus::disconnected);
    conn->last_error = c.last_error;
    start();
    q->run_ready();
    // Drops the connecting notification, which has already taken the number after the
    // completion's.
    events.clear();
    conn->set_status(c.status);
    q->run_ready();
    ASSERT_EQ(events.size(), 1u);
    // The start's completion, then the connecting notification, then this one.
    const long seq = completions.back().seq + 2;
    // With a completion numbered 7, the connecting status is 8 and this ending 9, whether or not a
    // reason turns it into a failure. Fetching the reason takes no number of its own.
    if (c.failure_text) EXPECT_EQ(events[0], failure(*c.failure_text, seq));
    else EXPECT_EQ(events[0], status(static_cast<long>(c.status), seq));
    // Also holds for the row without an error, since only asking shows that there is no reason.
    EXPECT_EQ(conn->fetch_calls, 1);

    // Once ended, the connection is no longer the starting one.
    conn->set_status(VpnStatus::disconnected);
    q->run_ready();
    ASSERT_EQ(events.size(), 2u);
    // A repeated disconnect passes as a plain status under the next number, and the reason is not
    // asked for again.
    EXPECT_EQ(events[1], status(1, seq + 1));
    EXPECT_EQ(conn->fetch_calls, 1);
  }
}

TEST_F(ControllerTest, AStopLeavesNoStartingConnectionToExplain) {
  make_ready();
  for (VpnStatus ending : {VpnStatus::disconnected, VpnStatus::invalid}) {
    SCOPED_TRACE(static_cast<int>(ending));
    prefs->profiles.clear();
    auto conn = prefs->add_profile(kTunnelId, good_config(), VpnStatus::disconnected);
    // Would come out as the failure text for 1006 if the stopped start still counted as the
    // starting one.
    conn->last_error = Error{kTunnelDomain, 1006, "x"};
    start();
    q->run_ready();
    ASSERT_EQ(conn->starts.size(), 1u);
    controller->stop([](const std::string&) {});
    q->run_ready();
    events.clear();
    // The user's stop ends the start: its end is a status, not the start's failure.
    conn->set_status(ending);
    q->run_ready();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, TunnelEvent::Kind::status);
    EXPECT_EQ(events[0].code, static_cast<long>(ending));
    EXPECT_EQ(conn->fetch_calls, 0);
  }
}

TEST_F(ControllerTest, IntermediateStatesOfTheStartPassAsStatuses) {
  make_ready();
  auto conn = prefs->add_profile(kTunnelId, good_config(), VpnStatus::disconnected);
  // A reason is at hand all the time, so a controller that asked too early would give a failure
  // event here.
  conn->last_error = Error{kTunnelDomain, 1006, "x"};
  start();
  q->run_ready();
  events.clear();
  // None of these ends the start, not even disconnecting. The reason is fetched only once the
  // connection is disconnected or invalid.
  for (auto s : {VpnStatus::reasserting, VpnStatus::disconnecting, VpnStatus::connecting}) {
    conn->set_status(s);
    q->run_ready();  // a notification reads the status when it arrives
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].code, 4);
  EXPECT_EQ(events[1].code, 5);
  EXPECT_EQ(events[2].code, 2);
  EXPECT_EQ(conn->fetch_calls, 0);
  // Order and further notices are left open, because the activation and the start log at this
  // level too.
  EXPECT_THAT(log_messages(LogLevel::notice), ::testing::IsSupersetOf({"vpn_status=4", "vpn_status=5", "vpn_status=2"}));
}

// --- refresh, stop and which profile is ours -------------------------------------------------

struct OwnCase {
  const char* name;
  std::string bundle_id;
  // A nullopt leaves the profile without any configuration, and it still counts as ours.
  std::optional<json::Value> configuration;
  bool own;
};

TEST_F(ControllerTest, OnlyProfilesOfOurProviderWithoutTheKeychainMarkAreOurs) {
  // A profile is ours when its provider equals the identifier exactly and its configuration does
  // not hold keychainVerification as the boolean true. The text "true" and the number 1 are no
  // mark, and the identifier with .extra behind it is another provider.
  const std::vector<OwnCase> cases = {
      {"plain", kTunnelId, good_config(), true},
      {"no configuration", kTunnelId, std::nullopt, true},
      {"mark false", kTunnelId, json::Value{{"keychainVerification", false}}, true},
      {"mark as text", kTunnelId, json::Value{{"keychainVerification", "true"}}, true},
      {"mark as number", kTunnelId, json::Value{{"keychainVerification", 1}}, true},
      {"marked", kTunnelId, json::Value{{"keychainVerification", true}}, false},
      {"other provider", "com.example.vpn", good_config(), false},
      {"no provider", "", good_config(), false},
      {"provider prefix", std::string(kTunnelId) + ".extra", good_config(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prefs->profiles.clear();
    auto conn = prefs->add_profile(c.bundle_id, c.configuration, VpnStatus::connected);
    conn->set_status(VpnStatus::connected, kConnectedAt);
    // Lets notifications caused by the preparation arrive before the list is cleared, so that what
    // remains comes from the refresh alone.
    q->run_ready();
    events.clear();
    controller->refresh();
    q->run_ready();
    ASSERT_EQ(events.size(), 1u);
    // A foreign profile counts like none at all: the refresh reports 1 without a time, although
    // that profile is connected.
    EXPECT_EQ(events[0].code, c.own ? 3 : 1);
    EXPECT_EQ(events[0].since_ms, c.own ? std::optional<std::int64_t>(kConnectedAt) : std::nullopt);
    controller->stop({});
    q->run_ready();
    EXPECT_EQ(conn->stop_calls, c.own ? 1 : 0);
  }
}

TEST_F(ControllerTest, RefreshAndStopPreferTheRunningOwnProfile) {
  // The wanted profile is added last, behind an idle one of ours and two connected ones that are
  // not. Picking simply the first own or the first connected profile would give the wrong one.
  auto foreign = prefs->add_profile("com.example.vpn", std::nullopt, VpnStatus::connected);
  auto idle = prefs->add_profile(kTunnelId, good_config(), VpnStatus::disconnected);
  auto marked = prefs->add_profile(kTunnelId, json::Value{{"keychainVerification", true}}, VpnStatus::connected);
  auto running = prefs->add_profile(kTunnelId, good_config(), VpnStatus::connected);
  running->set_status(VpnStatus::connected, kConnectedAt);
  q->run_ready();

  controller->refresh();
  q->run_ready();
  EXPECT_THAT(events, ElementsAre(status(3, 1, kConnectedAt)));
  EXPECT_EQ(running->live_observers(), 1u);
  EXPECT_EQ(idle->live_observers(), 0u);

  // Only the observed connection's changes reach the handler.
  foreign->set_status(VpnStatus::disconnecting);
  // This profile is ours, but it is not the observed one, so its change stays unreported like the
  // foreign one's.
  idle->set_status(VpnStatus::connecting);
  q->run_ready();
  EXPECT_EQ(events.size(), 1u);
  // Put back to rest, so that the stop again finds a single own profile under way.
  idle->set_status(VpnStatus::disconnected);
  q->run_ready();

  controller->stop([](const std::string&) { ADD_FAILURE(); });
  q->run_ready();
  EXPECT_EQ(idle->stop_calls, 1) << "every own profile is stopped, whatever its status";
  EXPECT_EQ(running->stop_calls, 1);
  EXPECT_EQ(foreign->stop_calls, 0);
  EXPECT_EQ(marked->stop_calls, 0);
  // The stop reports the preferred profile, then its disconnect notifications follow.
  ASSERT_GE(events.size(), 2u);
  // The stop's report takes the number right after the refresh. How many notifications follow is
  // left open, so only the code of the last event is checked.
  EXPECT_EQ(events[1].seq, 2);
  EXPECT_EQ(events.back().code, 1);
}

TEST_F(ControllerTest, WithoutARunningProfileTheFirstOwnIsObserved) {
  auto a = prefs->add_profile(kTunnelId, good_config(), VpnStatus::disconnected);
  // Neither profile is under way, so the order of the list decides.
  auto b = prefs->add_profile(kTunnelId, good_config(), VpnStatus::invalid);
  controller->refresh();
  // Unlike a second stop, a second refresh does not silence the first: both report, as 1 and 2.
  controller->refresh();
  q->run_ready();
  EXPECT_THAT(events, ElementsAre(status(1, 1), status(1, 2)));
  EXPECT_EQ(a->live_observers(), 1u) << "each refresh replaces the observation";
  EXPECT_EQ(b->live_observers(), 0u);
}

TEST_F(ControllerTest, RefreshWithNoProfileReportsDisconnected) {
  for (bool absent : {false, true}) {
    SCOPED_TRACE(absent ? "absent list" : "empty list");
    // The fake can answer with no list at all instead of an empty one, and both have to mean that
    // there is no profile.
    prefs->absent_list_when_empty = absent;
    events.clear();
    controller->refresh();
    q->run_ready();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 1);
    EXPECT_EQ(events[0].since_ms, std::nullopt);
  }
}

TEST_F(ControllerTest, LoadFailuresOfRefreshAndStopUseTheirOwnTexts) {
  prefs->load_all_error = Error{"NEVPNErrorDomain", 5, "permission denied"};
  controller->refresh();
  q->run_ready();
  EXPECT_THAT(events, ElementsAre(failure(SystemTunnelController::kRefreshFallbackText, 1)));

  std::vector<std::string> stop_messages;
  // Set again because the refresh has used up the first one.
  prefs->load_all_error = Error{"NEVPNErrorDomain", 5, "permission denied"};
  controller->stop([&](const std::string& m) {
    EXPECT_TRUE(q->is_current());
    stop_messages.push_back(m);
  });
  q->run_ready();
  // The same error gives a different text than in the refresh. Its domain is not the tunnel's, so
  // the fallback of the operation decides.
  EXPECT_THAT(stop_messages, ElementsAre(SystemTunnelController::kStopFallbackText));
  EXPECT_EQ(events.size(), 1u) << "a failed stop sends no event";
  EXPECT_THAT(log_messages(LogLevel::error),
              ElementsAre("vpn_error domain=NEVPNErrorDomain code=5", "vpn_error domain=NEVPNErrorDomain code=5"));
}

TEST_F(ControllerTest, RefreshDoesNotCancelAStart) {
  make_ready();
  start();
  // Called before the queue has run, so the refresh and the start are under way together.
  controller->refresh();
  q->run_ready();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].kind, TunnelEvent::Kind::status);
}

TEST_F(ControllerTest, EventsWithoutAHandlerAreDropped) {
  // Takes away the handler from SetUp. The refresh still runs to its end and must not call the
  // empty function.
  controller->set_handler(nullptr);
  controller->refresh();
  q->run_ready();
  EXPECT_TRUE(events.empty());
}

// --- messages ---------------------------------------------------------------------------------

TEST_F(ControllerTest, UserMessageMapsOnlyTheTunnelsFourCodes) {
  // Differs from the controller's own texts, so a row shows that the caller's fallback came back.
  const std::string fallback = "fallback";
  // The codes around the four, such as 1002 and 1007, would show a range test in place of exact
  // codes. The domain with a trailing space and the one in lower case show that it is compared as
  // it stands.
  const std::vector<std::pair<Error, std::string>> cases = {
      {{kTunnelDomain, 1003, ""}, "当前账号暂时无法使用这条线路。请重新登录或更换线路。"},
      {{kTunnelDomain, 1004, ""}, "启动加速超时。请重试或更换线路。"},
      {{kTunnelDomain, 1005, ""}, "已取消启动加速。"},
      {{kTunnelDomain, 1006, ""}, "当前线路连接中断。请重试或更换线路。"},
      {{kTunnelDomain, 1002, ""}, fallback},
      {{kTunnelDomain, 1007, ""}, fallback},
      {{kTunnelDomain, 1008, ""}, fallback},
      {{kTunnelDomain, 1011, ""}, fallback},
      {{"TolvexMacKelm.Tunnel ", 1003, ""}, fallback},
      {{"tolvexmackelm.tunnel", 1003, ""}, fallback},
      {{"POSIX", 1004, ""}, fallback},
  };
  for (const auto& [error, text] : cases) {
    log.entries.clear();
    // The mapping also writes the log entry. That entry has the domain and code even where the
    // user only gets the fallback, so the cause can still be found.
    EXPECT_EQ(controller->user_message(error, fallback), text) << error.domain << " " << error.code;
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].message, "vpn_error domain=" + error.domain + " code=" + std::to_string(error.code));
    EXPECT_EQ(log.entries[0].level, LogLevel::error);
    EXPECT_EQ(log.entries[0].category, "TunnelAcceptance");
    EXPECT_EQ(log.entries[0].subsystem, "com.tolvex.mac.kelm");
  }
}

TEST_F(ControllerTest, PendingStepsOfAControllerThatIsGoneDoNothing) {
  make_ready();
  prefs->add_profile(kTunnelId, good_config(), VpnStatus::disconnected);
  start();
  controller->refresh();
  // Goes away while the start and the refresh still have work in the queue. That work finds no
  // controller and ends there, without calling the completion, so a caller cannot count on an
  // answer once the controller is destroyed.
  controller.reset();
  q->run_ready();
  EXPECT_TRUE(completions.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(prefs->save_calls, 0);
}

}  // namespace
}  // namespace tvx::app
