// The dispatcher: request parsing, the consent gate and the local commands,
// driven through Client::invoke as the C ABI drives it.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/client.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

using testing::TempDir;

// Sends JSON request texts through a real Client and checks the reply, the client's own fields and
// the files in its data directory. SetUp writes this config into the test's directory and opens a
// client on it; call() sends a request and parses the answer, and code_of() reduces that to an
// error code. Operations behind the gate need consent() first, and it must run before
// block_ui_file(), because it has to save. Calling open() again replaces the client, which is how
// a test loads a ui.json or session.json it has just written.
const char* kAppConfig = R"({"citys": [
  {"name": "hk-01", "region": "hk", "city": "香港"},
  {"name": "jp-02", "region": "jp", "city": "东京"},
  {"name": "us-03", "region": "us", "city": "洛杉矶", "free": true}
]})";

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("lines.json", kAppConfig);
    open();
  }

  // Used by SetUp and again by tests as a restart. The new client is built while the old one still
  // exists; emplace then destroys the old one. A failed ASSERT leaves just this method, though in
  // SetUp it also keeps GoogleTest from running the test body.
  void open() {
    ClientConfiguration cfg;
    cfg.data_dir = tmp_.path();
    auto c = Client::open_with_advanced_network(cfg);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }

  json::Value call(const std::string& request) {
    std::string text = client_->invoke(request);
    auto reply = json::parse_strict(text);
    EXPECT_TRUE(reply) << text;
    return reply ? *reply : json::Value();
  }

  // The error code of a failed reply; "" for a success.
  std::string code_of(const json::Value& reply) {
    if (reply["ok"].get<bool>()) return "";
    return reply["error"]["code"].get<std::string>();
  }

  void consent() { ASSERT_EQ(code_of(call(R"({"op":"agree_privacy","agreed":true})")), ""); }

  // Makes later writes of ui.json fail, even for root: a directory can't be renamed over.
  void block_ui_file() {
    // The saved file has to go first: no directory can be created under a regular file. A missing
    // ui.json is fine, as remove then just returns false.
    std::filesystem::remove(tmp_.file("ui.json"));
    // The inner directory keeps ui.json non-empty, so it takes remove_all to clear it, and a
    // second block_ui_file() without that would throw from remove.
    std::filesystem::create_directories(tmp_.file("ui.json/keep"));
  }

  // Declared before client_, so the client is destroyed while its directory still exists.
  TempDir tmp_;
  std::optional<Client> client_;
};

TEST_F(Dispatch, RequestFormsThatRunSnapshot) {
  // Valid JSON that is no object, or has no string as its op, falls back to snapshot. Whitespace
  // around the value is allowed.
  for (const char* req : {"{}", "[]", "5", "null", R"({"op":7})", R"({"op":null})", " {\"op\":\"snapshot\"} \n"}) {
    json::Value reply = call(req);
    EXPECT_TRUE(reply["ok"].get<bool>()) << req;
    EXPECT_TRUE(reply["data"].contains("vpn")) << req;
    EXPECT_FALSE(reply.contains("error")) << req;
  }
}

TEST_F(Dispatch, BadJsonCarriesSnapshot) {
  // Cut-off text, empty text, two values in a row and a repeated key: the last is refused even
  // though many parsers would take it.
  for (const char* req : {"{", "", "{} {}", R"({"op":"snapshot","op":"bootstrap"})"}) {
    std::string text = client_->invoke(req);
    json::Value reply = *json::parse_strict(text);
    EXPECT_EQ(code_of(reply), "BAD_JSON") << req;
    EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
    EXPECT_TRUE(reply["data"].contains("lines"));
    // Failure replies list "data", "error", "ok" in that order.
    EXPECT_EQ(text.rfind("{\"data\":", 0), 0u);
    EXPECT_NE(text.find("},\"error\":{\"code\":\"BAD_JSON\",\"message\":"), std::string::npos) << text;
    // The tail is 13 bytes long: the brace closing error, then the ok member and the outer brace.
    EXPECT_EQ(text.substr(text.size() - 13), "},\"ok\":false}");
  }
}

TEST_F(Dispatch, ConsentGate) {
  // The unknown and wrongly cased names show that consent is checked before the name is looked up:
  // Snapshot gets UNKNOWN_OP only after consent() below.
  const char* gated[] = {"connect", "select_line", "filter_lines", "agree_notice", "set_no_auto_route",
                         "login_sms", "refresh_lines", "no_such_op", "Snapshot", "SNAPSHOT"};
  for (const char* op : gated) {
    json::Value reply = call(std::string(R"({"op":")") + op + "\"}");
    EXPECT_EQ(code_of(reply), "NEED_PRIVACY_CONSENT") << op;
    EXPECT_EQ(reply["error"]["message"], "请先阅读并同意服务条款和隐私政策。");
  }
  for (const char* op : {"snapshot", "bootstrap", "disconnect", "logout_local"}) {
    EXPECT_EQ(code_of(call(std::string(R"({"op":")") + op + "\"}")), "") << op;
  }

  consent();
  json::Value unknown = call(R"({"op":"Snapshot"})");
  EXPECT_EQ(code_of(unknown), "UNKNOWN_OP");
  EXPECT_EQ(unknown["error"]["message"], "未知操作 Snapshot");
  EXPECT_EQ(call(R"({"op":"连接 x"})")["error"]["message"], "未知操作 连接 x");
  EXPECT_EQ(code_of(call(R"({"op":"filter_lines"})")), "");
}

TEST_F(Dispatch, ConsentNeedsVersionOne) {
  // An agreement counts only together with its version: true with version 0 reads back as not
  // agreed. The client loads the file when it is opened, hence the open() after writing.
  tmp_.write("ui.json", R"({"privacy_agreed":true,"privacy_consent_version":0,"no_auto_route":false})");
  open();
  json::Value reply = call(R"({"op":"filter_lines"})");
  EXPECT_EQ(code_of(reply), "NEED_PRIVACY_CONSENT");
  EXPECT_FALSE(reply["data"]["privacy_agreed"].get<bool>());
}

TEST_F(Dispatch, UiFileAfterConsentAndLineMatchesFormByteForByte) {
  consent();
  ASSERT_EQ(code_of(call(R"({"op":"select_line","key":"jp-02"})")), "");
  EXPECT_EQ(tmp_.read("ui.json"),
            "{\n"
            "  \"vpn_notice_accepted\": false,\n"
            "  \"privacy_agreed\": true,\n"
            "  \"privacy_consent_version\": 1,\n"
            "  \"selected_key\": \"jp-02\",\n"
            "  \"no_auto_route\": false,\n"
            "  \"data_mode\": \"fec\"\n"
            "}");
  const char* script = R"(
import json, sys
doc = json.load(open(sys.argv[1], encoding='utf-8'))
print(list(doc.items()))
)";
  // Python reads the file as an independent parser; the list of pairs keeps file order, so the
  // order of the keys is checked here as well.
  EXPECT_EQ(testing::run_python(script, tmp_.file("ui.json")),
            "[('vpn_notice_accepted', False), ('privacy_agreed', True), ('privacy_consent_version', 1), "
            "('selected_key', 'jp-02'), ('no_auto_route', False), ('data_mode', 'fec')]\n");
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }

  // A new handle on the same directory sees the choices.
  open();
  EXPECT_TRUE(client_->ui.consent_given());
  EXPECT_EQ(call("{}")["data"]["selected_line"]["key"], "jp-02");
}

TEST_F(Dispatch, SelectLine) {
  consent();
  const struct {
    const char* request;
    const char* code;
  } cases[] = {
      {R"({"op":"select_line","key":"hk-01"})", ""},
      {R"({"op":"select_line","key":"HK-01"})", "UNKNOWN_LINE"},
      {R"({"op":"select_line","key":"hk-01 "})", "UNKNOWN_LINE"},
      {R"({"op":"select_line"})", "UNKNOWN_LINE"},
      {R"({"op":"select_line","key":5})", "UNKNOWN_LINE"},
  };
  // The rows share one client: the first selects hk-01, and the failing ones must then leave it
  // selected. Keys match exactly, without folding case or trimming the space.
  for (const auto& c : cases) {
    json::Value reply = call(c.request);
    EXPECT_EQ(code_of(reply), c.code) << c.request;
    if (*c.code) {
      EXPECT_EQ(reply["error"]["message"], "没有这条线路");
    }
    // A failed choice changes nothing.
    EXPECT_EQ(reply["data"]["selected_line"]["key"], "hk-01") << c.request;
  }
}

TEST_F(Dispatch, SelectLineKeepsChoiceInMemoryWhenSaveFails) {
  consent();
  block_ui_file();
  // Error and new choice arrive in the same reply: the selection changes in memory and is not
  // rolled back when the save fails.
  json::Value reply = call(R"({"op":"select_line","key":"us-03"})");
  EXPECT_EQ(code_of(reply), "IO");
  EXPECT_EQ(reply["data"]["selected_line"]["key"], "us-03");
}

TEST_F(Dispatch, FilterLinesAnswersBareArray) {
  consent();
  json::Value all = call(R"({"op":"filter_lines"})");
  ASSERT_TRUE(all["data"].is_array());
  EXPECT_EQ(all["data"], call("{}")["data"]["lines"]);
  // A query without a match gives an empty array, not null. A missing or non-string query filters
  // nothing, so 7 still gives the three configured lines.
  EXPECT_EQ(call(R"({"op":"filter_lines","query":"no line has this"})")["data"], json::Value::array());
  EXPECT_EQ(call(R"({"op":"filter_lines","query":7})")["data"].size(), 3u);
}

TEST_F(Dispatch, AgreeNotice) {
  consent();
  EXPECT_EQ(code_of(call(R"({"op":"agree_notice"})")), "VPN_NOTICE_INVALID");
  json::Value bad = call(R"({"op":"agree_notice","agreed":"true"})");
  EXPECT_EQ(bad["error"]["message"], "请先确认是否同意启动 VPN。");

  EXPECT_TRUE(call(R"({"op":"agree_notice","agreed":true})")["data"]["agreed"].get<bool>());

  // A save failure keeps a refusal in memory but not an agreement.
  block_ui_file();
  // The agreement above left agreed true, so false here shows that the refusal took hold; the
  // failed agreement after it starts from false and stays there.
  json::Value refused = call(R"({"op":"agree_notice","agreed":false})");
  EXPECT_EQ(code_of(refused), "IO");
  EXPECT_FALSE(refused["data"]["agreed"].get<bool>());
  json::Value agreed = call(R"({"op":"agree_notice","agreed":true})");
  EXPECT_EQ(code_of(agreed), "IO");
  EXPECT_FALSE(agreed["data"]["agreed"].get<bool>());
}

TEST_F(Dispatch, AgreePrivacy) {
  EXPECT_EQ(code_of(call(R"({"op":"agree_privacy","agreed":"true"})")), "PRIVACY_CONSENT_INVALID");
  EXPECT_EQ(call(R"({"op":"agree_privacy"})")["error"]["message"], "请明确选择是否同意服务条款和隐私政策。");

  // Agreement is kept only once saved.
  block_ui_file();
  json::Value failed = call(R"({"op":"agree_privacy","agreed":true})");
  EXPECT_EQ(code_of(failed), "IO");
  EXPECT_FALSE(failed["data"]["privacy_agreed"].get<bool>());
  // ui.json is now a non-empty directory; without clearing it the consent() below could not save.
  std::filesystem::remove_all(tmp_.file("ui.json"));

  consent();
  ASSERT_EQ(code_of(call(R"({"op":"agree_notice","agreed":true})")), "");
  // Filled first so that the check after the withdrawal shows these four being cleared, not just
  // empty from the start.
  client_->store_account = StoreAccount{1, "Production"};
  client_->store_window = StoreWindow{1, 4000000000};
  client_->pending_captcha = captcha::PendingChallenge{};
  client_->accepted_captcha = captcha::AcceptedCaptcha{};

  // Withdrawal stands in memory even when it cannot be saved, and drops the notice too.
  block_ui_file();
  json::Value withdrawn = call(R"({"op":"agree_privacy","agreed":false})");
  EXPECT_EQ(code_of(withdrawn), "IO");
  EXPECT_FALSE(withdrawn["data"]["privacy_agreed"].get<bool>());
  EXPECT_FALSE(withdrawn["data"]["agreed"].get<bool>());
  EXPECT_EQ(client_->ui.privacy_consent_version, 0u);
  EXPECT_FALSE(client_->store_account || client_->store_window || client_->pending_captcha ||
               client_->accepted_captcha);
  EXPECT_EQ(code_of(call(R"({"op":"filter_lines"})")), "NEED_PRIVACY_CONSENT");
}

TEST_F(Dispatch, SetNoAutoRoute) {
  consent();
  const struct {
    const char* value;
    // Only the JSON value true turns the flag on; the other values turn it off. The second true
    // raises it again so that null has something to clear.
    bool flag;
  } cases[] = {{"true", true}, {"\"true\"", false}, {"1", false}, {"true", true}, {"null", false}};
  for (const auto& c : cases) {
    ASSERT_EQ(code_of(call(std::string(R"({"op":"set_no_auto_route","value":)") + c.value + "}")), "");
    EXPECT_EQ(client_->ui.no_auto_route, c.flag) << c.value;
    EXPECT_EQ(parse_ui_state(tmp_.read("ui.json"))->no_auto_route, c.flag) << c.value;
  }
  ASSERT_EQ(code_of(call(R"({"op":"set_no_auto_route"})")), "");
  EXPECT_FALSE(client_->ui.no_auto_route);

  block_ui_file();
  EXPECT_EQ(code_of(call(R"({"op":"set_no_auto_route","value":true})")), "IO");
  EXPECT_TRUE(client_->ui.no_auto_route);
}

TEST_F(Dispatch, DisconnectResetsVpnStateAndRecordsSeq) {
  client_->last_event_seq = 10;
  const struct {
    const char* seq;
    std::uint64_t recorded;
  } cases[] = {
      {"12", 12}, {"12", 12}, {"3", 12}, {"-1", 12}, {"13.5", 12}, {"\"20\"", 12}, {"null", 12}, {"40", 40},
  };
  // Starting from 10, 12 is recorded; the repeated 12 and the lower 3 change nothing; a negative,
  // fractional, quoted or null seq is ignored; 40 is recorded again.
  for (const auto& c : cases) {
    // Set anew in each round, since the last disconnect reset it. The reset happens for a stale or
    // unusable seq too; seq decides just what is recorded.
    client_->connected = true;
    client_->connected_since_ms = 123;
    client_->system_status = 3;
    client_->vpn_status = "connected";
    client_->tunnel.status = tunnel::TunnelStatus::not_activated;
    client_->blocker = json::Value::object({{"code", "TUNNEL_FAILED"}, {"message", "x"}});

    json::Value reply = call(std::string(R"({"op":"disconnect","seq":)") + c.seq + "}");
    ASSERT_EQ(code_of(reply), "") << c.seq;
    EXPECT_EQ(client_->last_event_seq, c.recorded) << c.seq;
    EXPECT_FALSE(client_->connected);
    EXPECT_EQ(client_->system_status, 1);
    EXPECT_FALSE(client_->connected_since_ms);
    EXPECT_EQ(client_->tunnel.status, tunnel::TunnelStatus::disconnected);
    const json::Value& vpn = reply["data"]["vpn"];
    EXPECT_EQ(vpn["status"], "disconnected");
    EXPECT_EQ(vpn["primary_action"], "connect");
    EXPECT_TRUE(vpn["blocker"].is_null());
  }
}

TEST_F(Dispatch, LogoutLocalRunsWithoutConsent) {
  tmp_.write("session.json",
             R"({"uid":5,"token":"secret-token","login_type":3,"is_expire":false,"expire_time":1,"vip_type":0})");
  open();
  std::string text = client_->invoke(R"({"op":"snapshot"})");
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  json::Value reply = call(R"({"op":"logout_local"})");
  EXPECT_EQ(code_of(reply), "");
  EXPECT_TRUE(reply["data"]["session"].is_null());
  EXPECT_FALSE(tmp_.has("session.json"));
}

}  // namespace
}  // namespace tvx::client
