/*
 * Exercises saving and loading VPN profiles through VpnPreferences against a real file in a
 * temporary directory. The fixture turns the callback-style calls into blocking ones and records
 * whether the callback ran on the main queue. Tests open a second preferences object on the same
 * layout when they need to see what the file holds rather than what the first object remembers.
 * Together they pin down the stored format, the identity of managers and connections, the error
 * codes, and that a damaged file stays untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "common/fs.h"
#include "platform/queue.h"
#include "platform/vpn_system.h"
#include "support/vpn_support.h"

namespace tvx::platform {
namespace {

using testing::kVpnWait;
using testing::layout_under;
using testing::TempDir;

// Outcome of one load_all callback: the managers or the error as delivered, plus whether delivery
// happened on the main queue.
struct Loaded {
  std::optional<VpnPreferences::Managers> managers;
  std::optional<Error> error;
  bool on_main = false;
};

class Profiles : public ::testing::Test {
 protected:
  Profiles() : layout_(layout_under(dir_.path())), main_(make_serial_queue("test-main")) {}

  // Every call opens a separate object on the same file, so a second one can play the part of
  // another process.
  std::shared_ptr<VpnPreferences> prefs() { return make_vpn_preferences(main_, layout_); }

  // Blocks the test thread until the callback has delivered its result. Don't call it from main_:
  // the callback is expected there, and a blocked queue could not run it.
  Loaded load_all(VpnPreferences& p) {
    std::promise<Loaded> got;
    p.load_all([&](auto managers, auto error) { got.set_value({std::move(managers), error, main_->is_current()}); });
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(kVpnWait), std::future_status::ready);
    return f.get();
  }

  // Takes the operation as a function so that save and load can share one wait. The caller passes
  // the handler on, and the pair holds the error and whether the handler ran on main_.
  std::pair<std::optional<Error>, bool> wait_error(const std::function<void(VpnPreferences::ErrorHandler)>& call) {
    std::promise<std::pair<std::optional<Error>, bool>> got;
    call([&](std::optional<Error> e) { got.set_value({e, main_->is_current()}); });
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(kVpnWait), std::future_status::ready);
    return f.get();
  }

  std::optional<Error> save(VpnPreferences& p, std::shared_ptr<TunnelProviderManager> m) {
    auto [e, on_main] = wait_error([&](auto h) { p.save(m, h); });
    EXPECT_TRUE(on_main);
    return e;
  }

  // The configuration mixes strings with a boolean, so a round trip shows that value types survive
  // as well as the text.
  static ProviderProtocol protocol(const std::string& server) {
    return ProviderProtocol{"com.tolvex.corvane.tunnel", server,
                            json::Value{{"serverHost", server}, {"secretsIncluded", false}, {"uid", "42"}}};
  }

  // The placeholder matches none of the damaged contents, so a file that vanished fails the
  // comparison instead of looking like an empty one.
  std::string file() {
    auto t = fs::read_file(layout_.profiles_path);
    return t ? *t : std::string("<missing>");
  }

  // Declaration order matters: layout_ is built from the path of dir_, so dir_ must come first. It
  // is also destroyed last, after the queue and the layout.
  TempDir dir_;
  VpnLayout layout_;
  std::shared_ptr<Queue> main_;
};

TEST_F(Profiles, SavedProfilesComeBackInOrderInAnotherPreferencesObject) {
  auto p = prefs();
  EXPECT_EQ(load_all(*p).managers->size(), 0u);  // no file yet
  auto a = p->make_manager();
  a->set_localized_description("Tolvex");
  a->set_enabled(true);
  a->set_protocol_configuration(protocol("a.example"));
  auto b = p->make_manager();
  b->set_localized_description("第二");
  b->set_on_demand_enabled(true);
  // An absent provider configuration must come back as absent, not as an empty object.
  b->set_protocol_configuration(ProviderProtocol{"com.tolvex.corvane.tunnel", "b.example", std::nullopt});
  ASSERT_EQ(save(*p, a), std::nullopt);
  ASSERT_EQ(save(*p, b), std::nullopt);

  struct stat st {};
  ASSERT_EQ(stat(layout_.profiles_path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh preferences object has no managers in memory, so the values checked below can only
  // come from the file.
  auto loaded = load_all(*prefs());
  EXPECT_TRUE(loaded.on_main);
  ASSERT_TRUE(loaded.managers);
  ASSERT_EQ(loaded.managers->size(), 2u);
  auto& x = (*loaded.managers)[0];
  auto& y = (*loaded.managers)[1];
  EXPECT_EQ(x->localized_description(), "Tolvex");
  EXPECT_TRUE(x->enabled());
  EXPECT_FALSE(x->on_demand_enabled());
  ASSERT_TRUE(x->protocol_configuration());
  EXPECT_EQ(x->protocol_configuration()->server_address, "a.example");
  EXPECT_EQ(x->protocol_configuration()->provider_configuration, protocol("a.example").provider_configuration);
  EXPECT_EQ(y->localized_description(), "第二");
  EXPECT_FALSE(y->enabled());
  EXPECT_TRUE(y->on_demand_enabled());
  EXPECT_EQ(y->protocol_configuration()->provider_configuration, std::nullopt);
  EXPECT_EQ(x->connection()->status(), VpnStatus::disconnected);
}

TEST_F(Profiles, FileIsPlainJsonThatAnotherReaderAccepts) {
  auto p = prefs();
  auto a = p->make_manager();
  a->set_localized_description("Tolvex");
  a->set_protocol_configuration(protocol("a.example"));
  ASSERT_EQ(save(*p, a), std::nullopt);
  // The script sits in single quotes for the shell, so its double quotes reach Python unchanged,
  // and the path arrives as argv[1]. print joins its arguments with spaces, which gives the single
  // line expected below.
  std::string cmd = std::string(TVX_PYTHON) +
                    " -c 'import json,sys; d=json.load(open(sys.argv[1])); p=d[\"profiles\"][0];"
                    " print(d[\"version\"], p[\"localized_description\"], p[\"protocol\"][\"server_address\"],"
                    " p[\"protocol\"][\"provider_configuration\"][\"uid\"])' " +
                    layout_.profiles_path;
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, out);
  pclose(out);
  EXPECT_EQ(std::string(buf, n), "1 Tolvex a.example 42\n");
}

TEST_F(Profiles, OneManagerAndConnectionPerProfileForTheLifeOfThePreferences) {
  auto p = prefs();
  auto made = p->make_manager();
  auto conn = made->connection();
  EXPECT_EQ(conn->status(), VpnStatus::invalid);  // not stored yet
  std::vector<VpnStatus> seen;
  auto token = conn->observe_status([&](VpnConnection& c) { seen.push_back(c.status()); });
  made->set_protocol_configuration(protocol("a.example"));
  ASSERT_EQ(save(*p, made), std::nullopt);
  // main_ is serial, so an empty task run there lets status callbacks queued earlier finish before
  // this thread reads seen.
  testing::run_on(main_, [] {});
  EXPECT_EQ(conn->status(), VpnStatus::disconnected);
  EXPECT_EQ(seen, std::vector<VpnStatus>{VpnStatus::disconnected});
  auto first = load_all(*p);
  auto second = load_all(*p);
  ASSERT_EQ(first.managers->size(), 1u);
  // These compare shared pointers, not contents: loading has to hand back the very manager made
  // above, so that references and observers held by callers stay attached to the live profile.
  EXPECT_EQ((*first.managers)[0], made);
  EXPECT_EQ((*second.managers)[0], made);
  EXPECT_EQ((*second.managers)[0]->connection(), conn);
  EXPECT_EQ(made->connection(), conn);
}

TEST_F(Profiles, LoadRereadsTheStoredProfile) {
  auto p = prefs();
  auto m = p->make_manager();
  // This manager has never been saved, so there is no stored profile to reread and load must
  // report it as stale.
  auto [stale, on_main] = wait_error([&](auto h) { p->load(m, h); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->domain, kVpnErrorDomain);
  EXPECT_EQ(stale->code, kVpnConfigurationStale);
  EXPECT_TRUE(on_main);

  m->set_protocol_configuration(protocol("a.example"));
  m->set_localized_description("stored");
  ASSERT_EQ(save(*p, m), std::nullopt);
  // Another process changes the profile; load brings the change and drops ours.
  auto other = prefs();
  // The manager comes from the other preferences object, so changing it leaves m alone until m is
  // loaded again.
  auto theirs = (*load_all(*other).managers)[0];
  theirs->set_localized_description("changed elsewhere");
  ASSERT_EQ(save(*other, theirs), std::nullopt);
  m->set_localized_description("unsaved edit");
  ASSERT_EQ(wait_error([&](auto h) { p->load(m, h); }).first, std::nullopt);
  EXPECT_EQ(m->localized_description(), "changed elsewhere");
}

TEST_F(Profiles, SaveWithoutProtocolIsRefused) {
  auto p = prefs();
  auto e = save(*p, p->make_manager());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, kVpnConfigurationInvalid);
  // The refusal must come before any write, so not even an empty profile list may appear on disk.
  EXPECT_FALSE(fs::exists(layout_.profiles_path));
}

TEST_F(Profiles, DamagedFileIsAnErrorAndIsNeverOverwritten) {
  const std::string id = "0f8d5e52-4a8e-4e58-9d1d-3c2b1a0f9e77";
  // Listed twice below to test a repeated id. The raw string is split around the id so that it can
  // be inserted.
  const std::string good_profile = R"({"id":")" + id +
                                   R"(","localized_description":"x","enabled":true,"on_demand_enabled":false,"protocol":null})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "{\"profiles\": ["},
      {"trailing data", R"({"version":1,"profiles":[]} x)"},
      {"not an object", "[]"},
      {"no list", R"({"version":1})"},
      {"id twice", R"({"version":1,"profiles":[)" + good_profile + "," + good_profile + "]}"},
      {"id not ours", R"({"version":1,"profiles":[{"id":"../../x","localized_description":"x","enabled":true,"on_demand_enabled":false}]})"},
      {"missing flag", R"({"version":1,"profiles":[{"id":")" + id + R"(","localized_description":"x","enabled":true}]})"},
      {"protocol not object", R"({"version":1,"profiles":[{"id":")" + id +
                                  R"(","localized_description":"x","enabled":true,"on_demand_enabled":false,"protocol":7}]})"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // The damaged content is written directly, bypassing the preferences, so the directory has to
    // exist first. Each case also gets a new preferences object, so nothing read in an earlier
    // round can hide the damage.
    ASSERT_TRUE(fs::make_dirs(dir_.sub("config")));
    ASSERT_TRUE(fs::write_atomic(layout_.profiles_path, content, 0600));
    auto p = prefs();
    auto loaded = load_all(*p);
    EXPECT_FALSE(loaded.managers);
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->domain, kVpnErrorDomain);
    EXPECT_EQ(loaded.error->code, kVpnConfigurationReadWriteFailed);
    auto m = p->make_manager();
    m->set_protocol_configuration(protocol("a.example"));
    // The manager itself is valid, so the failure comes from the file. Saving anyway would replace
    // profiles that could not be read, hence the check that the content is still identical.
    auto e = save(*p, m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, kVpnConfigurationReadWriteFailed);
    EXPECT_EQ(file(), content);
  }
}

TEST_F(Profiles, SaveReplacesTheFileWholeAndLeavesNoTemporaryFiles) {
  auto p = prefs();
  auto m = p->make_manager();
  m->set_protocol_configuration(protocol("a.example"));
  // Saving the same manager again must update its entry: five rounds leave one profile holding the
  // last description, not five profiles.
  for (int i = 0; i < 5; ++i) {
    m->set_localized_description("round " + std::to_string(i));
    ASSERT_EQ(save(*p, m), std::nullopt);
  }
  auto loaded = load_all(*prefs());
  ASSERT_EQ(loaded.managers->size(), 1u);
  EXPECT_EQ((*loaded.managers)[0]->localized_description(), "round 4");
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir_.sub("config"))) names.push_back(e.path().filename());
  // The exact listing catches leftovers, since a temporary file from any of the five saves would
  // add a second name.
  EXPECT_EQ(names, std::vector<std::string>{"vpn-profiles.json"});
}

}  // namespace
}  // namespace tvx::platform
