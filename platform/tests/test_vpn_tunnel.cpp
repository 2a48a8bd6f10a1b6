// The app's connections and a real tunnel process (a scripted provider behind
// the real runtime) over the control socket.
#include <gtest/gtest.h>
#include "cannot_run.h"
#include <linux/capability.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "platform/queue.h"
#include "platform/vpn_system.h"
#include "support/vpn_support.h"
#include "vpn/control.h"
#include "vpn/layout.h"
#include "vpn/profile_store.h"
#include "vpn/registry.h"

namespace tvx::platform {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::kVpnWait;

// The registry key that the fixture maps to TVX_FAKE_TUNNEL and that stored() writes into each
// profile by default. The two must agree: a profile naming an unregistered bundle is refused at
// start with kVpnConfigurationInvalid.
const char* kBundle = "com.test.tunnel";
// Distinctive enough that finding it in a command line, an environment or a file can only mean it
// leaked there from options().
const char* kToken = "tok-5f1c9a7e-never-in-argv";

// Reads to the end of the stream instead of sizing the file first, because /proc files report a
// size of zero. A file that cannot be opened gives an empty string, which process_ended() takes as
// "no such process".
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wall-clock time, since it is compared with the connected date that the tunnel reports from
// another process.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gone, or a zombie nobody reaps in a container without an init.
bool process_ended(int pid) {
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces and
  // parentheses, so the last ')' is the one that counts. In "812 (a) b) Z 1" it is at index 9, and
  // the state 'Z' is two further on, at 11.
  std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z';
}

// Gives each test its own directory tree, registry and profile store, so nothing stored by one
// test is found by the next. The member order matters: layout_ is computed from dir_. Preference
// callbacks arrive on main_, which must run apart from the test thread, because the helpers block
// that thread until the callback has come.
class Tunnel : public ::testing::Test {
 protected:
  Tunnel() : layout_(testing::layout_under(dir_.path())), main_(make_serial_queue("test-main")) {
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(vpn::record_extension(layout_.registry_path, kBundle, {TVX_FAKE_TUNNEL, "1.0"}));
    // Names the file where the scripted provider leaves what it was started with. It is set before
    // any start so that a tunnel process can inherit it.
    setenv("TVX_FAKE_TUNNEL_RECORD", dir_.sub("seen.json").c_str(), 1);
  }
  // Runs before dir_ is destroyed, so the tunnel still has its directories while it shuts down.
  // The pid is taken from the open connection before the stop is sent, as there is no peer to ask
  // afterwards. The wait is bounded at 400 x 25 ms, 10 s.
  ~Tunnel() override {
    // Whatever a test left running goes away with it.
    if (auto path = socket_file()) {
      if (auto fd = vpn::connect_unix(*path); fd) {
        auto pid = vpn::peer_pid(*fd);
        vpn::write_line(*fd, R"({"op":"stop"})");
        close(*fd);
        for (int i = 0; pid && i < 400 && !process_ended(*pid); ++i) std::this_thread::sleep_for(25ms);
      }
    }
    unsetenv("TVX_FAKE_TUNNEL_RECORD");
  }

  // Every call makes a separate object over the same files and queue, which is how the tests stand
  // in for a second or a later app process.
  std::shared_ptr<VpnPreferences> prefs() { return make_vpn_preferences(main_, layout_); }

  // A failed load becomes an empty list, so callers notice it in their check of the size. The
  // timeout is only reported; get() still blocks until the callback has delivered.
  VpnPreferences::Managers load_all(VpnPreferences& p) {
    std::promise<VpnPreferences::Managers> got;
    p.load_all([&](auto managers, auto) { got.set_value(managers.value_or(VpnPreferences::Managers{})); });
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(kVpnWait), std::future_status::ready);
    return f.get();
  }

  // Returns only after the save has completed, because a manager that was never saved is refused
  // at start. `behavior` travels in the provider configuration and picks what the scripted
  // provider does, such as "ok", "fail" or "hang".
  std::shared_ptr<TunnelProviderManager> stored(VpnPreferences& p, const std::string& behavior,
                                                const std::string& bundle = kBundle, bool enabled = true) {
    auto m = p.make_manager();
    m->set_localized_description("Tolvex");
    m->set_enabled(enabled);
    m->set_protocol_configuration(
        ProviderProtocol{bundle, "a.example", json::Value{{"behavior", behavior}, {"secretsIncluded", false}}});
    std::promise<std::optional<Error>> saved;
    p.save(m, [&](auto e) { saved.set_value(e); });
    auto f = saved.get_future();
    EXPECT_EQ(f.wait_for(kVpnWait), std::future_status::ready);
    EXPECT_EQ(f.get(), std::nullopt);
    return m;
  }

  // Builds an equal value on each call, so a test can start with one and compare the recorded
  // options with another.
  static json::Value options() {
    return json::Value{{"loginUid", "42"}, {"loginToken", kToken}, {"loginDevInfo", "AAEC"}, {"allowProtocolKeychain", true}};
  }

  // An empty result means the last session ended without an error. The callback also checks that
  // it is delivered on main_, whichever thread asked.
  std::optional<Error> last_error(VpnConnection& c) {
    std::promise<std::optional<Error>> got;
    c.fetch_last_disconnect_error([&](auto e) {
      EXPECT_TRUE(main_->is_current());
      got.set_value(e);
    });
    auto f = got.get_future();
    EXPECT_EQ(f.wait_for(kVpnWait), std::future_status::ready);
    return f.get();
  }

  // With the error_code overload a missing runtime directory yields an empty iteration instead of
  // an exception, so "never started" and "already stopped" both come out as nullopt. The first
  // socket found is returned, which is enough while a test runs one tunnel at a time.
  std::optional<std::string> socket_file() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(layout_.runtime_dir, ec)) {
      if (e.path().extension() == ".sock") return e.path().string();
    }
    return std::nullopt;
  }

  // Asks the socket for the process at its other end, so the pid is that of whoever really serves
  // it. It works only while the tunnel listens; tests that check for the exit later must fetch the
  // pid before stopping.
  std::optional<int> tunnel_pid() {
    auto path = socket_file();
    if (!path) return std::nullopt;
    auto fd = vpn::connect_unix(*path);
    if (!fd) return std::nullopt;
    auto pid = vpn::peer_pid(*fd);
    close(*fd);
    return pid;
  }

  // The observer keeps a reference to `into`. Callers declare the Collector before the returned
  // token, so the token is destroyed first.
  static std::shared_ptr<void> record(VpnConnection& c, Collector<VpnStatus>& into) {
    return c.observe_status([&into](VpnConnection& conn) { into.add(conn.status()); });
  }

  static bool ends_with(const std::vector<VpnStatus>& seen, VpnStatus s) { return !seen.empty() && seen.back() == s; }

  testing::TempDir dir_;
  VpnLayout layout_;
  std::shared_ptr<Queue> main_;
};

TEST_F(Tunnel, StartsReportsToEveryAppAndStops) {
  auto p = prefs();
  auto m = stored(*p, "ok");
  auto conn = m->connection();
  Collector<VpnStatus> seen;
  auto token = record(*conn, seen);
  // Lower bound for the connected date; the upper bound is read after the connection is up, so the
  // reported time has to fall between the two.
  std::int64_t before = now_ms();
  ASSERT_EQ(conn->start_tunnel(options()), std::nullopt);
  EXPECT_EQ(conn->status(), VpnStatus::connecting);  // at once
  // Waits for the last status only and then compares the whole sequence, so a repeated, skipped or
  // extra status fails too.
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::connected); }));
  EXPECT_EQ(seen.values(), (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::connected}));
  ASSERT_TRUE(conn->connected_date_ms());
  EXPECT_GE(*conn->connected_date_ms(), before);
  EXPECT_LE(*conn->connected_date_ms(), now_ms());

  // The provider got the start options and the profile's protocol.
  auto recorded = json::parse_strict(read_whole(dir_.sub("seen.json")));
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["options"], options());
  EXPECT_EQ((*recorded)["server_address"], "a.example");

  // The token travelled over the socket only.
  auto pid = tunnel_pid();
  ASSERT_TRUE(pid);
  // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so find()
  // searches all of them. Finding "--profile" first proves the file was really read before the
  // token's absence is taken to mean anything.
  std::string cmdline = read_whole("/proc/" + std::to_string(*pid) + "/cmdline");
  EXPECT_NE(cmdline.find("--profile"), std::string::npos);
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  EXPECT_EQ(read_whole("/proc/" + std::to_string(*pid) + "/environ").find(kToken), std::string::npos);
  EXPECT_EQ(read_whole(layout_.profiles_path).find(kToken), std::string::npos);
  // Nor in anything the tunnel writes, and its socket is ours alone.
  for (auto& f : std::filesystem::directory_iterator(layout_.state_dir)) {
    EXPECT_EQ(read_whole(f.path()).find(kToken), std::string::npos) << f.path();
  }
  // Both permission checks are exact matches: 0700 for the directory and 0600 for the socket, with
  // no group or other bits.
  EXPECT_EQ(std::filesystem::status(layout_.runtime_dir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(*socket_file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Detached: another session, not the app's child.
  EXPECT_NE(getsid(*pid), getsid(0));
  // The newline at the end makes the number match as a whole; without it, parent 12 would also
  // match "PPid:\t123".
  EXPECT_EQ(read_whole("/proc/" + std::to_string(*pid) + "/status").find("PPid:\t" + std::to_string(getpid()) + "\n"),
            std::string::npos);

  // Another app process (a second preferences object) finds it running.
  auto later = prefs();
  auto managers = load_all(*later);
  ASSERT_EQ(managers.size(), 1u);
  auto other = managers[0]->connection();
  // A different connection object with the same status and date shows that the state was learned
  // from the running tunnel and not shared between the two objects.
  EXPECT_NE(other, conn);
  EXPECT_EQ(other->status(), VpnStatus::connected);
  EXPECT_EQ(other->connected_date_ms(), conn->connected_date_ms());
  Collector<VpnStatus> other_seen;
  auto other_token = record(*other, other_seen);

  // The stop goes through the second connection, yet the first must see both disconnecting and
  // disconnected, as every observer is told.
  other->stop_tunnel();
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::disconnected); }));
  EXPECT_EQ(seen.values(), (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::connected,
                                                  VpnStatus::disconnecting, VpnStatus::disconnected}));
  ASSERT_TRUE(other_seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::disconnected); }));
  EXPECT_EQ(conn->connected_date_ms(), std::nullopt);
  EXPECT_EQ(last_error(*conn), std::nullopt);
  // The disconnected status can arrive while the process is still on its way out, so the exit is
  // polled for instead of checked once.
  for (int i = 0; i < 400 && !process_ended(*pid); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(process_ended(*pid));
  EXPECT_FALSE(socket_file());
}

// A tunnel of the profile that is still going away (it holds the profile's
// lock, its socket is gone): the start launches nothing beside it, and one
// tunnel once it has let go.
TEST_F(Tunnel, AStartWaitsForTheProfilesTunnelToLetGo) {
  auto p = prefs();
  auto m = stored(*p, "ok");
  // The lock file is named after the profile's id, which is read back from the store.
  auto records = vpn::read_profiles(layout_.profiles_path);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // No start has happened yet in this test, so the directory for the lock file is made here.
  ASSERT_TRUE(vpn::ensure_private_dir(layout_.runtime_dir));
  // The test itself holds the lock in place of the old tunnel. The start below must stay at
  // connecting for as long as this descriptor is open.
  int going = vpn::take_tunnel_lock(vpn::tunnel_lock_file(layout_.runtime_dir, records->front().id));
  ASSERT_GE(going, 0);

  auto conn = m->connection();
  Collector<VpnStatus> seen;
  auto token = record(*conn, seen);
  ASSERT_EQ(conn->start_tunnel(options()), std::nullopt);
  // Nothing may start while the lock is held; give a launch the time it would take.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(socket_file()) << "a tunnel beside the one going away";
  EXPECT_EQ(conn->status(), VpnStatus::connecting);
  // Closing the descriptor frees the lock. The start already pending has to go ahead by itself;
  // start_tunnel is not called again.
  close(going);
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::connected); }));
  EXPECT_EQ(seen.values(), (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::connected}));
  ASSERT_TRUE(tunnel_pid());
  EXPECT_TRUE(vpn::tunnel_lock_held(vpn::tunnel_lock_file(layout_.runtime_dir, records->front().id)));

  conn->stop_tunnel();
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::disconnected); }));
}

// Each case pairs a scripted behavior with its exact status sequence and the error it must leave.
// "fail" never reaches connected, "cancel" fails after connecting, and "hang" is ended by a stop
// in the middle of its start.
TEST_F(Tunnel, FailuresEndTheTunnelWithTheirErrorForLaterAppsToo) {
  struct Case {
    const char* behavior;
    std::vector<VpnStatus> statuses;
    Error error;
  };
  const std::vector<Case> cases = {
      {"fail", {VpnStatus::connecting, VpnStatus::disconnected}, {"TolvexMacKelm.Tunnel", 1003, "rejected"}},
      {"cancel",
       {VpnStatus::connecting, VpnStatus::connected, VpnStatus::disconnecting, VpnStatus::disconnected},
       {"TolvexMacKelm.Tunnel", 1006, "lost"}},
      // Stopped while still starting: the start's own error is the last one.
      {"hang",
       {VpnStatus::connecting, VpnStatus::disconnecting, VpnStatus::disconnected},
       {"TolvexMacKelm.Tunnel", 1005, "cancelled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior);
    // Drops the previous case's profile; otherwise load_all would find two managers in the second
    // round instead of one.
    std::filesystem::remove(layout_.profiles_path);
    auto p = prefs();
    auto conn = stored(*p, c.behavior)->connection();
    Collector<VpnStatus> seen;
    auto token = record(*conn, seen);
    ASSERT_EQ(conn->start_tunnel(options()), std::nullopt);
    if (std::string(c.behavior) == "hang") {
      // Stop once the provider holds the start.
      for (int i = 0; i < 400 && !std::filesystem::exists(dir_.sub("seen.json")); ++i) std::this_thread::sleep_for(25ms);
      ASSERT_TRUE(std::filesystem::exists(dir_.sub("seen.json")));
      conn->stop_tunnel();
    }
    ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::disconnected); }));
    EXPECT_EQ(seen.values(), c.statuses);
    // Without this, the file left by "fail" or "cancel" would satisfy the wait in "hang" before
    // its provider had been started.
    std::filesystem::remove(dir_.sub("seen.json"));
    EXPECT_EQ(last_error(*conn), c.error);
    // An app started afterwards reads the error the tunnel left behind.
    auto later = prefs();
    auto managers = load_all(*later);
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_EQ(managers[0]->connection()->status(), VpnStatus::disconnected);
    EXPECT_EQ(last_error(*managers[0]->connection()), c.error);
  }
}

TEST_F(Tunnel, ReassertingAndWakeReachTheApp) {
  auto p = prefs();
  auto conn = stored(*p, "reassert")->connection();
  Collector<VpnStatus> seen;
  auto token = record(*conn, seen);
  ASSERT_EQ(conn->start_tunnel(options()), std::nullopt);
  // Counts statuses instead of waiting for connected, because connected is both the second and the
  // fourth one; waiting for it could stop at the second.
  ASSERT_TRUE(seen.wait_count(4));
  EXPECT_EQ(seen.values(), (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::connected,
                                                  VpnStatus::reasserting, VpnStatus::connected}));
  // The scripted provider answers a wake by reasserting.
  auto fd = vpn::connect_unix(*socket_file());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(vpn::write_line(*fd, R"({"op":"wake"})"));
  ASSERT_TRUE(seen.wait_count(5));
  EXPECT_EQ(seen.values().back(), VpnStatus::reasserting);
  EXPECT_TRUE(conn->connected_date_ms());
  close(*fd);
  conn->stop_tunnel();
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::disconnected); }));
}

// Connects as another user (keeping the right to pass the private directory)
// and answers whether the tunnel said anything.
int talk_as_other_user(const std::string& path) {
  // The child leaves through _exit so that it never runs the parent's test machinery or exit
  // handlers. Its code tells the outcomes apart: 0 for no answer, 1 for an answer, 3, 4 and 5 for
  // a failed change of ids, capabilities or connection. A broken setup therefore cannot pass for a
  // refusal.
  pid_t child = fork();
  if (child == 0) {
    // Keeps the permitted capabilities when the uid changes from root to another user. The
    // effective set is cleared all the same, so capset below has to raise it again. The group ids
    // are changed first, while the process still has the right to do so.
    prctl(PR_SET_KEEPCAPS, 1);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // The 0700 directory and 0600 socket would otherwise stop this user at connect, before the
    // tunnel could judge its peer. The capabilities are numbers 1 and 2, so bits is 6 and fits in
    // data[0], which covers numbers 0 to 31.
    unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective = data[0].permitted = bits;
    if (syscall(SYS_capset, &header, data) != 0) _exit(4);
    auto fd = vpn::connect_unix(path);
    if (!fd) _exit(5);
    if (!vpn::write_line(*fd, R"({"op":"status"})")) _exit(0);  // closed on us
    char c;
    // End of file and a reset connection both count as silence; only a byte actually received is
    // an answer.
    _exit(read(*fd, &c, 1) > 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Tunnel, OtherUsersAreNotServed) {
  if (geteuid() != 0) TVX_CANNOT_RUN("needs root to act as another user");
  auto p = prefs();
  auto conn = stored(*p, "ok")->connection();
  Collector<VpnStatus> seen;
  auto token = record(*conn, seen);
  ASSERT_EQ(conn->start_tunnel(options()), std::nullopt);
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::connected); }));
  EXPECT_EQ(talk_as_other_user(*socket_file()), 0);
  // We are still served.
  auto fd = vpn::connect_unix(*socket_file());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(vpn::write_line(*fd, R"({"op":"status"})"));
  vpn::LineReader reader(*fd);
  auto line = reader.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(vpn::decode_report(*line)->status, VpnStatus::connected);
  close(*fd);
  conn->stop_tunnel();
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::disconnected); }));
}

#ifdef TVX_TUNNEL_EXE
// The real tunnel process: its provider refuses starts it cannot serve, and
// the app reads its errors.
TEST_F(Tunnel, RealTunnelReportsItsRefusals) {
  const char* real = "com.tolvex.corvane.tunnel";
  ASSERT_TRUE(vpn::record_extension(layout_.registry_path, real, {TVX_TUNNEL_EXE, "1.0"}));
  struct Case {
    const char* name;
    json::Value options;
    long code;
  };
  const std::vector<Case> cases = {
      {"no login values", json::Value::object(), 1002},
      {"keychain check only", json::Value{{"verifyProtocolKeychainOnly", true}}, 1011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(layout_.profiles_path);
    auto p = prefs();
    auto conn = stored(*p, "", real)->connection();
    Collector<VpnStatus> seen;
    auto token = record(*conn, seen);
    // The start itself is accepted, because the profile is valid and enabled. The refusal comes
    // from the provider inside the process, and so shows up as the last disconnect error and not
    // as a return value.
    ASSERT_EQ(conn->start_tunnel(c.options), std::nullopt);
    ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::disconnected); }));
    EXPECT_EQ(seen.values(), (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::disconnected}));
    auto e = last_error(*conn);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, "TolvexMacKelm.Tunnel");
    EXPECT_EQ(e->code, c.code);
  }
}
#endif

TEST_F(Tunnel, TerminationSignalIsAStop) {
  auto p = prefs();
  auto conn = stored(*p, "ok")->connection();
  Collector<VpnStatus> seen;
  auto token = record(*conn, seen);
  ASSERT_EQ(conn->start_tunnel(options()), std::nullopt);
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::connected); }));
  auto pid = tunnel_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(kill(*pid, SIGTERM), 0);
  ASSERT_TRUE(seen.wait_until([](auto& v) { return ends_with(v, VpnStatus::disconnected); }));
  // The same sequence as after stop_tunnel, with no error recorded, so a signal does not look like
  // a failure to the app.
  EXPECT_EQ(seen.values(), (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::connected,
                                                  VpnStatus::disconnecting, VpnStatus::disconnected}));
  EXPECT_EQ(last_error(*conn), std::nullopt);
  for (int i = 0; i < 400 && !process_ended(*pid); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(process_ended(*pid));
}

// These refusals come back from start_tunnel itself, under kVpnErrorDomain. The status must not
// pass through connecting, and no tunnel may have been launched by the end.
TEST_F(Tunnel, StartRefusedAtOnce) {
  auto p = prefs();
  struct Case {
    const char* name;
    std::shared_ptr<TunnelProviderManager> manager;
    long code;
  };
  const std::vector<Case> cases = {
      {"not stored", p->make_manager(), kVpnConfigurationInvalid},
      {"disabled", stored(*p, "ok", kBundle, false), kVpnConfigurationDisabled},
      {"no tunnel installed", stored(*p, "ok", "com.not.installed"), kVpnConfigurationInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.manager->connection();
    VpnStatus before = conn->status();
    auto e = conn->start_tunnel(options());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, kVpnErrorDomain);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(conn->status(), before);
  }
  EXPECT_FALSE(socket_file());
}

TEST_F(Tunnel, ReportsAreReadBackAsWritten) {
  const std::vector<vpn::TunnelReport> reports = {
      {VpnStatus::disconnected, std::nullopt, std::nullopt},
      {VpnStatus::connected, 1766131200123, std::nullopt},
      {VpnStatus::disconnected, std::nullopt, Error{"TolvexMacKelm.Tunnel", 1004, "启动加速超时"}},
  };
  for (const auto& r : reports) {
    auto back = vpn::decode_report(vpn::encode_report(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
  // One input for each kind of damage: no JSON at all, an array, a status out of range, a status
  // given as text, an error without its domain and message, and a date that is not an integer.
  for (const char* bad : {"", "[]", R"({"status":9})", R"({"status":"3"})", R"({"status":1,"last_error":{"code":1}})",
                          R"({"status":3,"connected_date_ms":1.5})"}) {
    EXPECT_FALSE(vpn::decode_report(bad)) << bad;
  }
}

#ifdef TVX_TUNNEL_EXE
// The real tunnel process, started by hand on a socket of the test's own.
TEST(TunnelControlSocket, IdleClientsStayBoundedAndTheOwnerIsAnswered) {
  testing::TempDir dir;
  const std::string run = dir.sub("run"), sock = run + "/tunnel.sock";
  ASSERT_TRUE(vpn::ensure_private_dir(run));
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Raises the soft limit to the hard one before the fork, so the tunnel inherits it as well; each
  // side needs a descriptor for every one of the 3000 clients.
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 3200u) << "3000 clients need descriptors";

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(TVX_TUNNEL_EXE, TVX_TUNNEL_EXE, "--profile", "0c1d2e3f-4a5b-4c6d-8e7f-901234567890", "--socket", sock.c_str(), "--state-dir",
          dir.sub("state").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    if (auto fd = vpn::connect_unix(sock); fd) {
      close(*fd);
      up = true;
    } else {
      std::this_thread::sleep_for(25ms);
    }
  }
  ASSERT_TRUE(up) << "the tunnel never listened";

  std::vector<int> idle;
  for (int i = 0; i < 3000; ++i) {
    auto fd = vpn::connect_unix(sock);
    ASSERT_TRUE(fd) << "client " << i << ": " << std::strerror(fd.error());
    idle.push_back(*fd);
  }
  // "Threads:" is 8 characters long, so for "Threads:\t12" the rest is "\t12", and stoi skips the
  // tab and gives 12. The -1 for a process that is gone fails the check for a positive count.
  auto threads = [pid] {
    std::istringstream in(read_whole("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  const int count = threads();
  EXPECT_GT(count, 0);
  RecordProperty("tunnel_threads", count);
  EXPECT_LT(count, 64) << "a thread per idle client";

  // The owner gets its answer while the crowd is still connected.
  auto owner = vpn::connect_unix(sock);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(vpn::write_line(*owner, R"({"op":"status"})"));
  // Bounds the wait to 20 s; going straight to the reader could block forever if no answer came.
  pollfd p{*owner, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  vpn::LineReader reader(*owner);
  auto line = reader.next();
  ASSERT_TRUE(line);
  auto report = vpn::decode_report(*line);
  ASSERT_TRUE(report) << *line;
  // Nobody has sent this process a start, so it is up and answering while its tunnel is still
  // disconnected.
  EXPECT_EQ(report->status, VpnStatus::disconnected);

  // Clients that never said anything are all let go; the owner stays.
  for (int fd : idle) {
    pollfd q{fd, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 30000), 1) << "a silent client is still held";
    char c;
    // Zero is end of file: the tunnel closed the connection without sending anything. The owner
    // has sent a request, and is asked again below to show that it was kept.
    EXPECT_EQ(read(fd, &c, 1), 0);
    close(fd);
  }
  ASSERT_TRUE(vpn::write_line(*owner, R"({"op":"status"})"));
  ASSERT_TRUE(reader.next());
  close(*owner);

  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 800 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Starts the tunnel process for `profile` with its socket at `sock`.
pid_t start_tunnel_process(const std::string& profile, const std::string& sock, const std::string& state) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(TVX_TUNNEL_EXE, TVX_TUNNEL_EXE, "--profile", profile.c_str(), "--socket", sock.c_str(), "--state-dir",
          state.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Tries a real connection instead of looking for the file, since a socket file exists from bind
// on, before anything listens. Gives up after about 10 s.
bool listens(const std::string& sock) {
  for (int i = 0; i < 400; ++i) {
    if (auto fd = vpn::connect_unix(sock); fd) {
      close(*fd);
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The exit status, once the process has ended within about 10 s; -1 otherwise.
int ended_with(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 400; ++i) {
    // A process killed by a signal gives 128 plus the signal number, as in a shell: SIGKILL is 9,
    // so 137. A successful waitpid also reaps the child, so each pid can be asked for its result
    // only once.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(25ms);
  }
  return -1;
}

TEST(TunnelLock, OneTunnelProcessPerProfileEvenWhenTheFirstWasKilled) {
  testing::TempDir dir;
  const std::string run = dir.sub("run"), state = dir.sub("state");
  ASSERT_TRUE(vpn::ensure_private_dir(run));
  const std::string profile = "0c1d2e3f-4a5b-4c6d-8e7f-901234567890";
  const std::string other = "1d2e3f40-5b6c-4d7e-8f90-123456789012";
  const std::string lock = vpn::tunnel_lock_file(run, profile);

  // The helpers on their own: held while some descriptor holds it, free after.
  EXPECT_FALSE(vpn::tunnel_lock_held(lock)) << "no file yet";
  int held = vpn::take_tunnel_lock(lock);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(vpn::tunnel_lock_held(lock));
  // Refused even within the same process, so the lock belongs to the open descriptor and not to
  // the process.
  EXPECT_LT(vpn::take_tunnel_lock(lock), 0) << "a second holder";
  close(held);
  EXPECT_FALSE(vpn::tunnel_lock_held(lock));

  const pid_t first = start_tunnel_process(profile, run + "/a.sock", state);
  ASSERT_TRUE(listens(run + "/a.sock"));
  EXPECT_TRUE(vpn::tunnel_lock_held(lock));
  // A second tunnel for the profile, even on a socket of its own, refuses at once.
  const pid_t second = start_tunnel_process(profile, run + "/b.sock", state);
  EXPECT_EQ(ended_with(second), 1);
  EXPECT_FALSE(std::filesystem::exists(run + "/b.sock"));
  // Another profile's tunnel is not held back.
  const pid_t third = start_tunnel_process(other, run + "/c.sock", state);
  EXPECT_TRUE(listens(run + "/c.sock"));

  // kill -9 lets go of the lock with the process.
  kill(first, SIGKILL);
  // kill() returns before the process is gone. Waiting for its end first means the lock check
  // below looks at a time when the kernel has closed its descriptors.
  EXPECT_EQ(ended_with(first), 128 + SIGKILL);
  EXPECT_FALSE(vpn::tunnel_lock_held(lock));
  // The path the second process was refused on now works, since the lock was the only obstacle.
  // The killed process had no chance to remove a.sock.
  const pid_t again = start_tunnel_process(profile, run + "/b.sock", state);
  EXPECT_TRUE(listens(run + "/b.sock"));
  for (pid_t p : {again, third}) {
    kill(p, SIGTERM);
    EXPECT_EQ(ended_with(p), 0);
  }
}
#endif

}  // namespace
}  // namespace tvx::platform
