// Drives the app's model without a window: the same client, model, system
// tunnel controller and extension activator as the app, so the demo walks the
// whole road from a user's action to packets through the tunnel.
//
// Commands, one per line on stdin; after each one line of JSON on stdout with
// the model's state (never the token):
//   bootstrap | agree_privacy | agree_notice | sign_in_anonymously |
//   refresh_lines | select_line KEY | connect | disconnect | state |
//   wait STATUS SECONDS   (until the state document's vpn status is STATUS)
//   idle SECONDS          (until no request is in flight)
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_context.h"
#include "common/json.h"
#include "model/app_model.h"
#include "platform/bundle.h"
#include "platform/queue.h"
#include "platform/vpn_system.h"
#include "system/system_extension_activator.h"
#include "system/system_tunnel_controller.h"

namespace {

using tvx::app::AppModel;
using Clock = std::chrono::steady_clock;

// Runs `fn` on the main queue and waits for its result.
template <class F>
auto on_main(tvx::platform::Queue& main, F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  main.async([&task] { task(); });
  return result.get();
}

tvx::json::Value state_of(const AppModel& m) {
  tvx::json::Value out = tvx::json::Value::object();
  out["status"] = m.vpn_status();
  out["primary_action"] = m.primary_action();
  out["connected"] = m.is_connected();
  out["busy"] = m.busy();
  out["requesting_connection"] = m.requesting_connection();
  out["signed_in"] = m.session().has_value();
  out["privacy_agreed"] = m.privacy_agreed();
  out["notice_agreed"] = m.notice_agreed();
  out["show_notice"] = m.show_notice();
  out["lines"] = m.lines().size();
  if (auto line = m.selected_line()) out["selected_line"] = line->id;
  out["banner"] = m.banner() ? tvx::json::Value(*m.banner()) : tvx::json::Value();
  const auto vpn = m.vpn();
  if (vpn.is_object() && vpn.contains("blocker")) out["blocker"] = vpn["blocker"];
  return out;
}

// Polls `pred` on the main queue until it holds or `seconds` pass.
bool wait_until(tvx::platform::Queue& main, double seconds, const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    if (on_main(main, pred)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  auto main_queue = tvx::platform::make_serial_queue("main");
  const auto& bundle = tvx::platform::Bundle::main();

  std::shared_ptr<AppModel> model;
  std::unique_ptr<tvx::app::AppContext> context;
  on_main(*main_queue, [&] {
    auto activator =
        tvx::app::SystemExtensionActivator::create(tvx::platform::make_system_extension_manager(), main_queue);
    auto tunnel = tvx::app::SystemTunnelController::create(
        tvx::platform::make_system_vpn_preferences(main_queue), activator, main_queue,
        bundle.info_string(tvx::app::kTunnelProviderBundleIdentifierKey));
    context = tvx::app::AppContext::create(main_queue, {tunnel, activator});
    model = context->model();
    return 0;
  });

  int failures = 0;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string cmd;
    if (!(words >> cmd)) continue;
    bool ok = true;
    if (cmd == "bootstrap") {
      on_main(*main_queue, [&] { return model->bootstrap(), 0; });
    } else if (cmd == "agree_privacy") {
      on_main(*main_queue, [&] { return model->agree_privacy(), 0; });
    } else if (cmd == "agree_notice") {
      on_main(*main_queue, [&] { return model->agree_notice(), 0; });
    } else if (cmd == "sign_in_anonymously") {
      on_main(*main_queue, [&] { return model->sign_in_anonymously(), 0; });
    } else if (cmd == "refresh_lines") {
      on_main(*main_queue, [&] { return model->refresh_lines(), 0; });
    } else if (cmd == "select_line") {
      std::string key;
      words >> key;
      on_main(*main_queue, [&] { return model->select_line(key), 0; });
    } else if (cmd == "connect") {
      on_main(*main_queue, [&] { return model->connect(), 0; });
    } else if (cmd == "disconnect") {
      on_main(*main_queue, [&] { return model->disconnect(), 0; });
    } else if (cmd == "wait") {
      std::string status;
      double seconds = 10;
      words >> status >> seconds;
      ok = wait_until(*main_queue, seconds, [&] { return model->vpn_status() == status; });
    } else if (cmd == "idle") {
      double seconds = 10;
      words >> seconds;
      ok = wait_until(*main_queue, seconds, [&] { return model->pending_requests() == 0; });
    } else if (cmd != "state") {
      std::cerr << "tvx_headless: unknown command: " << cmd << "\n";
      ok = false;
    }
    if (!ok) ++failures;
    auto state = on_main(*main_queue, [&] { return state_of(*model); });
    tvx::json::Value out = tvx::json::Value::object();
    out["step"] = line;
    out["ok"] = ok;
    out["state"] = std::move(state);
    std::cout << tvx::json::write_compact(out) << std::endl;
  }
  // The model and its systems belong to the main queue; end them there.
  on_main(*main_queue, [&] {
    model.reset();
    context.reset();
    return 0;
  });
  return failures == 0 ? 0 : 1;
}
