// A user who is not root presses start while the tunnel lacks its network
// privilege: the real installer puts the tunnel in place and waits, the
// activator asks for the help, and the window shows the exact command that
// grants the installed copy its privilege, once however often start is pressed.
// Before any Qt header: Qt's "emit" keyword would clash with the system code.
#include "system/system_extension_activator.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "help/network_privilege_help.h"
#include "platform/vpn_system.h"
#include "queue/qt_main_queue.h"
#include "support/event_loop.h"

namespace tvx::ui {
namespace {

constexpr const char* kTunnelId = "com.tolvex.mac.kelm.tunnel";

platform::VpnLayout layout_in(const QString& root) {
  const std::string r = root.toStdString();
  return {r + "/config/tolvex/vpn-profiles.json", r + "/runtime", r + "/data/tolvex/vpn-state",
          r + "/data/tolvex/extensions", r + "/data/tolvex/extensions.json"};
}

// The app's folder as the build lays it out: the tunnel under extensions/<id>/.
QString ship_tunnel(const QTemporaryDir& dir) {
  const QString shipped = dir.filePath(QString("app/extensions/") + kTunnelId);
  EXPECT_TRUE(QDir().mkpath(shipped));
  QFile exe(shipped + "/tolvex-tunnel");
  EXPECT_TRUE(exe.open(QIODevice::WriteOnly));
  exe.write("#!/bin/sh\nexit 0\n");
  exe.close();
  exe.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile info(shipped + "/Info.json");
  EXPECT_TRUE(info.open(QIODevice::WriteOnly));
  info.write(QByteArray(R"({"CFBundleIdentifier": ")") + kTunnelId + R"(", "CFBundleShortVersionString": "1.0"})");
  info.close();
  return dir.filePath("app");
}

std::vector<NetworkPrivilegeHelp*> open_helps() {
  std::vector<NetworkPrivilegeHelp*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* h = dynamic_cast<NetworkPrivilegeHelp*>(w); h && h->isVisible()) out.push_back(h);
  return out;
}

TEST(NetworkPrivilegeHelp, AUserWaitingForApprovalSeesTheGrantCommandOncePerWait) {
  // A path with a space and a quote: the command must still name exactly this file.
  QTemporaryDir dir(QDir::tempPath() + "/it's a home-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  const auto layout = layout_in(dir.path());
  platform::ExtensionInstallerOptions options;
  options.layout = layout;
  options.app_dir = ship_tunnel(dir).toStdString();
  options.has_privilege = [](const std::string&) { return false; };  // not root, not granted yet
  auto main_queue = QtMainQueue::create();
  auto activator = app::SystemExtensionActivator::create(platform::make_extension_installer(options), main_queue);

  QWidget window;
  HelpTopics help([&] { return &window; }, [&] { return network_privilege_command_for(layout, kTunnelId); });
  int asked = 0;
  activator->set_open_help([&](const std::string& topic) {
    ++asked;
    help.open(topic);
  });

  std::vector<std::optional<std::string>> answers;
  for (std::size_t press = 1; press <= 3; ++press) {
    activator->activate(kTunnelId, [&](const std::optional<std::string>& m) { answers.push_back(m); });
    ASSERT_TRUE(testing::spin_until([&] { return answers.size() == press; }, 30000)) << "press " << press;
    EXPECT_EQ(answers.back(), std::optional<std::string>(app::SystemExtensionActivator::kApprovalNeededText));
  }

  EXPECT_EQ(asked, 1);
  ASSERT_EQ(open_helps().size(), 1u);
  NetworkPrivilegeHelp* shown = help.privilege_help();
  ASSERT_NE(shown, nullptr);
  const std::string installed = layout.extensions_dir + "/" + kTunnelId + "/tolvex-tunnel";
  ASSERT_TRUE(QFile::exists(QString::fromStdString(installed))) << "the installer put the tunnel there";
  const QString want = QString::fromStdString(platform::network_privilege_command(installed));
  EXPECT_TRUE(want.contains("it'\\''s a home")) << want.toStdString();
  EXPECT_EQ(shown->command_label()->text(), want);
  EXPECT_TRUE(shown->command_label()->textInteractionFlags() & Qt::TextSelectableByMouse);

  QTest::mouseClick(shown->copy_button(), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), want);

  // Closed by the user, asked again only by a new wait: not by further presses.
  shown->close();
  ASSERT_TRUE(testing::spin_until([&] { return help.privilege_help() == nullptr; }, 5000));
  activator->activate(kTunnelId, [&](const std::optional<std::string>& m) { answers.push_back(m); });
  ASSERT_TRUE(testing::spin_until([&] { return answers.size() == 4; }, 30000));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(open_helps().empty());
}

TEST(NetworkPrivilegeHelp, TheCommandNamesTheInstalledCopyOrWhereTheInstallerPutsIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto layout = layout_in(dir.path());
  const std::string expected_place = layout.extensions_dir + "/" + kTunnelId + "/tolvex-tunnel";
  const QString elsewhere = dir.filePath("elsewhere/tolvex-tunnel");
  ASSERT_TRUE(QDir().mkpath(dir.filePath("elsewhere")));
  QFile exe(elsewhere);
  ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
  exe.close();
  exe.setPermissions(QFile::ReadOwner | QFile::ExeOwner);

  struct Case {
    const char* name;
    const char* registry;  // nullptr: none written
    std::string executable;
  };
  const std::string recorded = std::string(R"({"extensions": {")") + kTunnelId + R"(": {"executable": ")" +
                               elsewhere.toStdString() + R"(", "version": "1.0"}}})";
  const std::vector<Case> cases = {
      {"recorded copy", recorded.c_str(), elsewhere.toStdString()},
      {"no registry yet", nullptr, expected_place},
      {"damaged registry", "{not json", expected_place},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(QString::fromStdString(layout.registry_path));
    if (c.registry) {
      ASSERT_TRUE(QDir().mkpath(dir.filePath("data/tolvex")));
      QFile reg(QString::fromStdString(layout.registry_path));
      ASSERT_TRUE(reg.open(QIODevice::WriteOnly));
      reg.write(c.registry);
    }
    EXPECT_EQ(network_privilege_command_for(layout, kTunnelId), platform::network_privilege_command(c.executable));
  }
}

}  // namespace
}  // namespace tvx::ui
