// A core client whose replies the test gives: every request is kept with its
// completion until answered, and answers arrive on the given main queue as the
// real client's do.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core_client.h"
#include "common/json.h"
#include "platform/queue.h"

namespace tvx::ui::testing {

class ScriptedCore final : public app::CoreClient {
 public:
  explicit ScriptedCore(std::shared_ptr<platform::Queue> main) : main_(std::move(main)) {}

  struct Pending {
    json::Value request;
    ReplyHandler completion;
  };

  void invoke(json::Value request, ReplyHandler completion) override {
    sent.push_back(request);
    pending.push_back({std::move(request), std::move(completion)});
  }
  void copy_tunnel_login(std::uint64_t, LoginHandler completion) override {
    main_->async([c = std::move(completion)] { c(std::nullopt); });
  }

  // Answers the oldest request still waiting.
  void answer(json::Value reply) {
    Pending p = std::move(pending.front());
    pending.pop_front();
    main_->async([c = std::move(p.completion), r = std::move(reply)]() mutable { c(std::move(r)); });
  }
  std::string pending_op(std::size_t i = 0) const { return pending.at(i).request.value("op", ""); }

  // The ops of every request sent, in order.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.value("op", ""));
    return out;
  }

  std::vector<json::Value> sent;
  std::deque<Pending> pending;

 private:
  std::shared_ptr<platform::Queue> main_;
};

// A state document with the given session (null: signed out).
inline json::Value snapshot_with(json::Value session, bool privacy_agreed = true) {
  return json::Value{{"session", std::move(session)},
                     {"privacy_agreed", privacy_agreed},
                     {"agreed", true},
                     {"membership", {{"active", false}}},
                     {"vpn", {{"status", "disconnected"}, {"primary_action", "connect"}, {"connected", false}}},
                     {"selected_line", nullptr},
                     {"lines", json::Value::array()}};
}

}  // namespace tvx::ui::testing
