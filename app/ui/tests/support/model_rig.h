// A real AppModel over a scripted core on a virtual-clock main queue.
#pragma once

#include <chrono>
#include <memory>

#include "model/app_model.h"
#include "platform/manual_queue.h"
#include "support/scripted_core.h"

namespace tvx::ui::testing {

struct ModelRig {
  std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::create();
  std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>(main);
  std::shared_ptr<app::AppModel> model;

  // Wall time moves with the main queue's virtual clock.
  std::chrono::system_clock::time_point wall() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000)) +
           std::chrono::nanoseconds(main->now_ns());
  }

  ModelRig() {
    app::AppModel::Dependencies deps;
    deps.client = core;
    deps.main_queue = main;
    deps.wall_clock = [this] { return wall(); };
    model = app::AppModel::create(std::move(deps));
  }

  // Puts a state document in place as a reply would.
  void set_session(json::Value session, bool privacy_agreed = true) {
    model->set_snapshot(snapshot_with(std::move(session), privacy_agreed));
  }
  // Answers the oldest waiting request and runs what that makes due.
  void answer(json::Value reply) {
    core->answer(std::move(reply));
    main->run_ready();
  }
};

}  // namespace tvx::ui::testing
