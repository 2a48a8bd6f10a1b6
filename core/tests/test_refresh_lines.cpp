// "refresh_lines" against the stand-in's web host: the language document, the
// fallback to the default one, and what a failure leaves in place.
#include <gtest/gtest.h>

#include <fstream>

#include "support/core_handle.h"
#include "support/outside_json.h"
#include "support/service.h"

namespace tvx {
namespace {

using support::ServiceStandIn;
using testing::code_of;
using testing::CoreHandle;
using testing::message_of;
using testing::ScratchDir;

// A core handle runs "refresh_lines" against a local service that serves configuration documents,
// and the tests compare the reply, the request log and the cached lines.json. The handle asks for
// the document of its language and then, if that one can't be used, for the default. A success
// replaces the lines, the cache and the captcha app id, which a later "request_sms" reveals in its
// challenge. The service is set up before the handle makes any call. Files are read and written in
// binary mode, so comparisons see the exact bytes.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// A file that can't be opened gives an empty string, not an error.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps only the log entries of kind "get", in log order, so a test can check which documents were
// asked for and in what sequence. Entries without a kind are ignored.
std::vector<std::string> paths(const ServiceStandIn& svc) {
  std::vector<std::string> out;
  for (const auto& e : svc.log()) {
    if (e.value("kind", "") == "get") out.push_back(e.value("path", ""));
  }
  return out;
}

// Keeps the order of the snapshot, so comparisons check the sorting as well as the content.
std::vector<std::string> keys(const json::Value& snapshot) {
  std::vector<std::string> out;
  for (const auto& line : snapshot["lines"]) out.push_back(line["key"].get<std::string>());
  return out;
}

class RefreshLines : public ::testing::Test {
 protected:
  void SetUp() override {
    TVX_REQUIRE_SERVICE();
    // The key order is deliberately unsorted, with "zeta" ahead of "alpha", so that sorting in the
    // cache can be seen. The nested "keep" has nothing to do with lines and shows whether the
    // whole document is stored.
    write(docs_.file("appconfig_default.json"),
          R"({"zeta":{"keep":"me"},"citys":[{"name":"line_ali_hz","region":"HK"},{"name":"a","free":true}],)"
          R"("captcha_app_id":"2090001","alpha":1})");
  }

  // Every handle made here shares dir_, so a later one finds the cache an earlier one left.
  // Privacy consent is given before the handle is returned. The check is an EXPECT because ASSERT
  // can't be used in a function that returns a value.
  std::unique_ptr<CoreHandle> core(const char* language = "zh-Hans") {
    auto c = std::make_unique<CoreHandle>(dir_.path(), language);
    EXPECT_EQ(code_of(c->call_text(R"({"op":"agree_privacy","agreed":true})")), "");
    return c;
  }

  ScratchDir dir_;
  ScratchDir docs_;
};

TEST_F(RefreshLines, MissingLanguageDocumentFallsBackToTheDefault) {
  ServiceStandIn svc(json::Value::object(), docs_.path());
  auto c = core();
  json::Value reply = c->op("refresh_lines");
  ASSERT_EQ(code_of(reply), "") << reply.dump();
  EXPECT_EQ(paths(svc), (std::vector<std::string>{"/appconfig_zh.json", "/appconfig_default.json"}));
  // The document lists these two the other way round, so the reply's order is the core's own.
  EXPECT_EQ(keys(reply["data"]), (std::vector<std::string>{"a", "line_ali_hz"}));
  EXPECT_EQ(reply["data"]["lines"][1]["name"], "阿里杭州直联");
  EXPECT_EQ(testing::requests(svc.log())[0]["headers"]["user-agent"], "mac");

  // The whole document is cached, keys sorted, as an outside writer would put it.
  EXPECT_EQ(testing::python_json_form(dir_.file("lines.json")), "ok");
  // The space after the colon is not in the served text, so the cache is written out anew and not
  // copied byte for byte.
  EXPECT_NE(read(dir_.file("lines.json")).find("\"keep\": \"me\""), std::string::npos);
  // Its app id is in force: a challenge needs no further fetch.
  json::Value need = c->call_text(R"({"op":"request_sms","country_code":86,"mobile":"13800138000"})");
  EXPECT_EQ(need["error"]["app_id"], "2090001");
  EXPECT_EQ(testing::requests(svc.log()).size(), 2u);

  // A new handle starts from the cache.
  c.reset();
  EXPECT_EQ(keys(core()->op("snapshot")["data"]), (std::vector<std::string>{"a", "line_ali_hz"}));
}

TEST_F(RefreshLines, LanguageDocumentWinsAndCodeFollowsTheLanguage) {
  write(docs_.file("appconfig_zh.json"), R"({"citys":[{"name":"zh-only","region":"jp"}]})");
  write(docs_.file("appconfig_yue.json"), R"({"citys":[{"name":"yue-only"}]})");
  ServiceStandIn svc(json::Value::object(), docs_.path());
  EXPECT_EQ(keys(core()->op("refresh_lines")["data"]), (std::vector<std::string>{"zh-only"}));
  EXPECT_EQ(keys(core("yue-Hant-HK")->op("refresh_lines")["data"]), (std::vector<std::string>{"yue-only"}));
  // "1x" leads to the "en" document. There is none, so the default answers, which accounts for the
  // last two of the four requests below.
  EXPECT_EQ(keys(core("1x")->op("refresh_lines")["data"]), (std::vector<std::string>{"a", "line_ali_hz"}));
  EXPECT_EQ(paths(svc), (std::vector<std::string>{"/appconfig_zh.json", "/appconfig_yue.json", "/appconfig_en.json",
                                                  "/appconfig_default.json"}));
}

TEST_F(RefreshLines, FailuresKeepLinesAppIdAndCache) {
  ServiceStandIn svc(json::Value::object(), docs_.path());
  auto c = core();
  ASSERT_EQ(code_of(c->op("refresh_lines")), "");
  // The baseline has to be taken after a successful refresh; each failure is then compared with
  // these bytes.
  const std::string cache = read(dir_.file("lines.json"));

  // A raw body is sent as it stands, which allows broken JSON and duplicate keys that a JSON value
  // could not hold.
  auto doc = [](const char* body) { return json::Value::object({{"raw_body", body}}); };
  auto status = [](int s) { return json::Value::object({{"http_status", s}, {"raw_body", ""}}); };
  // The message comes from the last document tried: a broken language document followed by HTTP
  // 500 reports the 500. Redirects and 204 count as failures too. Duplicate "citys" keys make a
  // document invalid JSON, while a well-formed one without the array has its own message.
  struct Case {
    json::Value zh;
    json::Value fallback;
    const char* message;
  } cases[] = {
      {status(404), status(404), "配置服务返回 HTTP 404"},
      {doc("{\"citys\":[{\"name\":\"x\"}]"), status(500), "配置服务返回 HTTP 500"},
      {status(301), status(302), "配置服务返回 HTTP 302"},
      {status(404), status(204), "配置服务返回 HTTP 204"},
      {status(404), doc("{\"citys\":[1],\"citys\":[2]}"), "应用配置不是有效的 JSON"},
      {status(404), doc("not json"), "应用配置不是有效的 JSON"},
      {status(404), doc("{\"citys\":{}}"), "app config has no citys array"},
      {status(404), doc("[]"), "app config has no citys array"},
      // The language document is taken as it is: no fallback past a parsed one.
      {doc("{\"citys\":[{\"name\":\"\"},{\"region\":\"hk\"},7]}"), doc("{\"citys\":[{\"name\":\"ok\"}]}"),
       "线路配置里没有 citys"},
  };
  for (const Case& k : cases) {
    svc.set_scenario(json::Value::object(
        {{"documents", json::Value::object({{"appconfig_zh.json", k.zh}, {"appconfig_default.json", k.fallback}})}}));
    // The same handle goes through all the cases, so damage done by one failure would show in
    // those after it.
    json::Value reply = c->op("refresh_lines");
    EXPECT_EQ(code_of(reply), "CONFIG") << k.message;
    EXPECT_EQ(message_of(reply), k.message);
    EXPECT_EQ(keys(reply["data"]), (std::vector<std::string>{"a", "line_ali_hz"})) << k.message;
    EXPECT_EQ(read(dir_.file("lines.json")), cache) << k.message;
  }
  // Neither document of the last case names an app id, so this one can only be the id kept from
  // the first refresh.
  json::Value need = c->call_text(R"({"op":"request_sms","country_code":86,"mobile":"13800138000"})");
  EXPECT_EQ(need["error"]["app_id"], "2090001");
}

TEST_F(RefreshLines, NewDocumentReplacesTheAppId) {
  ServiceStandIn svc(json::Value::object(), docs_.path());
  auto c = core();
  ASSERT_EQ(code_of(c->op("refresh_lines")), "");
  // Only the language document is overridden, so the default still comes from docs_ with its
  // usable id.
  svc.set_scenario(*json::parse_strict(
      R"({"documents":{"appconfig_zh.json":{"json":{"citys":[{"name":"b"}],"captcha_app_id":"x1"}}}})"));
  ASSERT_EQ(code_of(c->op("refresh_lines")), "");
  const std::size_t before = testing::requests(svc.log()).size();
  // The new document names no usable app id, so a challenge looks it up again.
  json::Value need = c->call_text(R"({"op":"request_sms","country_code":86,"mobile":"13800138000"})");
  EXPECT_EQ(code_of(need), "NEED_CAPTCHA");
  EXPECT_EQ(need["error"]["app_id"], "2090001");
  // The two added requests are the app id lookup. It leaves the lines alone: the reply still shows
  // "b", not the default document's entries.
  EXPECT_EQ(testing::requests(svc.log()).size(), before + 2);
  EXPECT_EQ(keys(need["data"]), (std::vector<std::string>{"b"}));
}

TEST_F(RefreshLines, StandInDocumentsServeEveryLanguage) {
  ServiceStandIn svc(json::Value::object(), std::string(TVX_SOURCE_DIR) + "/testing/service/documents");
  for (const char* language : {"zh-Hans", "en_US"}) {
    // Each language gets its own directory, so the cache written for the first can't answer for
    // the second.
    ScratchDir dir;
    CoreHandle c(dir.path(), language);
    ASSERT_EQ(code_of(c.call_text(R"({"op":"agree_privacy","agreed":true})")), "");
    json::Value reply = c.op("refresh_lines");
    ASSERT_EQ(code_of(reply), "") << language << reply.dump();
    // Only checks that there are lines, so entries in the shared documents can change without
    // touching this test.
    EXPECT_FALSE(reply["data"]["lines"].empty());
    json::Value need = c.call_text(R"({"op":"request_sms","country_code":86,"mobile":"13800138000"})");
    EXPECT_EQ(need["error"]["app_id"], "2090001") << language;
  }
}

}  // namespace
}  // namespace tvx
