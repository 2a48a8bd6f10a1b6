#pragma once
// A real AppModel on a virtual-clock main queue, with doubles for the core
// client, the system tunnel and the extension activator, so view tests can
// set the model's state and see which commands its actions sent.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core_client.h"
#include "model/app_model.h"
#include "platform/manual_queue.h"
#include "system/tunnel_controlling.h"

namespace tvx::ui::testing {

// Keeps every request unanswered until the test answers it.
class RecordingClient final : public app::CoreClient {
 public:
  struct Pending {
    json::Value request;
    ReplyHandler completion;
  };
  std::deque<Pending> pending;
  std::vector<json::Value> sent;

  void invoke(json::Value request, ReplyHandler completion) override {
    sent.push_back(request);
    pending.push_back({std::move(request), std::move(completion)});
  }
  void copy_tunnel_login(std::uint64_t, LoginHandler completion) override { completion(std::nullopt); }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.value("op", std::string("?")));
    return out;
  }
  // Answers the oldest request with `reply`.
  void answer(json::Value reply) {
    if (pending.empty()) return;
    Pending p = std::move(pending.front());
    pending.pop_front();
    p.completion(std::move(reply));
  }
};

class IdleTunnel final : public app::TunnelControlling {
 public:
  int stops = 0;
  void start(json::Value, LoginProvider, EventHandler) override {}
  void stop(std::function<void(const std::string&)>) override { ++stops; }
  void refresh() override {}
  void set_handler(EventHandler) override {}
};

class IdleActivator final : public app::ExtensionActivating {
 public:
  bool ready() const override { return true; }
  void activate(const std::string&, std::function<void(const std::optional<std::string>&)> completion) override {
    completion(std::nullopt);
  }
  void set_on_approval(std::function<void()>) override {}
};

// Both consents given, a signed-in account with an active membership, a
// disconnected tunnel and no lines.
inline json::Value state_doc() {
  return {{"session", {{"uid", "1001"}, {"has_token", true}}},
          {"privacy_agreed", true},
          {"agreed", true},
          {"membership", {{"active", true}}},
          {"vpn",
           {{"status", "disconnected"},
            {"primary_action", "connect"},
            {"connected", false},
            {"connected_since_ms", nullptr},
            {"provider", nullptr},
            {"blocker", nullptr}}},
          {"selected_line", nullptr},
          {"lines", json::Value::array()}};
}

inline json::Value with_vpn(json::Value doc, const char* status, const char* action, bool connected = false) {
  doc["vpn"]["status"] = status;
  doc["vpn"]["primary_action"] = action;
  doc["vpn"]["connected"] = connected;
  return doc;
}

inline json::Value line_json(const std::string& key, const std::string& name, const std::string& region,
                             const std::string& quality = "优秀", std::optional<long long> ping = 30,
                             bool measured = false, bool free = false) {
  json::Value l = {{"key", key}, {"name", name}, {"region", region}, {"quality", quality},
                   {"ping_is_measured", measured}, {"free", free}};
  if (ping) l["synthetic_ping_ms"] = *ping;
  return l;
}

struct UiModel {
  std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::create();
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::shared_ptr<IdleTunnel> tunnel = std::make_shared<IdleTunnel>();
  std::shared_ptr<app::AppModel> model =
      app::AppModel::create({client, main, tunnel, std::make_shared<IdleActivator>(), {}});

  // Replaces the state document and the lines read from it, as a reply would.
  void load(json::Value doc) {
    model->set_lines(app::lines_of_document(doc));
    model->set_snapshot(std::move(doc));
    model->refilter_lines();
  }
};

}  // namespace tvx::ui::testing
