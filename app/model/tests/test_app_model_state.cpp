/*
 * Pins down what AppModel derives from its state document and its own flags, along with the
 * sign-in form's checks. ModelFixture supplies a model over a fake client that records requests
 * and replies when a test tells it to, so no core or service takes part. The table tests build a
 * document, load it with boot() or set_snapshot(), set flags where needed and compare the readers.
 * Each test makes its own fixtures; the translator is set through a free function instead, so the
 * test that changes it also puts it back.
 */
#include <gtest/gtest.h>

#include "model/app_model.h"
#include "model/localization.h"
#include "model/sign_in_form.h"
#include "support/model_fixture.h"

namespace tvx::app {
namespace {

using testing::a_session;
using testing::line_json;
using testing::ModelFixture;
using testing::ok;
using testing::state_doc;
using testing::with_vpn;

// With an empty snapshot the readers still answer: disconnected, with connect as the action and no
// consent. Later cases with missing or mistyped members expect these same VPN defaults.
TEST(AppModelState, InitialValues) {
  ModelFixture f;
  AppModel& m = *f.model;
  EXPECT_TRUE(m.snapshot().empty());
  EXPECT_EQ(m.section(), AppModel::Section::home);
  EXPECT_EQ(m.country_code(), "86");
  EXPECT_FALSE(m.busy());
  EXPECT_EQ(m.banner(), std::nullopt);
  EXPECT_EQ(m.vpn_status(), "disconnected");
  EXPECT_EQ(m.primary_action(), "connect");
  EXPECT_FALSE(m.privacy_agreed());
  EXPECT_EQ(m.primary_action_title(), "启动加速");
  EXPECT_TRUE(f.client->sent.empty()) << "creating the model sends nothing";
}

// A member that is missing or has the wrong type must read as its default, not throw or be
// converted. Each row changes one aspect of the plain document and lists what all the readers
// should then give.
TEST(AppModelState, ReadersOfTheStateDocument) {
  struct Case {
    const char* name;
    json::Value doc;
    bool session;
    std::string status, action;
    bool connected;
    std::optional<std::int64_t> since;
    bool membership, notice;
  };
  json::Value no_vpn = state_doc();
  no_vpn.erase("vpn");
  json::Value connected = with_vpn(state_doc(), "connected", "disconnect", true);
  connected["vpn"]["connected_since_ms"] = 1'700'000'000'123;
  connected["session"] = a_session();
  // The time is a valid integer here, but connected is not true, so connected_since_ms() must hide
  // it.
  json::Value since_not_connected = state_doc();
  since_not_connected["vpn"]["connected_since_ms"] = 1'700'000'000'123;
  // Copied from the connected document, so only the fraction can be why the time is missing: 17.5
  // must not be rounded to 17.
  json::Value since_fraction = connected;
  since_fraction["vpn"]["connected_since_ms"] = 17.5;
  // Near misses for each reader: a number as status, null as action, the text "true" for
  // connected, 1 for active and "yes" for agreed. None may count as the real value, so this row
  // expects false for both membership and notice.
  json::Value odd_types = state_doc();
  odd_types["session"] = "someone";
  odd_types["vpn"] = {{"status", 3}, {"primary_action", nullptr}, {"connected", "true"}};
  odd_types["membership"] = {{"active", 1}};
  odd_types["agreed"] = "yes";
  // An array in place of the vpn object gives the same defaults as no vpn at all. Erasing
  // membership turns only that reader false; the consent to the notice is untouched and stays
  // true.
  json::Value vpn_not_object = state_doc();
  vpn_not_object["vpn"] = json::Value::array({1});
  vpn_not_object.erase("membership");

  const std::vector<Case> cases = {
      {"plain", state_doc(), false, "disconnected", "connect", false, std::nullopt, true, true},
      {"no vpn", no_vpn, false, "disconnected", "connect", false, std::nullopt, true, true},
      {"connected", connected, true, "connected", "disconnect", true, 1'700'000'000'123, true, true},
      {"since without connected", since_not_connected, false, "disconnected", "connect", false, std::nullopt, true,
       true},
      {"since not an integer", since_fraction, true, "connected", "disconnect", true, std::nullopt, true, true},
      {"odd types", odd_types, false, "disconnected", "connect", false, std::nullopt, false, false},
      {"vpn not an object", vpn_not_object, false, "disconnected", "connect", false, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    // Set directly: a reply without "vpn" would not count as a state document.
    f.model->set_snapshot(c.doc);
    const AppModel& m = *f.model;
    EXPECT_EQ(m.session().has_value(), c.session) << c.name;
    EXPECT_EQ(m.vpn_status(), c.status) << c.name;
    EXPECT_EQ(m.primary_action(), c.action) << c.name;
    EXPECT_EQ(m.is_connected(), c.connected) << c.name;
    EXPECT_EQ(m.connected_since_ms(), c.since) << c.name;
    EXPECT_EQ(m.membership_active(), c.membership) << c.name;
    EXPECT_EQ(m.notice_agreed(), c.notice) << c.name;
  }
}

// The selected line goes through the usual line parsing, so the region "jp" comes out with the
// code "JP".
TEST(AppModelState, SelectedLineParsesLikeAnyLine) {
  ModelFixture f;
  json::Value doc = state_doc();
  doc["selected_line"] = line_json("jp-1", "东京", "jp");
  f.boot(doc);
  auto selected = f.model->selected_line();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->id, "jp-1");
  EXPECT_EQ(selected->region.code, "JP");

  // A line with an empty key is no line, so the reader gives nullopt instead of a line with an
  // empty id.
  doc["selected_line"] = {{"key", ""}};
  f.model->set_snapshot(doc);
  EXPECT_EQ(f.model->selected_line(), std::nullopt);
}

// The document still records the consent; the local flag alone overrides it. can_start_with_line()
// depends on privacy_agreed(), so a start is barred as soon as the withdrawal begins.
TEST(AppModelState, WithdrawingConsentHidesTheRecordedConsent) {
  ModelFixture f;
  f.boot();
  EXPECT_TRUE(f.model->privacy_agreed());
  EXPECT_TRUE(f.model->can_start_with_line());
  f.model->set_withdrawing_privacy_consent(true);
  EXPECT_FALSE(f.model->privacy_agreed());
  EXPECT_FALSE(f.model->can_start_with_line());
}

// The three results follow different rules. Transitioning goes by the action "wait" and ignores
// the flags. Starting needs the action "connect" or "recover" and a model that is not busy.
// Connecting needs the status "connecting" or "reasserting" with busy and both request flags down,
// so "preparing" is transitioning but not connecting.
TEST(AppModelState, FlagReaders) {
  struct Case {
    const char* name;
    json::Value doc;
    bool busy, requesting_connection, requesting_disconnect;
    bool transitioning, can_start, connecting;
  };
  const std::vector<Case> cases = {
      {"idle", state_doc(), false, false, false, false, true, false},
      {"busy", state_doc(), true, false, false, false, false, false},
      {"wait", with_vpn(state_doc(), "preparing", "wait"), false, false, false, true, false, false},
      {"connecting", with_vpn(state_doc(), "connecting", "wait"), false, false, false, true, false, true},
      {"reasserting", with_vpn(state_doc(), "reasserting", "wait"), false, false, false, true, false, true},
      {"connecting while busy", with_vpn(state_doc(), "connecting", "wait"), true, false, false, true, false, false},
      {"connecting, start asked", with_vpn(state_doc(), "connecting", "wait"), false, true, false, true, false, false},
      {"connecting, stop asked", with_vpn(state_doc(), "connecting", "wait"), false, false, true, true, false, false},
      {"connected", with_vpn(state_doc(), "connected", "disconnect", true), false, false, false, false, false, false},
      {"not activated", with_vpn(state_doc(), "not_activated", "dismiss"), false, false, false, false, false, false},
      {"failed", with_vpn(state_doc(), "failed", "recover"), false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.boot(c.doc);
    f.model->set_busy(c.busy);
    f.model->set_requesting_connection(c.requesting_connection);
    f.model->set_requesting_disconnect(c.requesting_disconnect);
    EXPECT_EQ(f.model->is_transitioning(), c.transitioning) << c.name;
    EXPECT_EQ(f.model->can_start_with_line(), c.can_start) << c.name;
    EXPECT_EQ(f.model->is_connecting(), c.connecting) << c.name;
  }
}

// The rows fix the precedence between document and flags. A stop that is asked for or under way,
// and a live connection, win over a requested start; next comes a start that is requested or under
// way. Failing these, "dismiss" has its own title, and "recover" and "configure" share the start
// title.
TEST(AppModelState, PrimaryActionTitle) {
  struct Case {
    const char* status;
    const char* action;
    bool connected, requesting_connection, requesting_disconnect;
    const char* title;
  };
  // The third row shows the order at work: a start is requested and the action is "dismiss", yet
  // the status "disconnecting" still gives the stop title. The seventh shows that "connected" with
  // "disconnect" gives it even when the connected member is false.
  const std::vector<Case> cases = {
      {"disconnected", "connect", false, false, true, "停止加速"},
      {"disconnecting", "wait", false, false, false, "停止加速"},
      {"disconnecting", "dismiss", false, true, false, "停止加速"},
      {"connected", "disconnect", true, true, false, "停止加速"},
      {"disconnected", "connect", false, true, false, "正在加速"},
      {"connecting", "wait", false, false, false, "正在加速"},
      {"connected", "disconnect", false, false, false, "停止加速"},
      {"not_activated", "dismiss", false, false, false, "结束准备"},
      {"failed", "recover", false, false, false, "启动加速"},
      {"needs_config", "configure", false, false, false, "启动加速"},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.boot(with_vpn(state_doc(), c.status, c.action, c.connected));
    f.model->set_requesting_connection(c.requesting_connection);
    f.model->set_requesting_disconnect(c.requesting_disconnect);
    EXPECT_EQ(f.model->primary_action_title(), c.title) << c.status << "/" << c.action;
  }
}

// The rows probe the limits of both fields. A calling code must be above zero and fit a signed
// 32-bit integer, so 2147483647 passes and 2147483648 fails; a plus sign or leading zero is
// accepted, a trailing space is not. A phone needs six digits or more, nothing but digits, and a
// value that fits 64 unsigned bits: 18446744073709551615 passes, one more fails.
TEST(SignInForm, CallingCodeAndPhone) {
  struct Case {
    const char* code;
    const char* phone;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"86", "1380013", true},
      {"+86", "138001", true},
      {"086", "138001", true},
      {"0", "138001", false},
      {"-86", "138001", false},
      {"86 ", "138001", false},
      {"", "138001", false},
      {"2147483647", "138001", true},
      {"2147483648", "138001", false},
      {"86", "13800", false},
      {"86", "+138001", false},
      {"86", "1380013800138001380013", false},
      {"86", "18446744073709551615", true},
      {"86", "18446744073709551616", false},
      {"86", "138 001", false},
      {"86", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_request_sms(c.code, c.phone), c.ok) << c.code << " / " << c.phone;
  }
  struct SmsCase {
    const char* sms;
    bool ok;
  };
  // A text code needs at least four characters, all digits: "1234" passes, while "123" is too
  // short and "12a4" has a letter. The code and phone are valid throughout, so the text code alone
  // decides.
  for (const SmsCase& c : std::vector<SmsCase>{{"123", false}, {"1234", true}, {"12a4", false}, {"a1234", false},
                                                 {"12345678", true}, {"", false}}) {
    EXPECT_EQ(can_sign_in("86", "1380013", c.sms), c.ok) << c.sms;
  }
  EXPECT_FALSE(can_sign_in("86", "13800", "1234")) << "needs a valid phone as well";
  EXPECT_EQ(parse_calling_code("+86"), 86);
  // The parser answers -1 for this text; the demand for a code above zero shows in
  // can_request_sms(), which turns down "0" and "-86".
  EXPECT_EQ(parse_calling_code("-1"), -1);
}

// The captcha, text code, hint, retry date and error belong to one calling code and phone, so
// changing either must drop them all. The loop runs the same checks once for each of the two
// setters.
TEST(AppModelState, EditingTheFormResetsTheProgressOnlyOnChange) {
  for (bool edit_phone : {false, true}) {
    ModelFixture f;
    AppModel& m = *f.model;
    // Set before fill(), since a change of number afterwards would wipe the progress that the test
    // needs in place.
    m.set_phone_number("1380013");
    auto fill = [&] {
      m.set_captcha_challenge(AppModel::CaptchaChallenge{"c1", "190", 86, "1380013"});
      m.set_sms_code("1234");
      m.set_sms_hint("验证码已发送");
      m.set_sms_retry_date(f.now());
      m.set_login_error(std::string("错误"));
    };
    fill();
    if (edit_phone) {
      m.set_phone_number("1380013");
    } else {
      // 86 is the model's initial country code, so this assignment changes nothing.
      m.set_country_code("86");
    }
    EXPECT_TRUE(m.captcha_challenge().has_value()) << "same value keeps the progress";
    EXPECT_EQ(m.sms_code(), "1234");
    EXPECT_TRUE(m.sms_retry_date().has_value());

    if (edit_phone) {
      m.set_phone_number("13800138");
    } else {
      m.set_country_code("852");
    }
    EXPECT_EQ(m.captcha_challenge(), std::nullopt);
    EXPECT_EQ(m.sms_code(), "");
    EXPECT_EQ(m.sms_hint(), "");
    EXPECT_EQ(m.sms_retry_date(), std::nullopt);
    EXPECT_EQ(m.login_error(), std::nullopt);
  }
}

// Entering the lines section loads the list only when a state document is there, no load is
// running and no lines are known. The test takes these conditions in turn by counting the requests
// sent.
TEST(AppModelState, SwitchingToLinesLoadsThemOnce) {
  ModelFixture f;
  AppModel& m = *f.model;
  m.set_section(AppModel::Section::lines);
  EXPECT_TRUE(f.client->sent.empty()) << "nothing loaded yet";
  m.set_section(AppModel::Section::home);
  f.boot();
  m.set_section(AppModel::Section::lines);
  EXPECT_EQ(f.client->ops(), (std::vector<std::string>{"bootstrap", "refresh_lines"}));
  EXPECT_TRUE(m.loading_lines());
  // The first call repeats the current section; the next two leave it and come back while the
  // reply is outstanding. Neither may send a second refresh_lines.
  m.set_section(AppModel::Section::lines);
  m.set_section(AppModel::Section::home);
  m.set_section(AppModel::Section::lines);
  EXPECT_EQ(f.client->sent.size(), 2u) << "no second load while one is in flight or when the section is unchanged";

  json::Value with_lines = state_doc();
  with_lines["lines"] = json::Value::array({line_json("hk-1", "香港", "HK")});
  // The reply both ends the loading state and brings a document with one line, which is why the
  // next visit sends nothing.
  f.client->answer(ok(with_lines));
  EXPECT_FALSE(m.loading_lines());
  m.set_section(AppModel::Section::home);
  m.set_section(AppModel::Section::lines);
  EXPECT_EQ(f.client->sent.size(), 2u) << "lines already there";
}

// The observer counts notifications, so the test sees not just the filtered list but also how
// often a view would be told to redraw.
TEST(AppModelState, QueryRefiltersAndObserversHearChanges) {
  ModelFixture f;
  AppModel& m = *f.model;
  int changes = 0;
  // The callback holds a reference to changes. The token is declared after the counter and the
  // fixture, so it goes first and the observation ends before either is destroyed.
  auto token = m.observe([&] { ++changes; });
  json::Value doc = state_doc();
  doc["lines"] = json::Value::array({line_json("hk-1", "香港一号", "HK"), line_json("us-1", "洛杉矶", "US")});
  f.boot(doc);
  ASSERT_EQ(m.filtered_lines().size(), 2u);
  EXPECT_GT(changes, 0);

  // Booting may notify any number of times, so counting starts afresh before the exact checks.
  changes = 0;
  // The name 洛杉矶 contains no "us", so the match must come from another field of the line.
  m.set_query("us");
  ASSERT_EQ(m.filtered_lines().size(), 1u);
  EXPECT_EQ(m.filtered_lines()[0].id, "us-1");
  EXPECT_EQ(changes, 2) << "the query, then the filtered list in one step";

  changes = 0;
  m.set_query("us");
  // Busy is already false, so this setter must stay as silent as the repeated query.
  m.set_busy(false);
  EXPECT_EQ(changes, 0) << "unchanged values notify nobody";

  token.reset();
  m.set_query("");
  EXPECT_EQ(changes, 0) << "a dropped token ends the observation";
  EXPECT_EQ(m.filtered_lines().size(), 2u);
}

// Raw values are matched exactly, so "Home" names no section although "home" does.
TEST(AppModelState, SectionsAndTitles) {
  std::vector<std::string> raw;
  for (auto s : AppModel::kSections) raw.push_back(AppModel::raw_value(s));
  EXPECT_EQ(raw, (std::vector<std::string>{"home", "lines", "membership", "profile"}));
  EXPECT_EQ(AppModel::section_from_raw("membership"), AppModel::Section::membership);
  EXPECT_EQ(AppModel::section_from_raw("Home"), std::nullopt);
  EXPECT_EQ(AppModel::title(AppModel::Section::profile), "我的");
  // The translator receives the Chinese text as its key. This one changes a single key and returns
  // others as they are.
  set_translator([](std::string_view key) { return key == "首页" ? std::string("Home") : std::string(key); });
  EXPECT_EQ(AppModel::title(AppModel::Section::home), "Home");
  // Puts the default back; otherwise tests that run later in this process and compare Chinese
  // titles could see the changed one.
  set_translator({});
}

}  // namespace
}  // namespace tvx::app
