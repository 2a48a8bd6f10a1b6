// tolvex-corvane: the app. One client and one model for the whole process,
// the system's tunnel controller and extension activator, then the scenes.
// Before any Qt header: Qt's "emit" keyword would eat the controller's emit().
#include "system/system_extension_activator.h"
#include "system/system_tunnel_controller.h"

#include <QApplication>
#include <QLocale>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/app_context.h"
#include "captcha/captcha_sheet.h"
#include "help/network_privilege_help.h"
#include "look/fonts.h"
#include "look/look_style.h"
#include "platform/bundle.h"
#include "platform/bundle_resources.h"
#include "platform/vpn_system.h"
#include "queue/qt_main_queue.h"
#include "scenes/app_scenes.h"
#include "scenes/bundle_report.h"
#include "scenes/layout_trace.h"
#include "texts/texts.h"
#include "texts/toolkit_texts.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  // Tracing the window's layout is for the app's own smoke test.
  bool trace_layout = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--trace-layout") == 0) trace_layout = true;

  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  // With the tray icon the app lives on after its window closes.
  qt.setQuitOnLastWindowClosed(!tray);
  tvx::ui::install_look_style();
  tvx::ui::fonts::install_application_font();
  qt.setApplicationDisplayName(QString::fromStdString(tvx::app::app_display_name()));

  // The bundle's Resources folder beside the executable (its real path, so a
  // launcher symlinked onto PATH finds it too): tables, images, documents, in
  // the language chosen for this run; dates and numbers follow that language.
  const auto& resources = tvx::platform::BundleResources::main();
  tvx::ui::set_resources(resources);
  if (!resources.preferred_localizations().empty()) {
    const std::string& localization = resources.preferred_localizations().front();
    QLocale::setDefault(QLocale(QString::fromStdString(localization)));
    tvx::ui::install_toolkit_translation(localization);
  }
  const auto& bundle = tvx::platform::Bundle::main();
  if (trace_layout) {
    std::fputs(tvx::ui::bundle_report(tvx::ui::resources()).c_str(), stdout);
    std::fflush(stdout);
  }

  auto main_queue = tvx::ui::QtMainQueue::create();
  auto activator =
      tvx::app::SystemExtensionActivator::create(tvx::platform::make_system_extension_manager(), main_queue);
  const auto tunnel_id = bundle.info_string(tvx::app::kTunnelProviderBundleIdentifierKey);
  auto tunnel = tvx::app::SystemTunnelController::create(tvx::platform::make_system_vpn_preferences(main_queue),
                                                         activator, main_queue, tunnel_id);
  auto context = tvx::app::AppContext::create(main_queue, {tunnel, activator});

  tvx::ui::AppScenes::Options options;
  options.tray = tray;
  options.captcha = [main_queue](const std::string& app_id, std::function<void(const tvx::json::Value&)> on_message,
                                 QWidget* parent) -> QDialog* {
    return new tvx::ui::CaptchaSheet(app_id, std::move(on_message), {main_queue}, parent);
  };
  tvx::ui::AppScenes scenes(context->model(), options);

  activator->set_bring_to_front([&scenes] { scenes.open_main_window(); });
  // The grant command names the copy the installer just put in place.
  tvx::ui::HelpTopics help([&scenes] { return scenes.main_window(); },
                           [id = tunnel_id.value_or("")] {
                             return tvx::ui::network_privilege_command_for(
                                 tvx::platform::VpnLayout::for_current_user(), id);
                           });
  activator->set_open_help([&help](const std::string& topic) { help.open(topic); });
  // The help menu and the home page open it again whenever asked.
  tvx::ui::set_help_opener([&help](const std::string& topic) { help.open(topic); });

  if (trace_layout) {
    QObject::connect(scenes.root_view(), &tvx::ui::RootView::layoutChanged, [](const QString& name) {
      std::printf("layout %s\n", name.toUtf8().constData());
      std::fflush(stdout);
    });
    std::printf("layout %s\n", tvx::ui::RootView::layout_name(scenes.root_view()->layout()));
    std::fflush(stdout);
  }
  std::unique_ptr<tvx::ui::LayoutTrace> trace;
  if (trace_layout) trace = std::make_unique<tvx::ui::LayoutTrace>(stdout);
  scenes.open_main_window();
  const int code = qt.exec();
  trace.reset();
  // Quitting leaves a running tunnel up; the system keeps the connection.
  activator->set_bring_to_front({});
  activator->set_open_help({});
  tvx::ui::set_help_opener({});
  return code;
}
