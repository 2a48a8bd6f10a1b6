/*
 * Pins down how the VPN state becomes the title, detail, symbol, tone and action label shown to
 * the user. The table feeds hand-built inputs straight into the decision, a second test covers the
 * menu bar's icon and label, and the last one goes through a model loaded with snapshots, so that
 * reading the state is covered too. Titles and details are compared as keys, which are the Chinese
 * texts themselves.
 */
#include <gtest/gtest.h>

#include "presentation/connection_presentation.h"
#include "support/ui_model.h"

namespace tvx::ui {
namespace {

using Tone = ConnectionPresentation::Tone;
using Inputs = ConnectionPresentation::Inputs;
using testing::UiModel;

// One row of the decision table: the inputs and everything the presentation should make of them.
struct Row {
  const char* name;
  Inputs in;
  const char* title;
  // nullopt means no detail at all, as when connected. An empty string is a detail too: a blocker
  // with an empty message yields "" and not nullopt.
  std::optional<std::string> detail;
  const char* symbol;
  Tone tone;
};

// Baseline inputs for a signed-in user with an active membership, so a row only spells out what
// differs. The status text does not set is_connected; rows that need the flag set it themselves.
Inputs status(const char* s, const char* action, const char* title_key = "启动加速") {
  Inputs in;
  in.vpn_status = s;
  in.primary_action = action;
  in.primary_action_title = title_key;
  in.has_session = true;
  in.membership_active = true;
  return in;
}

// Takes the inputs by value and returns the edited copy, so a row can change a few fields in place
// without affecting the others.
template <class F>
Inputs with(Inputs in, F f) {
  f(in);
  return in;
}

TEST(ConnectionPresentation, DecisionTable) {
  // The order of precedence is a pending stop, then the connected flag, then a pending connect,
  // then the status text. For failed, invalid and blocked, the blocker's message becomes the
  // detail if the blocker is an object whose message is text; otherwise the general text is used.
  // A status that is not known, such as "Failed" with a capital letter, falls back to idle.
  const std::vector<Row> rows = {
      {"stop asked while connected", with(status("connected", "disconnect"), [](Inputs& i) {
         // The title follows this flag even while stopping: 加速中 here, but 未加速 in the next row,
         // where the flag has dropped. The detail speaks of stopping in both.
         i.is_connected = true;
         i.requesting_disconnect = true;
       }),
       "加速中", "正在停止加速…", "power", Tone::working},
      {"stop asked, connected flag dropped", with(status("disconnected", "connect"), [](Inputs& i) {
         i.requesting_disconnect = true;
       }),
       "未加速", "正在停止加速…", "power", Tone::working},
      {"stop wins over a pending connect", with(status("connecting", "wait"), [](Inputs& i) {
         // Both requests are pending here, and the stop wins: the row shows the power symbol and
         // the stopping text, not 正在加速.
         i.requesting_disconnect = true;
         i.requesting_connection = true;
       }),
       "未加速", "正在停止加速…", "power", Tone::working},
      {"disconnecting status", status("disconnecting", "wait"), "未加速", "正在停止加速…", "power", Tone::working},
      {"connected", with(status("connected", "disconnect"), [](Inputs& i) { i.is_connected = true; }), "加速中",
       std::nullopt, "checkmark.shield.fill", Tone::connected},
      {"connected flag wins over a pending connect", with(status("connected", "disconnect"), [](Inputs& i) {
         // Once the tunnel is up, a connect request that is still pending no longer matters.
         i.is_connected = true;
         i.requesting_connection = true;
       }),
       "加速中", std::nullopt, "checkmark.shield.fill", Tone::connected},
      {"connect requested while still disconnected",
       with(status("disconnected", "connect"), [](Inputs& i) { i.requesting_connection = true; }), "正在加速",
       "请稍候。", "paperplane.fill", Tone::working},
      {"preparing", status("preparing", "wait"), "正在加速", "请稍候。", "paperplane.fill", Tone::working},
      {"connecting", status("connecting", "wait"), "正在加速", "请稍候。", "paperplane.fill", Tone::working},
      {"reasserting", status("reasserting", "wait"), "正在加速", "正在恢复连接…", "paperplane.fill", Tone::working},
      {"not activated", status("not_activated", "dismiss"), "未加速", "准备完成，尚未开始加速。",
       "slider.horizontal.3", Tone::attention},
      {"needs config", status("needs_config", "configure"), "未加速", "当前线路暂不可用。请重试或更换线路。",
       "slider.horizontal.3", Tone::attention},
      {"failed, no blocker", status("failed", "recover"), "未加速", "暂时无法加速，请重试或更换线路。",
       "exclamationmark.shield.fill", Tone::failure},
      {"invalid with a blocker message",
       with(status("invalid", "recover"), [](Inputs& i) { i.blocker = {{"message", "线路维护中"}}; }), "未加速",
       "线路维护中", "exclamationmark.shield.fill", Tone::failure},
      {"blocked like failed",
       with(status("blocked", "recover"), [](Inputs& i) { i.blocker = {{"message", "会员已过期"}}; }), "未加速",
       "会员已过期", "exclamationmark.shield.fill", Tone::failure},
      {"blocker message empty is kept",
       with(status("failed", "recover"), [](Inputs& i) { i.blocker = {{"message", ""}}; }), "未加速", "",
       "exclamationmark.shield.fill", Tone::failure},
      {"blocker not an object",
       with(status("failed", "recover"), [](Inputs& i) { i.blocker = "线路维护中"; }), "未加速",
       "暂时无法加速，请重试或更换线路。", "exclamationmark.shield.fill", Tone::failure},
      {"blocker without message",
       with(status("failed", "recover"), [](Inputs& i) { i.blocker = {{"code", "X"}}; }), "未加速",
       "暂时无法加速，请重试或更换线路。", "exclamationmark.shield.fill", Tone::failure},
      {"blocker message not text",
       with(status("failed", "recover"), [](Inputs& i) { i.blocker = {{"message", 7}}; }), "未加速",
       "暂时无法加速，请重试或更换线路。", "exclamationmark.shield.fill", Tone::failure},
      {"disconnected with membership", status("disconnected", "connect"), "未加速", "使用当前线路启动加速。",
       "paperplane", Tone::idle},
      {"disconnected without membership",
       with(status("disconnected", "connect"), [](Inputs& i) { i.membership_active = false; }), "未加速",
       "开通会员后即可使用加速。", "paperplane", Tone::idle},
      {"no session", with(status("disconnected", "connect"), [](Inputs& i) { i.has_session = false; }), "未加速",
       "登录 Tolvex 后即可开启加速。", "paperplane", Tone::idle},
      {"unknown status is idle", status("weird", "connect"), "未加速", "使用当前线路启动加速。", "paperplane",
       Tone::idle},
      {"status compared whole", status("Failed", "connect"), "未加速", "使用当前线路启动加速。", "paperplane",
       Tone::idle},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ConnectionPresentation p(r.in);
    EXPECT_EQ(p.title_key, r.title);
    EXPECT_EQ(p.detail_key, r.detail);
    EXPECT_EQ(p.symbol, r.symbol);
    EXPECT_EQ(p.tone, r.tone);
    // The label is passed through as given, even in rows with a pending request.
    EXPECT_EQ(p.action, QString::fromStdString(r.in.primary_action_title));
    // The text and its key must be present or absent together; an empty key still counts as
    // present.
    EXPECT_EQ(p.detail().has_value(), r.detail.has_value());
  }
}

TEST(ConnectionPresentation, MenuBarIconOfEveryTone) {
  const std::vector<std::pair<Tone, const char*>> rows = {
      {Tone::idle, "paperplane"},
      {Tone::working, "clock.arrow.circlepath"},
      {Tone::connected, "checkmark.shield.fill"},
      {Tone::attention, "exclamationmark.circle"},
      {Tone::failure, "exclamationmark.triangle.fill"},
  };
  // STREQ compares the characters, where a plain comparison of C strings would compare addresses.
  // The menu bar has its own icon for most tones: working is a clock here, but a paper plane or
  // the power symbol in the table above.
  for (auto [tone, symbol] : rows) EXPECT_STREQ(menu_bar_symbol(tone), symbol) << tone_name(tone);

  // The status says connected but the flag is not set, and the title goes by the flag. The label
  // therefore reads 未加速 after the app name and a space.
  ConnectionPresentation p(status("connected", "disconnect"));
  EXPECT_EQ(menu_bar_label(QStringLiteral("Tolvex Corvane"), p), QStringLiteral("Tolvex Corvane 未加速"));
}

// The model's own readers feed the decision: flags, status, the blocker in
// "vpn", the session and membership.
TEST(ConnectionPresentation, ReadsTheModel) {
  UiModel m;
  // Before the first reply: an empty snapshot.
  ConnectionPresentation empty(*m.model);
  // With no snapshot there is no session either, so the user is asked to sign in, and the action
  // label already has its default.
  EXPECT_EQ(empty.title_key, "未加速");
  EXPECT_EQ(empty.detail_key, "登录 Tolvex 后即可开启加速。");
  EXPECT_EQ(empty.tone, Tone::idle);
  EXPECT_EQ(empty.action, QStringLiteral("启动加速"));

  m.load(testing::state_doc());
  EXPECT_EQ(ConnectionPresentation(*m.model).detail_key, "使用当前线路启动加速。");

  auto doc = testing::state_doc();
  // The session stays in place, so only the membership changes the detail from starting on the
  // current line to buying a membership.
  doc["membership"]["active"] = false;
  m.load(doc);
  EXPECT_EQ(ConnectionPresentation(*m.model).detail_key, "开通会员后即可使用加速。");

  // The last argument sets the connected flag, which the title and tone depend on; the status text
  // alone would not be enough.
  doc = testing::with_vpn(testing::state_doc(), "connected", "disconnect", true);
  m.load(doc);
  ConnectionPresentation connected(*m.model);
  EXPECT_EQ(connected.tone, Tone::connected);
  EXPECT_EQ(connected.action, QStringLiteral("停止加速"));

  // Set on the model while the snapshot still says connected. The title therefore stays 加速中, and
  // only the symbol, detail and tone turn to stopping.
  m.model->set_requesting_disconnect(true);
  ConnectionPresentation stopping(*m.model);
  EXPECT_EQ(stopping.title_key, "加速中");
  EXPECT_EQ(stopping.symbol, "power");
  EXPECT_EQ(stopping.tone, Tone::working);
  // A pending stop is decided ahead of the status, so one left set would hide the failure that is
  // loaded next.
  m.model->set_requesting_disconnect(false);

  doc = testing::with_vpn(testing::state_doc(), "failed", "recover");
  // Only the message reaches the user; the code beside it does not show up in the detail.
  doc["vpn"]["blocker"] = {{"code", "MEMBERSHIP"}, {"message", "会员已过期"}};
  m.load(doc);
  ConnectionPresentation failed(*m.model);
  EXPECT_EQ(failed.detail_key, "会员已过期");
  EXPECT_EQ(failed.detail(), QStringLiteral("会员已过期"));
  EXPECT_EQ(failed.tone, Tone::failure);

  doc = testing::with_vpn(testing::state_doc(), "disconnected", "dismiss");
  // Together with the dismiss action the model supplies the label 结束准备, although the status is
  // plain disconnected.
  m.load(doc);
  EXPECT_EQ(ConnectionPresentation(*m.model).action, QStringLiteral("结束准备"));

  m.load(testing::state_doc());
  // The snapshot is still disconnected; the request alone moves the title to 正在加速.
  m.model->set_requesting_connection(true);
  ConnectionPresentation requesting(*m.model);
  EXPECT_EQ(requesting.title_key, "正在加速");
  // The decision passes labels through unchanged, so this text comes from the model, which
  // replaces the start label while a connect is pending.
  EXPECT_EQ(requesting.action, QStringLiteral("正在加速"));
}

}  // namespace
}  // namespace tvx::ui
