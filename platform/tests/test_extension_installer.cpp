/*
 * Drives the extension installer end to end on a temporary directory tree, with a virtual clock
 * and a fake privilege check. A test ships an app copy, submits an activation, runs the queue,
 * then compares the delegate's recorded calls and the files on disk. The same queue serves as the
 * installer's worker and as the delegate's queue, so everything happens on the test's thread in a
 * fixed order. The last two tests go outside the fixture and use the real shell and setcap.
 */
#include <gtest/gtest.h>
#include "cannot_run.h"
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/fs.h"
#include "common/json.h"
#include "platform/manual_queue.h"
#include "platform/vpn_system.h"
#include "support/vpn_support.h"
#include "sysext/capability.h"
#include "vpn/registry.h"

namespace tvx::platform {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const std::string kId = "com.tolvex.corvane.tunnel";

// Writes each callback down as a short string, so one comparison checks which calls came, their
// order and that there were no others. The replacement question is answered with whatever the test
// put in answer.
struct Delegate : ExtensionRequestDelegate {
  std::vector<std::string> calls;
  ExtensionReplacementAction answer = ExtensionReplacementAction::replace;
  std::optional<Error> error;
  ExtensionReplacementAction action_for_replacing(const std::string& installed, const std::string& shipped) override {
    calls.push_back("replace? " + installed + " -> " + shipped);
    return answer;
  }
  void request_needs_user_approval() override { calls.push_back("approval"); }
  void request_finished(ExtensionRequestResult r) override {
    calls.push_back("finished " + std::to_string(static_cast<long>(r)));
  }
  void request_failed(const Error& e) override {
    calls.push_back("failed " + std::to_string(e.code));
    error = e;
  }
};

class Installer : public ::testing::Test {
 protected:
  // The layout is built from dir_, so dir_ has to be declared before layout_.
  Installer() : layout_(testing::layout_under(dir_.path())), queue_(ManualQueue::create(0)) {
    ExtensionInstallerOptions o;
    o.layout = layout_;
    o.app_dir = dir_.sub("app");
    // Reads the flag at each call, so a test can grant the privilege while an activation is
    // waiting; the paths asked about are kept for checking.
    o.has_privilege = [this](const std::string& exe) {
      checked_.push_back(exe);
      return privileged_;
    };
    o.worker = queue_;
    installer_ = make_extension_installer(o);
  }

  void ship(const std::string& version, const std::string& program, const std::string& id = kId) {
    // The directory is named after kId even when Info.json carries another id, which is how a
    // mismatched bundle is made.
    std::string dir = dir_.sub("app/extensions/" + kId);
    ASSERT_TRUE(fs::make_dirs(dir));
    ASSERT_TRUE(fs::write_atomic(dir + "/" + kTunnelExecutableName, program, 0755));
    json::Value info{{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", version}};
    ASSERT_TRUE(fs::write_atomic(dir + "/Info.json", json::write_compact(info)));
  }

  std::shared_ptr<Delegate> activate() {
    auto d = std::make_shared<Delegate>();
    installer_->submit_activation(kId, d, queue_);
    // Runs only what is due at the current time. A wait for approval stays scheduled until the
    // test advances the clock.
    queue_->run_ready();
    return d;
  }

  std::string installed_exe() { return layout_.extensions_dir + "/" + kId + "/" + kTunnelExecutableName; }
  std::string installed_program() {
    auto t = fs::read_file(installed_exe());
    return t ? *t : "<missing>";
  }

  testing::TempDir dir_;
  VpnLayout layout_;
  std::shared_ptr<ManualQueue> queue_;
  bool privileged_ = true;
  std::vector<std::string> checked_;
  std::shared_ptr<SystemExtensionManager> installer_;
};

TEST_F(Installer, AppOutsideItsInstalledLocationFailsWithCode3) {
  // Nothing was shipped, so the app directory has no extension to install.
  auto d = activate();
  EXPECT_EQ(d->calls, std::vector<std::string>{"failed 3"});
  EXPECT_EQ(d->error->domain, kSystemExtensionErrorDomain);
  EXPECT_EQ(d->error->code, kSystemExtensionUnsupportedParentBundleLocation);
}

TEST_F(Installer, ShippedCopyOfAnotherBundleIsRefused) {
  ship("1.0", "#!/bin/sh\n", "com.someone.else");
  auto d = activate();
  EXPECT_EQ(d->calls, std::vector<std::string>{"failed 9"});
  EXPECT_FALSE(fs::exists(installed_exe()));
}

TEST_F(Installer, FirstInstallCopiesRecordsAndFinishes) {
  ship("1.0", "program v1");
  auto d = activate();
  EXPECT_EQ(d->calls, std::vector<std::string>{"finished 0"});
  EXPECT_EQ(installed_program(), "program v1");
  struct stat st {};
  ASSERT_EQ(stat(installed_exe().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The privilege is asked about once, and for the installed copy rather than the shipped one.
  EXPECT_EQ(checked_, std::vector<std::string>{installed_exe()});
  EXPECT_EQ(installed_tunnel_executable(layout_, kId), installed_exe());
  auto reg = vpn::read_registry(layout_.registry_path);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->at(kId), (vpn::InstalledExtension{installed_exe(), "1.0"}));
  // Only the installed directory is left, no temporary copies.
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(layout_.extensions_dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kId});
}

TEST_F(Installer, InstalledCopyIsReplacedOnlyWhenTheDelegateSaysSo) {
  ship("1.0", "program v1");
  activate();
  ship("2.0", "program v2");
  // Uses a delegate of its own because activate() makes one that agrees to the replacement.
  auto declined = std::make_shared<Delegate>();
  declined->answer = ExtensionReplacementAction::cancel;
  installer_->submit_activation(kId, declined, queue_);
  queue_->run_ready();
  EXPECT_EQ(declined->calls, (std::vector<std::string>{"replace? 1.0 -> 2.0", "failed 11"}));
  // Declining must leave the old program in place, not just report failure.
  EXPECT_EQ(installed_program(), "program v1");

  auto d = activate();
  EXPECT_EQ(d->calls, (std::vector<std::string>{"replace? 1.0 -> 2.0", "finished 0"}));
  EXPECT_EQ(installed_program(), "program v2");
  EXPECT_EQ(vpn::read_registry(layout_.registry_path)->at(kId).version, "2.0");
}

TEST_F(Installer, SameFilesKeepTheInstalledCopyAndItsGrant) {
  ship("1.0", "program v1");
  activate();
  struct stat before {};
  ASSERT_EQ(stat(installed_exe().c_str(), &before), 0);
  auto d = activate();
  EXPECT_EQ(d->calls, (std::vector<std::string>{"replace? 1.0 -> 1.0", "finished 0"}));
  struct stat after {};
  ASSERT_EQ(stat(installed_exe().c_str(), &after), 0);
  // The same inode shows the file was kept, not rewritten. File capabilities belong to the inode,
  // so a fresh copy would lose its grant even with equal contents.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Permission bits of the installed copy and of everything in it.
std::map<std::string, unsigned> installed_modes(const std::string& dir) {
  std::map<std::string, unsigned> out;
  struct stat st {};
  // Uses lstat so a symbolic link would be reported as itself. The mask keeps the set-id and
  // sticky bits, so those would also fail the comparison.
  if (lstat(dir.c_str(), &st) == 0) out["."] = st.st_mode & 07777;
  for (auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (lstat(e.path().c_str(), &st) == 0) out[stdfs::relative(e.path(), dir).string()] = st.st_mode & 07777;
  }
  return out;
}

// The copy is the owner's alone: a grant on it must serve nobody else. So it
// is installed, replaced by a new build, and kept from an earlier build.
TEST_F(Installer, InstalledCopyIsOwnerOnlyHoweverItGotThere) {
  // The whole map is compared, so an extra file in the directory fails as well as a wrong mode.
  const std::map<std::string, unsigned> owner_only{{".", 0700}, {kTunnelExecutableName, 0700}, {"Info.json", 0600}};
  const std::string installed = layout_.extensions_dir + "/" + kId;

  ship("1.0", "program v1");
  EXPECT_EQ(activate()->calls, std::vector<std::string>{"finished 0"});
  EXPECT_EQ(installed_modes(installed), owner_only) << "first install";

  ship("2.0", "program v2");
  EXPECT_EQ(activate()->calls, (std::vector<std::string>{"replace? 1.0 -> 2.0", "finished 0"}));
  EXPECT_EQ(installed_program(), "program v2");
  EXPECT_EQ(installed_modes(installed), owner_only) << "replaced by a new build";

  // An earlier build left the same files open to everyone: kept (with any
  // grant on it) but closed to others.
  stdfs::permissions(installed, stdfs::perms(0755));
  stdfs::permissions(installed_exe(), stdfs::perms(0755));
  stdfs::permissions(installed + "/Info.json", stdfs::perms(0644));
  const std::string grant = "setcap cap_net_admin+ep '" + installed_exe() + "' 2>/dev/null";
  // Setting a capability needs root and a working setcap. Without them the test still checks modes
  // and inode and leaves out the grant.
  const bool granted = geteuid() == 0 && system(grant.c_str()) == 0;
  struct stat before {};
  ASSERT_EQ(stat(installed_exe().c_str(), &before), 0);
  // The version and contents match what is installed, so only the modes need to change.
  EXPECT_EQ(activate()->calls, (std::vector<std::string>{"replace? 2.0 -> 2.0", "finished 0"}));
  struct stat after {};
  ASSERT_EQ(stat(installed_exe().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(installed_modes(installed), owner_only) << "kept from an earlier build";
  if (granted) {
    char buf[64];
    // Read back after the activation, to show that tightening the mode left the capability on the
    // file.
    ssize_t n = getxattr(installed_exe().c_str(), "security.capability", buf, sizeof buf);
    ASSERT_GT(n, 0) << "the grant went with the mode change";
    EXPECT_TRUE(sysext::grants_net_admin(std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

TEST_F(Installer, WithoutPrivilegeAsksForApprovalAndFinishesOnceGranted) {
  privileged_ = false;
  ship("1.0", "program v1");
  auto d = activate();
  EXPECT_EQ(d->calls, std::vector<std::string>{"approval"});
  // Checks at 1, 2, 3, 4 and 5 s all find no privilege; with the one at install that makes six,
  // and approval is not asked for again.
  queue_->advance(5s);
  EXPECT_EQ(d->calls, std::vector<std::string>{"approval"});
  EXPECT_EQ(checked_.size(), 6u);  // once at install, then once a second
  privileged_ = true;
  queue_->advance(1s);
  EXPECT_EQ(d->calls, (std::vector<std::string>{"approval", "finished 0"}));
  // Further time brings no second finish, and no check is left scheduled.
  queue_->advance(10s);
  EXPECT_EQ(d->calls.size(), 2u);
  EXPECT_EQ(queue_->pending(), 0u);
}

TEST_F(Installer, NewerActivationEndsTheOlderOnesWait) {
  privileged_ = false;
  ship("1.0", "program v1");
  auto first = activate();
  // The first activation already put the files in place, so this one is asked about replacing 1.0
  // with 1.0 before it too waits for approval.
  auto second = activate();
  privileged_ = true;
  queue_->advance(3s);
  // Had the older wait gone on, it would have seen the privilege as well and reported a finish of
  // its own.
  EXPECT_EQ(first->calls, std::vector<std::string>{"approval"});
  EXPECT_EQ(second->calls, (std::vector<std::string>{"replace? 1.0 -> 1.0", "approval", "finished 0"}));
}

TEST(PrivilegeCommand, PathStaysOneWordForTheShell) {
  const std::string prefix = "sudo setcap cap_net_admin+ep ";
  // The second path holds a space, a quote, a command substitution, backquotes, a semicolon and a
  // backslash, each of which the shell would act on if left unquoted.
  for (const std::string path : {"/home/u/.local/share/tolvex/extensions/com.tolvex.corvane.tunnel/tolvex-tunnel",
                                 "/home/a b/it's $(here)/`x`;\\/tolvex-tunnel"}) {
    std::string cmd = network_privilege_command(path);
    ASSERT_EQ(cmd.rfind(prefix, 0), 0u) << cmd;
    // The shell reads the argument back as exactly the path.
    std::string probe = "printf %s " + cmd.substr(prefix.size());
    FILE* out = popen(probe.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(pclose(out), 0);
    EXPECT_EQ(std::string(buf, n), path);
  }
}

// The kernel's own encoding of file capabilities, written by setcap.
TEST(FileCapability, ReadsWhatSetcapWrites) {
  if (geteuid() != 0) TVX_CANNOT_RUN("setcap needs root");
  if (system("command -v setcap >/dev/null") != 0) TVX_CANNOT_RUN("setcap is not installed");
  testing::TempDir dir;
  std::string file = dir.sub("tunnel");
  ASSERT_TRUE(fs::write_atomic(file, "x", 0755));
  struct Case {
    const char* caps;
    bool grants;
  };
  // A grant needs cap_net_admin both permitted and effective: +p lacks the effective part and +ei
  // the permitted one, while cap_net_raw alone is a different capability. An additional capability
  // beside it does no harm.
  for (const Case& c : {Case{"cap_net_admin+ep", true}, Case{"cap_net_admin,cap_net_raw+ep", true},
                        Case{"cap_net_admin+p", false}, Case{"cap_net_raw+ep", false},
                        Case{"cap_net_admin+ei", false}}) {
    SCOPED_TRACE(c.caps);
    ASSERT_EQ(system(("setcap " + std::string(c.caps) + " " + file).c_str()), 0);
    char buf[64];
    ssize_t n = getxattr(file.c_str(), "security.capability", buf, sizeof buf);
    if (n < 0) TVX_CANNOT_RUN("this file system keeps no file capabilities");
    EXPECT_EQ(sysext::grants_net_admin(std::string_view(buf, static_cast<std::size_t>(n))), c.grants);
  }
  // An empty value and one of only six bytes must both count as no grant.
  EXPECT_FALSE(sysext::grants_net_admin(""));
  EXPECT_FALSE(sysext::grants_net_admin(std::string_view("\x01\x00\x00\x02\xff\xff", 6)));
}

}  // namespace
}  // namespace tvx::platform
