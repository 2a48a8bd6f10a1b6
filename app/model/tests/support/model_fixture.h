/*
 * Lets tests drive the app model by hand: the client and tunnel fakes record each request with its
 * completion, and the test calls that completion when the answer should arrive. ModelFixture joins
 * them to a model and a manual queue, whose time also drives the model's clock. The document
 * helpers build on one another: signed_in adds a session to state_doc, with_vpn changes the
 * tunnel's fields, prepared adds a provider configuration, and ok or failed wraps the result as a
 * reply.
 */
#pragma once
// Doubles of what the model talks to (the core client, the system tunnel and
// the extension activator) and state documents shaped as the core writes them.

#include <gtest/gtest.h>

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

namespace tvx::testing {

// Holds every request until the test answers it, oldest first.
class FakeClient final : public app::CoreClient {
 public:
  struct Pending {
    json::Value request;
    ReplyHandler completion;
  };
  std::deque<Pending> pending;
  // Keeps every request for the checks, while pending holds just the unanswered ones, so a test
  // may clear this list and still answer.
  std::vector<json::Value> sent;
  // Kept apart from pending, so answer() does not touch them; the test calls the stored handler
  // itself.
  std::deque<std::pair<std::uint64_t, LoginHandler>> logins;

  void invoke(json::Value request, ReplyHandler completion) override {
    sent.push_back(request);
    pending.push_back({std::move(request), std::move(completion)});
  }
  void copy_tunnel_login(std::uint64_t uid, LoginHandler completion) override {
    logins.emplace_back(uid, std::move(completion));
  }

  // Answers the oldest request; returns it.
  json::Value answer(json::Value reply) {
    EXPECT_FALSE(pending.empty()) << "no request to answer";
    // EXPECT_FALSE records the failure but goes on, and front() on an empty deque is undefined.
    if (pending.empty()) return {};
    // Taken out of the queue before its completion runs, because the completion may send the next
    // request, which has to stay pending.
    Pending p = std::move(pending.front());
    pending.pop_front();
    p.completion(std::move(reply));
    return p.request;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    // A request without "op" is listed as "?", so it still shows up in a comparison.
    for (const auto& r : sent) out.push_back(r.value("op", std::string("?")));
    return out;
  }
};

class FakeTunnel final : public app::TunnelControlling {
 public:
  struct Start {
    json::Value provider;
    LoginProvider login_provider;
    EventHandler completion;
  };
  // Starts and stops wait here until the test calls their stored functions, so the tunnel makes no
  // progress by itself.
  std::vector<Start> starts;
  std::vector<std::function<void(const std::string&)>> stops;
  int refreshes = 0;
  EventHandler handler;
  // Tells a handler set once from one set again, which handler alone cannot show.
  int handlers_set = 0;
  // Whether the model may count on every refresh being answered.
  bool answers = false;
  bool answers_refresh() const override { return answers; }

  void start(json::Value provider, LoginProvider login_provider, EventHandler completion) override {
    starts.push_back({std::move(provider), std::move(login_provider), std::move(completion)});
  }
  void stop(std::function<void(const std::string&)> completion) override { stops.push_back(std::move(completion)); }
  void refresh() override { ++refreshes; }
  void set_handler(EventHandler h) override {
    handler = std::move(h);
    ++handlers_set;
  }
};

// Is ready from the beginning and completes an activation within the call, which leaves the
// approval, through on_approval, as the part a test drives.
class FakeActivator final : public app::ExtensionActivating {
 public:
  std::function<void()> on_approval;
  bool ready() const override { return true; }
  void activate(const std::string&, std::function<void(const std::optional<std::string>&)> completion) override {
    completion(std::nullopt);
  }
  void set_on_approval(std::function<void()> f) override { on_approval = std::move(f); }
};

// A state document with both consents, an active membership, nobody signed
// in and a disconnected tunnel.
inline json::Value state_doc() {
  return {{"session", nullptr},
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

// The default uid is the one prepared() puts into its provider configuration, so session and start
// name the same account.
inline json::Value a_session(const char* uid = "1001") {
  return {{"uid", uid}, {"login_type", 3}, {"login_type_name", "匿名用户"}, {"is_expire", false},
          {"expire_time", 0}, {"vip_type", 1}, {"vip_type_name", "普通会员"}, {"has_token", true},
          {"email", nullptr}, {"country_code", nullptr}, {"phone", nullptr}};
}

// Sets the three fields independently of each other, so a test can also build a mixed state such
// as status "connected" with connected false. The provider and the other fields stay as they were.
inline json::Value with_vpn(json::Value doc, const char* status, const char* action, bool connected = false) {
  doc["vpn"]["status"] = status;
  doc["vpn"]["primary_action"] = action;
  doc["vpn"]["connected"] = connected;
  return doc;
}

inline json::Value signed_in(json::Value doc = state_doc()) {
  doc["session"] = a_session();
  return doc;
}

// A connect's reply: the tunnel may be started with this provider configuration.
inline json::Value prepared(json::Value doc = signed_in()) {
  doc = with_vpn(std::move(doc), "not_activated", "dismiss");
  doc["vpn"]["provider"] = {{"serverHost", "10.0.0.1"}, {"uid", "1001"}, {"secretsIncluded", false}};
  return doc;
}

inline json::Value line_json(const char* key, const char* name, const char* region) {
  return {{"key", key}, {"name", name}, {"region", region}, {"quality", "优秀"}, {"synthetic_ping_ms", 30},
          {"ping_is_measured", false}, {"free", true}};
}

inline json::Value ok(json::Value data) { return {{"ok", true}, {"data", std::move(data)}}; }
// Null data leaves the key out, for a failure that brings no state document with it.
inline json::Value failed(const char* code, const char* message, json::Value data) {
  json::Value r = {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
  if (!data.is_null()) r["data"] = std::move(data);
  return r;
}

// Members are initialised in the order of declaration, so the queue and the fakes exist when the
// constructor body builds the model.
struct ModelFixture {
  std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::create();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeActivator> activator = std::make_shared<FakeActivator>();
  // Wall clock that moves with the queue's virtual clock.
  app::AppModel::Time epoch = app::AppModel::Time(std::chrono::seconds(1'800'000'000));
  std::shared_ptr<app::AppModel> model;

  ModelFixture() {
    // The clock captures copies of the queue pointer and the epoch instead of this, so it does not
    // depend on the fixture.
    auto q = main;
    auto e = epoch;
    model = app::AppModel::create(
        {client, main, tunnel, activator, [q, e] {
           return e + std::chrono::duration_cast<app::AppModel::Time::duration>(std::chrono::nanoseconds(q->now_ns()));
         }});
  }
  // The same sum as the injected clock: with the queue 90 seconds on, both give epoch plus 90
  // seconds.
  app::AppModel::Time now() const {
    return epoch + std::chrono::duration_cast<app::AppModel::Time::duration>(std::chrono::nanoseconds(main->now_ns()));
  }

  // Bootstraps with `doc` and answers whatever the bootstrap sent on.
  void boot(json::Value doc = state_doc()) {
    // One answer is given, to the oldest request. Whatever the model sends in response, such as
    // refresh_lines, stays pending for the test.
    model->bootstrap();
    client->answer(ok(std::move(doc)));
  }
};

}  // namespace tvx::testing
