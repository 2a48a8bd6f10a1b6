/*
 * Drives a SystemExtensionActivator against a fake extension host and a manual queue, and checks
 * which text each caller receives, which hooks run and what state remains. A call to activate
 * files a submission with the host, and the host's answer takes effect when run_ready drains the
 * queue. The activator holds one pending caller at a time, a ready state and an approval wait; the
 * wait outlives the caller's answer, so that a later completion can resume the start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/manual_queue.h"
#include "support/system_fakes.h"
#include "system/system_extension_activator.h"

namespace tvx::app {
namespace {

using platform::Error;
using platform::ExtensionReplacementAction;
using platform::ExtensionRequestResult;
using platform::LogLevel;
using ::testing::ElementsAre;

constexpr const char* kTunnelId = "com.tolvex.mac.kelm.tunnel";

class ActivatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three hooks write to one list, so a test can check their order among each other and not
    // only that each one ran.
    activator->set_bring_to_front([this] { calls.push_back("front"); });
    activator->set_open_help([this](const std::string& topic) { calls.push_back("help:" + topic); });
    activator->set_on_approval([this] { calls.push_back("approval"); });
  }

  // Appends instead of overwriting, so a caller that is answered twice shows up as two entries.
  SystemExtensionActivator::Completion record() {
    return [this](const std::optional<std::string>& m) { answers.push_back(m); };
  }

  // Members are initialised in this order, and the activator is built from the queue and the host,
  // so both have to stand before it.
  std::shared_ptr<platform::ManualQueue> q = platform::ManualQueue::create();
  std::shared_ptr<fakes::FakeSystemExtensionManager> host = std::make_shared<fakes::FakeSystemExtensionManager>();
  std::shared_ptr<SystemExtensionActivator> activator = SystemExtensionActivator::create(host, q);
  fakes::LogCapture log;
  // A nullopt entry means success; a text is the message for the user.
  std::vector<std::optional<std::string>> answers;
  std::vector<std::string> calls;
};

TEST_F(ActivatorTest, SubmitsForTheIdentifierWithTheMainQueueAsDelegateQueue) {
  activator->activate(kTunnelId, record());
  ASSERT_EQ(host->submissions.size(), 1u);
  EXPECT_EQ(host->submissions[0].identifier, kTunnelId);
  EXPECT_EQ(host->submissions[0].queue, q);
  EXPECT_TRUE(answers.empty());
  // The submission alone settles nothing: until the host answers, the caller stays pending and
  // ready stays false.
  EXPECT_FALSE(activator->ready());
}

// One row of the table below: what the host does, then everything that has to be visible
// afterwards. The answer goes to the caller, level and log describe the single log entry, and
// calls lists the hooks that ran.
struct Outcome {
  const char* name;
  std::function<void(fakes::FakeSystemExtensionManager&)> host_answer;
  std::optional<std::string> answer;
  bool ready;
  bool waits;
  LogLevel level;
  std::string log;
  std::vector<std::string> calls;
};

TEST_F(ActivatorTest, EachHostAnswerGivesItsMessageStateAndLogEntry) {
  // The wrong-location text needs both the domain and code 3: code 4 of the same domain and code 3
  // of another one get the generic text. The log line carries the code but not the domain, so both
  // code 3 rows log the same message. A reboot result is logged as a notice, although the caller
  // gets a message and ready stays false.
  const std::vector<Outcome> cases = {
      {"completed", [](auto& h) { h.finish(ExtensionRequestResult::completed); }, std::nullopt, true, false,
       LogLevel::notice, "system_extension_finished result=0", {}},
      {"after reboot", [](auto& h) { h.finish(ExtensionRequestResult::will_complete_after_reboot); },
       SystemExtensionActivator::kRestartNeededText, false, false, LogLevel::notice,
       "system_extension_finished result=1", {}},
      {"wrong location",
       [](auto& h) { h.fail(Error{platform::kSystemExtensionErrorDomain, 3, "unsupported parent bundle location"}); },
       SystemExtensionActivator::kWrongLocationText, false, false, LogLevel::error, "system_extension_failed code=3",
       {}},
      {"other failure of the domain",
       [](auto& h) { h.fail(Error{platform::kSystemExtensionErrorDomain, 4, "extension not found"}); },
       SystemExtensionActivator::kGenericFailureText, false, false, LogLevel::error, "system_extension_failed code=4",
       {}},
      {"code 3 of another domain", [](auto& h) { h.fail(Error{platform::kPosixErrorDomain, 3, "No such process"}); },
       SystemExtensionActivator::kGenericFailureText, false, false, LogLevel::error, "system_extension_failed code=3",
       {}},
      {"needs approval", [](auto& h) { h.needs_approval(); }, SystemExtensionActivator::kApprovalNeededText, false,
       true, LogLevel::notice, "system_extension_needs_approval", {"help:network-privilege"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own host and activator, since readiness and the approval wait would
    // otherwise carry over to the next row.
    auto host2 = std::make_shared<fakes::FakeSystemExtensionManager>();
    auto a = SystemExtensionActivator::create(host2, q);
    std::vector<std::string> hooks;
    a->set_open_help([&](const std::string& topic) { hooks.push_back("help:" + topic); });
    a->set_bring_to_front([&] { hooks.push_back("front"); });
    a->set_on_approval([&] { hooks.push_back("approval"); });
    std::vector<std::optional<std::string>> got;
    // The capture is shared by the rows; without this, the check for exactly one entry would also
    // count those of earlier rows.
    log.entries.clear();

    a->activate(kTunnelId, [&](const std::optional<std::string>& m) { got.push_back(m); });
    c.host_answer(*host2);
    q->run_ready();

    EXPECT_THAT(got, ElementsAre(c.answer));
    EXPECT_EQ(a->ready(), c.ready);
    EXPECT_EQ(a->waits_for_approval(), c.waits);
    EXPECT_EQ(hooks, c.calls);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].message, c.log);
    EXPECT_EQ(log.entries[0].level, c.level);
    EXPECT_EQ(log.entries[0].subsystem, "com.tolvex.mac.kelm");
    EXPECT_EQ(log.entries[0].category, "SystemExtension");
  }
}

TEST_F(ActivatorTest, ApprovalAnswersAtOnceThenResumesExactlyOnceWhenTheUserApproves) {
  activator->activate(kTunnelId, record());
  // The approval request answers the caller with a text straight away, so a start does not hang
  // while the user decides. Only the wait stays open.
  host->needs_approval();
  q->run_ready();
  EXPECT_THAT(answers, ElementsAre(std::optional<std::string>(SystemExtensionActivator::kApprovalNeededText)));
  EXPECT_THAT(calls, ElementsAre("help:network-privilege"));

  // The host reports completion once the user granted the privilege.
  host->finish(ExtensionRequestResult::completed);
  q->run_ready();
  EXPECT_EQ(answers.size(), 1u) << "the earlier caller is not answered again";
  // The order counts: the app is in front before the approval hook runs, which is the hook that
  // lets a start resume.
  EXPECT_THAT(calls, ElementsAre("help:network-privilege", "front", "approval"));
  EXPECT_TRUE(activator->ready());
  EXPECT_FALSE(activator->waits_for_approval());

  // A later completion (a new run of the same request) does not resume again.
  host->finish(ExtensionRequestResult::completed);
  q->run_ready();
  // The first completion closed the wait, so the second finds nothing to resume.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "approval"), 1);
}

TEST_F(ActivatorTest, StartsWhileWaitingForApprovalOpenTheHelpOnlyOncePerWait) {
  // Each press of the start button activates again; the host asks again each time.
  for (int press = 0; press < 3; ++press) {
    // The caller of the round before has already been answered, so none of the three is cancelled
    // by the next activate.
    activator->activate(kTunnelId, record());
    host->needs_approval();
    q->run_ready();
  }
  EXPECT_EQ(answers.size(), 3u) << "every start is answered with the approval text";
  for (const auto& a : answers) EXPECT_EQ(a, std::optional<std::string>(SystemExtensionActivator::kApprovalNeededText));
  // The first press opened a wait that is still on, so the later requests answer their callers and
  // leave the help alone.
  EXPECT_THAT(calls, ElementsAre("help:network-privilege"));

  // Granted, then a later run of the app's tunnel needs it again (a new build): a new wait, a new help.
  host->finish(ExtensionRequestResult::completed);
  q->run_ready();
  activator->activate(kTunnelId, record());
  host->needs_approval();
  q->run_ready();
  EXPECT_THAT(calls, ElementsAre("help:network-privilege", "front", "approval", "help:network-privilege"));
}

TEST_F(ActivatorTest, ApprovalFollowedByRebootResultKeepsWaitingAndDoesNotResume) {
  activator->activate(kTunnelId, record());
  host->needs_approval();
  // Both answers are queued before either runs. The first answers the caller and opens the wait;
  // the second finds no caller and, unlike a completion, neither closes the wait nor runs a hook.
  host->finish(ExtensionRequestResult::will_complete_after_reboot);
  q->run_ready();
  EXPECT_THAT(answers, ElementsAre(std::optional<std::string>(SystemExtensionActivator::kApprovalNeededText)));
  EXPECT_FALSE(activator->ready());
  EXPECT_TRUE(activator->waits_for_approval());
  EXPECT_THAT(calls, ElementsAre("help:network-privilege"));
}

TEST_F(ActivatorTest, ANewerActivationCancelsTheOlderCallerAndTakesTheAnswer) {
  std::vector<std::optional<std::string>> first, second;
  activator->activate(kTunnelId, [&](const auto& m) { first.push_back(m); });
  activator->activate(kTunnelId, [&](const auto& m) { second.push_back(m); });
  // Checked before the queue is drained: the older caller is cancelled within the second activate
  // call itself.
  EXPECT_THAT(first, ElementsAre(std::optional<std::string>(SystemExtensionActivator::kCancelledText)));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(host->submissions.size(), 2u);

  // Whichever request answers, the one pending caller gets it, once.
  host->finish(ExtensionRequestResult::completed, 0);
  // The completion of the older submission, number 0, has already answered the newer caller, so
  // this one finds nobody waiting.
  host->finish(ExtensionRequestResult::completed, 1);
  q->run_ready();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_THAT(second, ElementsAre(std::nullopt));
}

TEST_F(ActivatorTest, ACompletionThatActivatesAgainIsNotAnsweredTwice) {
  int outer = 0;
  std::vector<std::optional<std::string>> inner;
  // The pending caller has to be taken out of the activator before it is called. Otherwise the
  // inner activate would cancel the outer caller, taking outer to 2, or the failure in progress
  // would also answer the new request.
  activator->activate(kTunnelId, [&](const std::optional<std::string>&) {
    ++outer;
    activator->activate(kTunnelId, [&](const auto& m) { inner.push_back(m); });
  });
  host->fail(Error{platform::kPosixErrorDomain, 5, "Input/output error"});
  q->run_ready();
  EXPECT_EQ(outer, 1);
  EXPECT_TRUE(inner.empty()) << "the new request waits for its own answer";
  host->finish(ExtensionRequestResult::completed);
  q->run_ready();
  EXPECT_THAT(inner, ElementsAre(std::nullopt));
  EXPECT_EQ(outer, 1);
}

TEST_F(ActivatorTest, AFailureOrRebootAfterReadinessLeavesOrClearsReady) {
  activator->activate(kTunnelId, record());
  host->finish(ExtensionRequestResult::completed);
  q->run_ready();
  ASSERT_TRUE(activator->ready());

  activator->activate(kTunnelId, record());
  host->fail(Error{platform::kSystemExtensionErrorDomain, 3, "unsupported parent bundle location"});
  q->run_ready();
  EXPECT_TRUE(activator->ready()) << "a failed request leaves ready as it was";

  activator->activate(kTunnelId, record());
  host->finish(ExtensionRequestResult::will_complete_after_reboot);
  q->run_ready();
  // Unlike the failure above, a reboot result withdraws the readiness gained earlier.
  EXPECT_FALSE(activator->ready());
  EXPECT_THAT(answers, ElementsAre(std::nullopt, std::optional<std::string>(SystemExtensionActivator::kWrongLocationText),
                                   std::optional<std::string>(SystemExtensionActivator::kRestartNeededText)));
}

TEST_F(ActivatorTest, AnswersReplaceWhateverTheVersions) {
  activator->activate(kTunnelId, record());
  // The delegate is asked directly, outside the queue. An upgrade, a downgrade, equal versions and
  // empty version texts get the same answer.
  auto& delegate = *host->submissions[0].delegate;
  for (auto [installed, shipped] : std::vector<std::pair<std::string, std::string>>{
           {"1.0.0", "1.0.1"}, {"2.0.0", "1.0.0"}, {"1.0.0", "1.0.0"}, {"", ""}}) {
    EXPECT_EQ(delegate.action_for_replacing(installed, shipped), ExtensionReplacementAction::replace)
        << installed << " -> " << shipped;
  }
}

TEST_F(ActivatorTest, AnswersWithoutPendingCallerOnlyChangeState) {
  // A stray answer (no activate pending) must not crash or resume anything.
  activator->activate(kTunnelId, record());
  host->finish(ExtensionRequestResult::completed);
  // The completion ahead of it takes the caller, so this failure adds no answer, and it leaves
  // ready true.
  host->fail(Error{platform::kPosixErrorDomain, 1, "Operation not permitted"});
  q->run_ready();
  EXPECT_THAT(answers, ElementsAre(std::nullopt));
  EXPECT_TRUE(activator->ready());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ActivatorTest, AnswersAfterTheActivatorIsGoneAreDropped) {
  activator->activate(kTunnelId, record());
  // The fixture gives up its reference while the caller is still pending; the answer that comes
  // later must not reach that caller.
  activator.reset();
  host->finish(ExtensionRequestResult::completed);
  q->run_ready();
  EXPECT_TRUE(answers.empty());
}

TEST(ActivatorDeathTest, ADelegateCallOffTheMainQueueEndsTheProcess) {
  // In this style each death check runs the test binary anew up to that statement instead of only
  // forking, which holds up when the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto q = platform::ManualQueue::create();
  auto a = SystemExtensionActivator::create(std::make_shared<fakes::FakeSystemExtensionManager>(), q);
  // The test body is not work of the queue, so each of these delegate calls has to end the
  // process. The empty pattern accepts whatever is printed on the way out.
  EXPECT_DEATH(a->request_finished(ExtensionRequestResult::completed), "");
  EXPECT_DEATH(a->request_needs_user_approval(), "");
  EXPECT_DEATH(a->request_failed(Error{"x", 1, "y"}), "");
}

}  // namespace
}  // namespace tvx::app
