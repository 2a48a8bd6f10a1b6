// The C ABI: creation from a configuration text, the fixed replies, the reply
// envelope and its key order, and calls from several threads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/temp_dir.h"
#include "tvx_client.h"

namespace tvx {
namespace {

using testing::TempDir;

// Lets a failed ASSERT, which returns from the test at once, still destroy the client. unique_ptr
// skips the deleter for a null pointer, so a failed creation needs no special case.
struct HandleCloser {
  void operator()(TvxClientHandle* h) const { tvx_client_destroy(h); }
};
using Handle = std::unique_ptr<TvxClientHandle, HandleCloser>;

// Copies the reply before handing the C string back to tvx_string_free, so callers hold plain
// std::string values and have nothing to release. A null reply is recorded as a failure and
// becomes "", which lets the test carry on to its own comparison.
std::string take(char* s) {
  EXPECT_NE(s, nullptr);
  std::string out = s ? s : "";
  tvx_string_free(s);
  return out;
}

// Goes through the JSON writer rather than joining strings, so a path with quotes or backslashes
// is still valid JSON.
std::string config_for(const std::string& dir) { return json::write_compact(json::Value{{"data_dir", dir}}); }

// Every object of the text lists its keys in ascending byte order.
void expect_keys_ascending(const json::Ordered& v, const std::string& where = "$") {
  if (v.is_object()) {
    std::string prev;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The first key has no predecessor to compare with; without the flag, an empty first key
      // would be compared with the empty `prev` and fail. The strict less-than also refuses equal
      // neighbours: "data", "ok" passes, "ok", "data" does not.
      if (!first) {
        EXPECT_LT(prev, it.key()) << where;
      }
      prev = it.key();
      first = false;
      expect_keys_ascending(it.value(), where + "." + it.key());
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) expect_keys_ascending(v[i], where + "[" + std::to_string(i) + "]");
  }
}

// Points TMPDIR at a test directory for one scope and restores it afterwards, also when an ASSERT
// leaves the test early. The environment belongs to the whole process, so no other thread should
// be reading it meanwhile.
class EnvGuard {
 public:
  explicit EnvGuard(const std::string& tmpdir) {
    const char* old = ::getenv("TMPDIR");
    // The value is copied before setenv runs, because the pointer from getenv may not outlive that
    // call.
    if (old) old_ = old;
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  // Empty means TMPDIR was unset before; the destructor then unsets it instead of leaving an empty
  // value.
  std::optional<std::string> old_;
};

// Whole texts are compared, so key order counts too: here "ok" comes before "error", unlike the
// ascending order that the envelope test below requires.
TEST(Abi, FixedReplies) {
  EXPECT_EQ(take(tvx_client_invoke(nullptr, "{}")),
            R"({"ok":false,"error":{"code":"NO_CLIENT","message":"核心未创建"}})");
  // With both arguments null the missing client wins over the missing request: NO_CLIENT, not
  // BAD_UTF8.
  EXPECT_EQ(take(tvx_client_invoke(nullptr, nullptr)),
            R"({"ok":false,"error":{"code":"NO_CLIENT","message":"核心未创建"}})");

  TempDir tmp;
  Handle h(tvx_client_create(config_for(tmp.path()).c_str()));
  ASSERT_TRUE(h);
  EXPECT_EQ(take(tvx_client_invoke(h.get(), nullptr)),
            R"({"ok":false,"error":{"code":"BAD_UTF8","message":"null string"}})");
  // The byte 0xff occurs nowhere in valid UTF-8. The next request fails differently: 0xe6
  // announces three bytes, but the text ends after two.
  EXPECT_EQ(take(tvx_client_invoke(h.get(), "{\"op\":\"snapshot\xff\"}")),
            R"({"ok":false,"error":{"code":"BAD_UTF8","message":"string is not utf-8"}})");
  EXPECT_EQ(take(tvx_client_invoke(h.get(), "\xe6\xa0")),
            R"({"ok":false,"error":{"code":"BAD_UTF8","message":"string is not utf-8"}})");
  EXPECT_EQ(tvx_client_copy_tunnel_login(nullptr, 1), nullptr);
  EXPECT_EQ(tvx_client_copy_tunnel_login(h.get(), 0), nullptr);
  EXPECT_EQ(tvx_client_copy_tunnel_login(h.get(), 1), nullptr);
  // Both release functions have to accept null; the helper take() relies on this for strings.
  tvx_string_free(nullptr);
  tvx_client_destroy(nullptr);
}

TEST(Abi, CreateReadsOnlyTextMembers) {
  EXPECT_EQ(tvx_client_create(nullptr), nullptr);
  EXPECT_EQ(tvx_client_create("{\"data_dir\":\"\xff\"}"), nullptr);

  TempDir tmp;
  EnvGuard env(tmp.path());
  // Each of these falls back to the default directory under TMPDIR.
  for (const char* cfg : {"", "[]", "not json", R"({"data_dir":5})", R"({"data_dir":null,"other":1})"}) {
    SCOPED_TRACE(cfg);
    // Clears what the previous configuration left, so that device.id below can only come from this
    // creation.
    std::filesystem::remove_all(tmp.file("tolvex-mac-kelm"));
    Handle h(tvx_client_create(cfg));
    ASSERT_TRUE(h);
    EXPECT_TRUE(tmp.has("tolvex-mac-kelm/device.id"));
  }

  // A text counts as given; a relative path is used as written.
  std::string cwd = std::filesystem::current_path();
  // The working directory is shared by the whole process. The block below uses EXPECT rather than
  // ASSERT, so a failure there still reaches the chdir back, and both handles are closed before
  // it.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  {
    Handle rel(tvx_client_create(R"({"data_dir":"rel/dir"})"));
    EXPECT_TRUE(rel);
    // An empty text is not the same as a missing member: the files land in the working directory
    // itself, so device.id appears directly under tmp and not under tolvex-mac-kelm.
    Handle empty(tvx_client_create(R"({"data_dir":""})"));
    EXPECT_TRUE(empty);
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(tmp.has("rel/dir/install.id"));
  EXPECT_TRUE(tmp.has("device.id"));
}

TEST(Abi, CreateFailsOnBrokenStateFile) {
  TempDir tmp;
  tmp.write("session.json", "{\"uid\":1}");
  // The session lacks required members such as the token. Creation returns null instead of
  // starting as if nobody were logged in.
  EXPECT_EQ(tvx_client_create(config_for(tmp.path()).c_str()), nullptr);
}

TEST(Abi, ReplyEnvelopeKeysAscendAtEveryDepth) {
  TempDir tmp;
  tmp.write("lines.json", R"({"citys":[{"name":"hk-01","region":"hk","city":"香港"},{"name":"us-02","region":"us"}]})");
  tmp.write("session.json",
            R"({"uid":9,"token":"x","login_type":1,"is_expire":false,"expire_time":4000000000,"vip_type":1,"phone":"1"})");
  Handle h(tvx_client_create(config_for(tmp.path()).c_str()));
  ASSERT_TRUE(h);
  take(tvx_client_invoke(h.get(), R"({"op":"agree_privacy","agreed":true})"));
  take(tvx_client_invoke(h.get(), R"({"op":"select_line","key":"us-02"})"));

  for (const char* req : {R"({"op":"snapshot"})", R"({"op":"nope"})", R"({"op":"filter_lines"})", "{"}) {
    SCOPED_TRACE(req);
    std::string text = take(tvx_client_invoke(h.get(), req));
    auto parsed = json::Ordered::parse(text);
    expect_keys_ascending(parsed);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The city comes from the cached lines.json, so each of these replies has to carry client
    // data, even the one to the truncated request "{".
    EXPECT_NE(text.find("香港"), std::string::npos);  // raw UTF-8, no escapes
    bool ok = parsed["ok"].get<bool>();
    // A success has two top-level members, a failure three.
    EXPECT_EQ(parsed.size(), ok ? 2u : 3u);
  }
  // A request without an op still has to bring the data. The selected line shows that the earlier
  // select_line call took effect.
  auto ok = json::Value::parse(take(tvx_client_invoke(h.get(), "{}")));
  EXPECT_EQ(ok["data"]["selected_line"]["key"], "us-02");
  EXPECT_EQ(ok["data"]["membership"]["source"], "account");
}

TEST(Abi, CallsFromManyThreadsRunOneAtATime) {
  TempDir tmp;
  Handle h(tvx_client_create(config_for(tmp.path()).c_str()));
  ASSERT_TRUE(h);
  take(tvx_client_invoke(h.get(), R"({"op":"agree_privacy","agreed":true})"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it; the handle is captured by
    // reference and therefore has to outlive the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Adding the thread number makes neighbouring threads ask for opposite values at the same
        // step.
        std::string req = std::string(R"({"op":"set_no_auto_route","value":)") + ((t + i) % 2 ? "true" : "false") + "}";
        char* reply = tvx_client_invoke(h.get(), req.c_str());
        // The compared tail is 11 characters long. It is enough because keys ascend, which puts
        // "ok" last, after "data".
        EXPECT_EQ(std::string(reply).substr(std::string(reply).size() - 11), R"(,"ok":true})");
        tvx_string_free(reply);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which value wins depends on scheduling, so only the form is checked: overlapping writes could
  // leave a file that is not one JSON document.
  EXPECT_TRUE(json::parse_strict(tmp.read("ui.json")));
}

}  // namespace
}  // namespace tvx
