// Temporary files of cut-off saves: real processes killed while they save, the
// sweep when a handle opens its folder and at sign-out, and what it leaves alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/state.h"
#include "common/fs.h"
#include "support/core_handle.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

using testing::CoreHandle;
using testing::TempDir;

constexpr const char* kToken = "tok-7c1e44d09a2b4f61b5e8c3d2a9f0e7b1";

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

std::size_t temp_files_in(const std::string& dir) {
  std::size_t n = 0;
  for (const std::string& name : names_in(dir)) {
    if (name.size() > 4 && name.ends_with(".tmp")) ++n;
  }
  return n;
}

// The files of `dir` whose bytes hold the token.
std::vector<std::string> holding_token(const TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(dir.path())) {
    if (dir.read(name).find(kToken) != std::string::npos) out.push_back(name);
  }
  return out;
}

// A child that saves the session and the interface state over and over,
// telling the parent after each round, until it is killed.
pid_t start_saver(const std::string& dir, int report_fd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ClientConfiguration cfg;
  cfg.data_dir = dir;
  auto c = Client::open_with_advanced_network(cfg);
  if (!c) ::_exit(2);
  StoredSession s;
  s.uid = 42;
  s.token = kToken;
  s.login_type = 3;
  c->session = s;
  for (int round = 0; round < 100000; ++round) {
    c->ui.no_auto_route = (round % 2) == 0;
    if (!c->save_session() || !save_ui_state(dir, c->ui)) ::_exit(3);
    if (::write(report_fd, "s", 1) != 1) ::_exit(4);
  }
  ::_exit(0);
}

// Kills `count` savers at random points of their saves; returns how many of
// the kills left a temporary file behind. Each saver's own open sweeps what the
// one before it left, so the files are counted after every kill.
std::size_t kill_savers(const std::string& dir, int count, std::mt19937& rng) {
  std::size_t cut_off = 0;
  for (int i = 0; i < count; ++i) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = start_saver(dir, fds[1]);
    ::close(fds[1]);
    EXPECT_GT(pid, 0);
    // Let it finish a random number of rounds, then kill it a random
    // moment later, somewhere inside one of its next saves.
    const int rounds = std::uniform_int_distribution<int>(1, 3)(rng);
    bool saving = true;
    for (int r = 0; r < rounds && saving; ++r) {
      pollfd p{fds[0], POLLIN, 0};
      char b;
      saving = ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &b, 1) == 1;
    }
    EXPECT_TRUE(saving) << "saver " << i << " stopped saving";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "saver " << i << " exited with " << status;
    ::close(fds[0]);
    if (temp_files_in(dir) > 0) ++cut_off;
  }
  return cut_off;
}

TEST(TempFiles, KilledSavesLeaveNothingAfterTheNextOpenNorTheTokenAfterSignOut) {
  TempDir dir;
  std::mt19937 rng(std::random_device{}());
  const std::size_t cut_off = kill_savers(dir.path(), 200, rng);
  // The kills did land inside saves: otherwise this test would show nothing.
  ASSERT_GT(cut_off, 0u) << "no save was cut off";
  // And the open below has leftovers to sweep.
  for (int i = 0; i < 200 && temp_files_in(dir.path()) == 0; ++i) kill_savers(dir.path(), 1, rng);
  const std::size_t left = temp_files_in(dir.path());
  ASSERT_GT(left, 0u) << "no save was cut off at the end";

  CoreHandle core(dir.path());
  ASSERT_TRUE(core.ok());
  EXPECT_EQ(temp_files_in(dir.path()), 0u) << "left by the kills: " << left;
  EXPECT_TRUE(dir.has("session.json"));
  EXPECT_TRUE(dir.has("ui.json"));

  // Savers cut off while the handle is open leave copies of the session;
  // signing out takes them with the session file.
  kill_savers(dir.path(), 20, rng);
  json::Value out = core.op("logout_local");
  ASSERT_EQ(testing::code_of(out), "") << out.dump();
  EXPECT_EQ(holding_token(dir), std::vector<std::string>{});
  EXPECT_EQ(temp_files_in(dir.path()), 0u);
}

TEST(TempFiles, TheSweepTakesOnlyOurLeftovers) {
  TempDir dir;
  // A process that is still running may be saving right now: its file stays.
  const pid_t alive = ::fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{alive};
  const std::string live = std::to_string(alive);
  // Above the kernel's largest pid: no process has it.
  long pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0);
  const std::string gone = std::to_string(pid_max + 1);
  struct Case {
    std::string name;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"session." + gone + "-1766140000000-0.tmp", true},  // no such process
      {"ui." + gone + "-1766140000000-17.tmp", true},
      {"lines." + gone + "-0-3.tmp", true},
      {"tunnel-profile." + gone + "-1-1.tmp", true},
      {"session." + std::to_string(::getpid()) + "-1-1.tmp", true},  // ours, and no save of ours is running
      {"session." + live + "-1766140000000-0.tmp", false},
      {"session.json.tmp", false},
      {"session." + gone + "-1-1.tmp.bak", false},
      {"session." + gone + "-1.tmp", false},
      {"session." + gone + "-1-x.tmp", false},
      {"session.-1-1.tmp", false},
      {"notes." + gone + "-1-1.tmp", false},
      {"vpn-profiles." + gone + "-1-1.tmp", false},  // another component's file
      {"xsession." + gone + "-1-1.tmp", false},
  };
  for (const Case& c : cases) dir.write(c.name, kToken);
  // A folder with our pattern is not a file of ours.
  std::filesystem::create_directory(dir.file("ui." + gone + "-5-5.tmp"));

  {
    CoreHandle core(dir.path());
    ASSERT_TRUE(core.ok());
  }
  for (const Case& c : cases) EXPECT_EQ(dir.has(c.name), !c.swept) << c.name;
  EXPECT_TRUE(dir.has("ui." + gone + "-5-5.tmp"));

  // Sign-out sweeps the same way.
  for (const Case& c : cases) dir.write(c.name, kToken);
  {
    CoreHandle core(dir.path());
    for (const Case& c : cases) dir.write(c.name, kToken);
    ASSERT_EQ(testing::code_of(core.op("logout_local")), "");
    for (const Case& c : cases) EXPECT_EQ(dir.has(c.name), !c.swept) << "after sign-out: " << c.name;
  }
}

}  // namespace
}  // namespace tvx::client
