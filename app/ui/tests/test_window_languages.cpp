// With a language other than Simplified Chinese chosen, the window shows no
// text that stayed untranslated: every screen and sheet of the main window,
// its menus, the tray menu and the settings window, in the states a person
// meets, with the core's own messages in the banner, the hero and the
// sign-in sheet, the help that the tunnel's approval opens, and the sheets
// the pages open (calling codes, legal documents, payment). Only the language
// names and the service's data (line and plan names) stay as they are.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include <set>
#include <string>
#include <vector>

#include "calling/calling_code_picker.h"
#include "calling/calling_codes.h"
#include "help/network_privilege_help.h"
#include "legal/legal_document.h"
#include "legal/legal_views.h"
#include "lines/speed_line.h"
#include "model/localization.h"
#include "payment/alipay_sheet.h"
#include "platform/bundle_resources.h"
#include "scenes/app_scenes.h"
#include "support/event_loop.h"
#include "support/ui_model.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

using testing::line_json;
using testing::state_doc;
using testing::UiModel;
using testing::with_vpn;
using Section = app::AppModel::Section;

// The service's data in these states, and the language names: shown as they are.
const std::set<QString> kAsTheyAre = {"阿里杭州直联", "腾讯HK直联", "简体中文", "繁體中文", "繁體中文（香港）"};

// Characters only Simplified Chinese writes.
const QString kSimplifiedOnly = QString::fromUtf8("这们个为来时会说对发开关线连录网络账号码验证设务条隐择请输认动显页间无应该经过还进将给让从单");

// One UTF-16 unit from the ideograph ranges, the CJK punctuation block or the fullwidth forms is
// enough, so an English sentence that kept a fullwidth comma (U+FF0C) or 。 (U+3002) counts as
// Chinese too. The middle dot U+00B7 lies outside all three ranges and passes.
bool has_chinese(const QString& s) {
  for (QChar c : s)
    if ((c.unicode() >= 0x3400 && c.unicode() <= 0x9fff) || (c.unicode() >= 0x3000 && c.unicode() <= 0x303f) ||
        (c.unicode() >= 0xff00 && c.unicode() <= 0xffef))
      return true;
  return false;
}

void add(std::vector<QString>& out, const QString& s) {
  if (!s.trimmed().isEmpty()) out.push_back(s);
}

// An action without a submenu has a null menu, which ends the recursion at the check below. A
// submenu's words can be listed twice, as its title and as its action's text; that changes only
// the count, not the verdict of foreign.
void collect_menu(QMenu* menu, std::vector<QString>& out) {
  if (!menu) return;
  add(out, menu->title());
  for (QAction* a : menu->actions()) {
    add(out, a->text());
    collect_menu(a->menu(), out);
  }
}

// What a person reads on every visible window: labels, buttons, fields,
// lists, group titles, window titles, tooltips and the menus.
std::vector<QString> shown_texts() {
  std::vector<QString> out;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    add(out, top->windowTitle());
    // findChildren leaves out the widget it is called on, so the window is added by hand for its
    // own tooltip and, if it is a message box, its informative text.
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.push_back(top);
    for (QWidget* w : widgets) {
      // Widgets on a hidden page or in a closed child dialog are skipped, so a state is judged
      // only by what it shows.
      if (!w->isVisibleTo(top) && w != top) continue;
      add(out, w->toolTip());
      if (auto* l = qobject_cast<QLabel*>(w)) add(out, l->text());
      if (auto* b = qobject_cast<QAbstractButton*>(w)) add(out, b->text());
      if (auto* e = qobject_cast<QLineEdit*>(w)) {
        add(out, e->placeholderText());
        add(out, e->text());
      }
      if (auto* g = qobject_cast<QGroupBox*>(w)) add(out, g->title());
      if (auto* c = qobject_cast<QComboBox*>(w))
        for (int i = 0; i < c->count(); ++i) add(out, c->itemText(i));
      if (auto* list = qobject_cast<QListWidget*>(w))
        for (int i = 0; i < list->count(); ++i) add(out, list->item(i)->text());
      if (auto* m = qobject_cast<QMessageBox*>(w)) add(out, m->informativeText());
      if (auto* bar = qobject_cast<QMenuBar*>(w))
        for (QAction* a : bar->actions()) collect_menu(a->menu(), out);
    }
  }
  return out;
}

// Both type names are Simplified Chinese and absent from kAsTheyAre, so a page that echoed them
// would fail in all three languages: 手机登录 has 录 and 普通会员 has 会, both in kSimplifiedOnly.
json::Value account() {
  return {{"uid", "800001"},          {"has_token", true},  {"login_type_name", "手机登录"}, {"vip_type", 1},
          {"vip_type_name", "普通会员"}, {"expire_time", 1900000000}, {"phone", "13800138000"}, {"country_code", "86"},
          {"email", "someone@example.com"}};
}

// Changes its own copy, so the caller's document stays as it was. The words 优秀, 良好 and 一般 are not
// exempt, yet none has a character of kSimplifiedOnly, so it is the English run that notices them
// shown raw.
json::Value with_lines(json::Value doc) {
  doc["lines"] = json::Value::array({line_json("line_ali_hz", "阿里杭州直联", "cn", "优秀", 46),
                                     line_json("line_tencent_hk", "腾讯HK直联", "hk", "良好", 92, true, true),
                                     line_json("line_jp_tokyo", "line_jp_tokyo", "jp", "一般", 150)});
  return doc;
}

struct Screen {
  const char* name;
  std::function<void(UiModel&)> arrange;
};

// The lambdas capture the documents by value because they run after this function has returned and
// its locals are gone. A reference capture would dangle.
std::vector<Screen> screens() {
  json::Value signed_in = with_lines(state_doc());
  signed_in["session"] = account();
  json::Value signed_out = with_lines(state_doc());
  signed_out["session"] = nullptr;
  json::Value consent = state_doc();
  consent["privacy_agreed"] = false;
  json::Value failed = with_vpn(signed_in, "failed", "recover");
  // This message has no character of kSimplifiedOnly, so only the English run can tell that it
  // stayed untranslated. The banner's text (网络请) and the sign-in error (验证码) are caught in every
  // language tested.
  failed["vpn"]["blocker"] = {{"message", "当前地区暂不可用。"}};
  json::Value connected = with_vpn(signed_in, "connected", "disconnect", true);
  connected["vpn"]["connected_since_ms"] = 1766140800000LL;
  json::Value prepared = with_vpn(signed_in, "not_activated", "dismiss");
  json::Value expired = signed_in;
  // Feeds the "profile signed in" entry, so that page is checked with is_expire set while the
  // other signed-in screens go without it.
  expired["session"]["is_expire"] = true;
  auto on = [](json::Value doc, Section section) {
    return [=](UiModel& m) {
      m.load(doc);
      m.model->set_section(section);
    };
  };
  return {
      {"consent", [=](UiModel& m) { m.load(consent); }},
      {"home signed out", [=](UiModel& m) { m.load(signed_out); }},
      {"home signed in", [=](UiModel& m) { m.load(signed_in); }},
      {"home connected", [=](UiModel& m) { m.load(connected); }},
      {"home prepared", [=](UiModel& m) { m.load(prepared); }},
      {"home connecting", [=](UiModel& m) { m.load(with_vpn(signed_in, "connecting", "wait")); }},
      {"home failed with the core's message and a banner",
       [=](UiModel& m) {
         m.load(failed);
         m.model->set_banner(std::string("网络请求失败，请稍后重试。"));
       }},
      {"lines", on(signed_in, Section::lines)},
      {"lines with a search matching nothing",
       [=](UiModel& m) {
         m.load(signed_in);
         m.model->set_section(Section::lines);
         m.model->set_query("zzz");
       }},
      {"membership", on(signed_in, Section::membership)},
      {"profile signed in", on(expired, Section::profile)},
      {"profile signed out", on(signed_out, Section::profile)},
      {"sign-in sheet with the core's error",
       [=](UiModel& m) {
         m.load(signed_out);
         m.model->set_show_login(true);
         m.model->set_login_error(std::string("短信验证码不正确，请检查后重试。"));
       }},
      {"sign-in sheet with the code sent",
       [=](UiModel& m) {
         m.load(signed_out);
         m.model->set_show_login(true);
         m.model->set_sms_hint("验证码已发送");
       }},
      {"VPN notice", [=](UiModel& m) {
         m.load(signed_in);
         m.model->set_show_notice(true);
       }},
      {"sign-out confirmation",
       [=](UiModel& m) {
         m.load(connected);
         m.model->set_section(Section::profile);
         m.model->set_show_logout_confirmation(true);
       }},
  };
}

class WindowLanguage : public ::testing::TestWithParam<const char*> {
 protected:
  // These settings are shared by the whole process, so they are made before a test builds its
  // widgets. res_ comes first because both set_resources and the translator use it.
  void SetUp() override {
    res_ = std::make_unique<platform::BundleResources>(TVX_UI_RESOURCES, std::vector<std::string>{GetParam()});
    set_resources(*res_);
    app::set_region_name_locale(GetParam());
    app::set_translator([this](std::string_view key) { return res_->localized(std::string(key)); });
  }
  void TearDown() override {
    // The translator holds a pointer to this fixture, so it is cleared before the fixture is
    // destroyed.
    app::set_translator({});
    app::set_region_name_locale(platform::kDevelopmentLocalization);
    // Static, so that code reading the resources after this test finds a live object once res_ is
    // gone.
    static const platform::BundleResources none("", {platform::kDevelopmentLocalization});
    set_resources(none);
  }

  // Texts of the current screens that are not in this language.
  std::vector<std::string> foreign(const std::vector<QString>& texts) const {
    std::vector<std::string> out;
    // English may hold no Chinese at all, but Traditional shares many characters with Simplified,
    // so there only those in kSimplifiedOnly count. In zh-Hant 登录 is foreign because of 录, while
    // 中文 passes.
    const bool english = std::string(GetParam()) == "en";
    for (const QString& t : texts) {
      // The exemption needs the whole text to match. A label that joined a line name to other
      // words, such as "阿里杭州直联 · 46 ms", would be reported in English.
      if (kAsTheyAre.count(t)) continue;
      bool bad = false;
      if (english) bad = has_chinese(t);
      else
        for (QChar c : t)
          if (kSimplifiedOnly.contains(c)) bad = true;
      if (bad) out.push_back(t.toStdString());
    }
    return out;
  }

  std::unique_ptr<platform::BundleResources> res_;
};

TEST_P(WindowLanguage, EveryScreenShowsOnlyThisLanguage) {
  for (const auto& screen : screens()) {
    SCOPED_TRACE(screen.name);
    // Each screen gets a new model and new scenes, so nothing carries over from the one before.
    // The model is declared first and so outlives the scenes built on it. The window is already
    // open when arrange runs, which makes it follow the change instead of being built in that
    // state.
    UiModel m;
    AppScenes::Options options;
    options.quit = [] {};
    options.tray = false;
    AppScenes scenes(m.model, options);
    scenes.open_main_window();
    screen.arrange(m);
    scenes.open_settings();
    // The help the approval opens, beside the window.
    NetworkPrivilegeHelp help(
        "sudo setcap cap_net_admin+ep '~/.local/share/tolvex/extensions/com.tolvex.corvane.tunnel/tolvex-tunnel'");
    help.show();
    testing::spin_for(30);

    std::vector<QString> texts = shown_texts();
    // shown_texts reads only visible windows and their menu bars, and the tray is off here, so
    // this menu is read directly, without being opened.
    collect_menu(scenes.menu_bar_menu()->menu(), texts);
    // Without this check a window that failed to appear would pass, since an empty list has no
    // foreign text.
    EXPECT_GT(texts.size(), 5u) << "nothing on screen";
    EXPECT_EQ(foreign(texts), std::vector<std::string>{});
  }
}

TEST_P(WindowLanguage, SheetsOpenedFromThePagesShowOnlyThisLanguage) {
  UiModel m;
  json::Value doc = state_doc();
  doc["session"] = account();
  m.load(doc);
  const auto regions = load_calling_codes(*res_);
  // Fatal, because a picker without regions would have no names to check. The picker is given a
  // pointer to regions, which is declared before it and so outlives it.
  ASSERT_FALSE(regions.empty());
  CallingCodePicker picker(std::nullopt, [](const CallingCodeRegion&) {}, {&regions, GetParam(), res_.get()});
  picker.show();
  LegalDocumentSheet terms(legal_document_lines(LegalDocument::terms, *res_));
  terms.show();
  LegalDocumentSheet privacy(legal_document_lines(LegalDocument::privacy, *res_));
  privacy.show();
  // The order's title is made of translated texts, as the plans page makes it.
  const std::string title =
      (localize("独享会员") + " · " + localize_format("%lld 个月", 12, "Corvane")).toStdString();
  PaymentContext context;
  context.main = m.main;
  context.web_page = false;
  AlipaySheet payment(m.model, {"o1", title, "298.00", ""}, context);
  payment.show();
  // All four sheets are on screen together, so one pass over the top-level windows reads them all.
  testing::spin_for(30);

  const std::vector<QString> texts = shown_texts();
  EXPECT_GT(texts.size(), 20u) << "nothing on screen";
  EXPECT_EQ(foreign(texts), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Offered, WindowLanguage, ::testing::Values("en", "zh-Hant", "zh-HK"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Test names may hold only letters, digits and underscores, so
                           // "zh-Hant" becomes "zh_Hant".
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace tvx::ui
