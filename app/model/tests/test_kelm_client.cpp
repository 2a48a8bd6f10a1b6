/*
 * Checks how KelmClient stands between the app and the core: it builds the configuration text,
 * creates a handle, runs calls on its own queue and answers on the main queue. A request is
 * encoded, passed to the core as text, and the text that returns is checked, freed and turned into
 * a reply or a login. FakeCore scripts those texts and counts what was freed and destroyed; tests
 * that give no core run the real one. Both queues are manual, so a test decides when each half of
 * a call happens.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/kelm_client.h"
#include "platform/manual_queue.h"
#include "support/fake_core.h"
#include "support/temp_dir.h"

namespace tvx::app {
namespace {

using platform::ManualQueue;
using testing::FakeCore;
using testing::TempDir;

// Gives an empty string when there is no error or its code is not text, so a comparison fails
// cleanly instead of following a null pointer.
std::string code_of(const json::Value& reply) {
  const json::Value* error = json::get_member(reply, "error");
  const std::string* code = error ? json::get_string(*error, "code") : nullptr;
  return code ? *code : "";
}
std::string message_of(const json::Value& reply) {
  const json::Value* error = json::get_member(reply, "error");
  const std::string* m = error ? json::get_string(*error, "message") : nullptr;
  return m ? *m : "";
}

// Fills in fixed values around the support directory. "en-GB" stands first among the languages,
// and it is the one the handle test expects in the configuration.
ClientEnvironment env_with_support(const std::string& dir) {
  ClientEnvironment env;
  env.application_support_dir = dir;
  env.temporary_dir = "/tmp";
  env.short_version = "2.3.4";
  env.os_version = "6.1.0";
  env.preferred_languages = {"en-GB", "zh-Hans-CN"};
  return env;
}

// A null core leaves the default of Options in place, which is how some tests reach the real core.
// Without data_dir the client derives the directory from the environment.
KelmClient::Options options(ClientEnvironment env, app::CoreLibrary* core = nullptr,
                            std::optional<std::string> data_dir = std::nullopt) {
  KelmClient::Options o;
  o.environment = std::move(env);
  if (core != nullptr) o.core = core;
  o.data_dir = std::move(data_dir);
  return o;
}

// Owns the two queues and hands work to each client it makes. The helpers submit a call, drain
// both queues and insist on exactly one answer.
struct Fixture {
  std::shared_ptr<ManualQueue> main = ManualQueue::create();
  std::shared_ptr<ManualQueue> work = ManualQueue::create();

  std::shared_ptr<KelmClient> make(KelmClient::Options options) {
    options.queue = work;
    return KelmClient::create(main, std::move(options));
  }
  // Runs the client's queue, then the main queue.
  void drain() {
    // Repeats until a pass runs nothing, because a reply on the main queue may submit another
    // call.
    while (work->run_ready() + main->run_ready() > 0) {
    }
  }
  json::Value call(KelmClient& client, json::Value request) {
    // Replies are collected in a list so that a second answer shows up as a wrong size instead of
    // silently replacing the first. If none comes, the check fails and a null value is returned,
    // as front() on an empty list would be undefined.
    std::vector<json::Value> got;
    client.invoke(std::move(request), [&](json::Value r) { got.push_back(std::move(r)); });
    drain();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json::Value() : got.front();
  }
  std::optional<json::Value> login(KelmClient& client, std::uint64_t uid) {
    // The counter is needed because nullopt is also a legitimate answer; without it a callback
    // that never ran would look like a refused login.
    int calls = 0;
    std::optional<json::Value> got;
    client.copy_tunnel_login(uid, [&](std::optional<json::Value> l) {
      ++calls;
      got = std::move(l);
    });
    drain();
    EXPECT_EQ(calls, 1);
    return got;
  }
};

// The support directory falls back to the temporary one, the version to 1.0.0 and the language to
// zh-Hans; of several languages the first is taken. A trailing separator is not doubled, so
// "/data/" gives "/data/TolvexMacKelm". An explicit directory is used as it stands, with no folder
// name added and its final slash kept.
TEST(ClientConfiguration, FallbacksOfEachKey) {
  struct Case {
    const char* name;
    std::optional<std::string> support;
    std::string temporary;
    std::optional<std::string> version;
    std::vector<std::string> languages;
    std::optional<std::string> explicit_dir;
    json::Value want;
  };
  const std::vector<Case> cases = {
      {"all given", "/home/u/.local/share", "/tmp", "2.3.4", {"zh-Hant-TW", "en"}, std::nullopt,
       {{"data_dir", "/home/u/.local/share/TolvexMacKelm"}, {"app_version", "2.3.4"}, {"os_version", "6.1.0"},
        {"language", "zh-Hant-TW"}}},
      {"no support dir", std::nullopt, "/var/tmp", std::nullopt, {}, std::nullopt,
       {{"data_dir", "/var/tmp/TolvexMacKelm"}, {"app_version", "1.0.0"}, {"os_version", "6.1.0"},
        {"language", "zh-Hans"}}},
      {"trailing separators", "/data/", "/tmp/", "1.2", {"en"}, std::nullopt,
       {{"data_dir", "/data/TolvexMacKelm"}, {"app_version", "1.2"}, {"os_version", "6.1.0"}, {"language", "en"}}},
      {"explicit dir unchanged", "/data", "/tmp", "1.2", {"en"}, std::string("/elsewhere/state/"),
       {{"data_dir", "/elsewhere/state/"}, {"app_version", "1.2"}, {"os_version", "6.1.0"}, {"language", "en"}}},
  };
  for (const auto& c : cases) {
    // The members are filled by position: support directory, temporary directory, version, system
    // version, languages. Reordering ClientEnvironment would need a change here.
    ClientEnvironment env{c.support, c.temporary, c.version, "6.1.0", c.languages};
    EXPECT_EQ(client_configuration(env, c.explicit_dir), c.want) << c.name;
  }
}

TEST(KelmClient, RealCoreCreatesItsDataDirAndAnswersOnTheMainQueue) {
  TempDir dir;
  Fixture f;
  auto client = f.make(options(env_with_support(dir.path())));
  // Nothing has been drained yet, so both the handle and the data directory must exist by the time
  // create() returns.
  ASSERT_TRUE(client->has_handle());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("TolvexMacKelm")));

  bool answered = false;
  json::Value reply;
  client->invoke({{"op", "bootstrap"}}, [&](json::Value r) {
    EXPECT_TRUE(f.main->is_current());
    answered = true;
    reply = std::move(r);
  });
  // The queues are run one at a time here instead of through drain(), to show the gap between the
  // core's work and the reply's delivery.
  f.work->run_ready();
  EXPECT_FALSE(answered) << "completions wait for the main queue";
  f.main->run_ready();
  ASSERT_TRUE(answered);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(reply["data"].contains("vpn"));
  EXPECT_EQ(reply["data"]["privacy_agreed"], false);

  // Before consent and a connect there is no tunnel login.
  EXPECT_EQ(f.login(*client, 42), std::nullopt);
  // A command behind the consent gate answers the core's own error.
  EXPECT_EQ(code_of(f.call(*client, {{"op", "refresh_lines"}})), "NEED_PRIVACY_CONSENT");
}

// Without a handle the client still answers each call, with an error of its own, so callers need
// no separate path for a failed start. The tunnel login has no error form and answers nullopt.
TEST(KelmClient, UnusableDataDirAnswersNoClientForEveryCall) {
  TempDir dir;
  dir.write("file", "not a directory");
  Fixture f;
  // A data directory under a regular file cannot be made.
  auto client = f.make(options(env_with_support(dir.path()), nullptr, dir.file("file") + "/TolvexMacKelm"));
  EXPECT_FALSE(client->has_handle());
  for (const char* op : {"bootstrap", "snapshot", "connect"}) {
    json::Value reply = f.call(*client, {{"op", op}});
    EXPECT_EQ(reply["ok"], false) << op;
    EXPECT_EQ(code_of(reply), "NO_CLIENT") << op;
    EXPECT_EQ(message_of(reply), "无法读取或初始化 Tolvex 本地数据。请检查应用的数据目录。");
    EXPECT_FALSE(reply.contains("data"));
  }
  EXPECT_EQ(f.login(*client, 1), std::nullopt);
}

// Text that is not a JSON object gives BAD_JSON, whether it is an array, a bare value, cut short
// or empty. No text at all gives FFI instead. A well-formed error object from the core passes
// through with its own code and message.
TEST(KelmClient, RepliesThatAreNotObjectsOrMissing) {
  struct Case {
    // nullopt makes the fake core return no text, which differs from the empty string in the row
    // above it.
    std::optional<std::string> core_text;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"[1,2]", "BAD_JSON", "核心返回的不是 JSON"},
      {"3", "BAD_JSON", "核心返回的不是 JSON"},
      {"\"ok\"", "BAD_JSON", "核心返回的不是 JSON"},
      {"{\"ok\":true", "BAD_JSON", "核心返回的不是 JSON"},
      {"", "BAD_JSON", "核心返回的不是 JSON"},
      {std::nullopt, "FFI", "核心没有返回结果"},
      {R"({"ok":false,"error":{"code":"LOCK","message":"核心锁已损坏"}})", "LOCK", "核心锁已损坏"},
  };
  for (const auto& c : cases) {
    FakeCore core;
    core.invoke_result = c.core_text;
    Fixture f;
    auto client = f.make(options(env_with_support("/nowhere"), &core));
    json::Value reply = f.call(*client, {{"op", "snapshot"}});
    EXPECT_EQ(reply["ok"], false) << c.core_text.value_or("NULL");
    EXPECT_EQ(code_of(reply), c.code) << c.core_text.value_or("NULL");
    EXPECT_EQ(message_of(reply), c.message);
    // Holds for the rejected texts too: the client must give back a text even when it cannot parse
    // it.
    EXPECT_EQ(core.freed, core.handed_out) << "every core text goes back";
  }
}

TEST(KelmClient, RequestThatCannotBeEncodedNeverReachesTheCore) {
  FakeCore core;
  Fixture f;
  auto client = f.make(options(env_with_support("/nowhere"), &core));
  // The bytes FF and FE never occur in valid UTF-8, so the request cannot become JSON text. The
  // client must answer this itself, still through the usual callback.
  json::Value reply = f.call(*client, {{"op", "select_line"}, {"key", std::string("\xff\xfe")}});
  EXPECT_EQ(code_of(reply), "BAD_JSON");
  EXPECT_EQ(message_of(reply), "无法编码请求");
  EXPECT_TRUE(core.requests.empty());

  // A good request goes through as compact JSON.
  f.call(*client, {{"op", "select_line"}, {"key", "hk-1"}});
  ASSERT_EQ(core.requests.size(), 1u);
  // The keys come out sorted, "key" before "op", although the request names them the other way
  // round.
  EXPECT_EQ(core.requests[0], R"({"key":"hk-1","op":"select_line"})");
}

TEST(KelmClient, HandleIsCreatedFromTheConfigurationText) {
  FakeCore core;
  Fixture f;
  auto client = f.make(options(env_with_support("/srv/app"), &core));
  // Checked before any drain: the configuration goes to the core while the client is being made.
  ASSERT_EQ(core.configs.size(), 1u);
  // Parsed and compared as a value, so the order of keys in the text does not matter.
  auto sent = json::parse_strict(core.configs[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, json::Value({{"data_dir", "/srv/app/TolvexMacKelm"}, {"app_version", "2.3.4"},
                                {"os_version", "6.1.0"}, {"language", "en-GB"}}));

  FakeCore refusing;
  // Makes the fake core refuse to create a handle, which must end in the same NO_CLIENT answer as
  // an unusable data directory, with no request passed on.
  refusing.create_result = std::nullopt;
  auto none = f.make(options(env_with_support("/srv/app"), &refusing));
  EXPECT_EQ(code_of(f.call(*none, {{"op", "bootstrap"}})), "NO_CLIENT");
  EXPECT_TRUE(refusing.requests.empty());
  none.reset();
  EXPECT_EQ(refusing.destroyed, 0) << "no handle, nothing to destroy";
}

// A login is handed over only if the core's text is an object whose values are all text, with the
// three expected keys present and not empty. The uid must match the requested one as text, so
// "077" fails for 77. An extra text key is merely dropped, while an extra number spoils the whole
// login.
TEST(KelmClient, TunnelLoginChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> core_text;
    std::optional<json::Value> want;
  };
  const json::Value good = {{"loginUid", "77"}, {"loginToken", "tok"}, {"loginDevInfo", "ZGV2"}};
  const std::vector<Case> cases = {
      {"exact", R"({"loginUid":"77","loginToken":"tok","loginDevInfo":"ZGV2"})", good},
      {"extra key dropped", R"({"loginUid":"77","loginToken":"tok","loginDevInfo":"ZGV2","x":"y"})", good},
      {"other account", R"({"loginUid":"78","loginToken":"tok","loginDevInfo":"ZGV2"})", std::nullopt},
      {"leading zero", R"({"loginUid":"077","loginToken":"tok","loginDevInfo":"ZGV2"})", std::nullopt},
      {"empty token", R"({"loginUid":"77","loginToken":"","loginDevInfo":"ZGV2"})", std::nullopt},
      {"empty device info", R"({"loginUid":"77","loginToken":"tok","loginDevInfo":""})", std::nullopt},
      {"missing device info", R"({"loginUid":"77","loginToken":"tok"})", std::nullopt},
      {"uid as number", R"({"loginUid":77,"loginToken":"tok","loginDevInfo":"ZGV2"})", std::nullopt},
      {"non-text extra value", R"({"loginUid":"77","loginToken":"tok","loginDevInfo":"ZGV2","n":1})", std::nullopt},
      {"array", R"(["77"])", std::nullopt},
      {"not JSON", "login", std::nullopt},
      {"NULL", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeCore core;
    core.login_result = c.core_text;
    Fixture f;
    auto client = f.make(options(env_with_support("/nowhere"), &core));
    EXPECT_EQ(f.login(*client, 77), c.want) << c.name;
    // The core is asked once with the requested uid in each row, so a refusal comes from checking
    // its answer and not from skipping the call.
    EXPECT_EQ(core.login_uids, std::vector<std::uint64_t>{77}) << c.name;
    EXPECT_EQ(core.freed, core.handed_out) << c.name;
  }
}

// Logins and commands share one queue, so a login asked for between two commands is also answered
// between them. A separate path for logins would break this order.
TEST(KelmClient, RepliesKeepSubmissionOrderWithLoginsInBetween) {
  FakeCore core;
  core.login_result = R"({"loginUid":"5","loginToken":"t","loginDevInfo":"d"})";
  Fixture f;
  auto client = f.make(options(env_with_support("/nowhere"), &core));
  std::vector<std::string> order;
  client->invoke({{"op", "first"}}, [&](json::Value) { order.push_back("first"); });
  client->copy_tunnel_login(5, [&](std::optional<json::Value> l) { order.push_back(l ? "login" : "no login"); });
  client->invoke({{"op", "second"}}, [&](json::Value) { order.push_back("second"); });
  // Nothing has been drained, so neither the core's work nor a callback may run inside the
  // submitting call.
  EXPECT_TRUE(order.empty()) << "invoke returns at once";
  f.drain();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "login", "second"}));
  EXPECT_EQ(core.requests, (std::vector<std::string>{R"({"op":"first"})", R"({"op":"second"})"}));
}

// Dropping the last outside reference must not pull the handle away from calls still waiting. Both
// replies are delivered, and the handle is then destroyed exactly once.
TEST(KelmClient, QueuedCallsKeepTheHandleAlive) {
  FakeCore core;
  Fixture f;
  auto client = f.make(options(env_with_support("/nowhere"), &core));
  int replies = 0;
  client->invoke({{"op", "bootstrap"}}, [&](json::Value) { ++replies; });
  client->invoke({{"op", "snapshot"}}, [&](json::Value) { ++replies; });
  // Released with two calls queued and none started, so from here on just the queued work can keep
  // the handle alive.
  client.reset();
  EXPECT_EQ(core.destroyed, 0);
  f.drain();
  EXPECT_EQ(replies, 2);
  EXPECT_EQ(core.destroyed, 1);
  EXPECT_EQ(core.invokes_at_destroy, 2) << "destroyed only after the last queued call";
}

}  // namespace
}  // namespace tvx::app
