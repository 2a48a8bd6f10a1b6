// Replies of any shape, to any of the model's commands: the model must take
// what it can and never fault. The first byte picks the command, the rest is
// the reply text as the core would hand it over.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "client/kelm_client.h"
#include "model/app_model.h"
#include "platform/manual_queue.h"

namespace {

using tvx::json::Value;

// Requests are dropped and only their handlers are kept, so the loop below decides when each
// command is answered and with what. Logins never wait here: they are answered at once with
// nullopt.
class HeldClient final : public tvx::app::CoreClient {
 public:
  std::deque<ReplyHandler> pending;
  void invoke(Value, ReplyHandler completion) override { pending.push_back(std::move(completion)); }
  void copy_tunnel_login(std::uint64_t, LoginHandler completion) override { completion(std::nullopt); }
};

class QuietTunnel final : public tvx::app::TunnelControlling {
 public:
  // Both callbacks run inside start itself, so the model is re-entered before its own call has
  // returned.
  void start(Value, LoginProvider login, EventHandler completion) override {
    login(1, [](std::optional<Value>) {});
    completion(tvx::app::TunnelEvent::status(2, std::nullopt, 1));
  }
  void stop(std::function<void(const std::string&)> completion) override { completion("stop failed"); }
  void refresh() override {}
  void set_handler(EventHandler) override {}
};

const Value kBase = Value::parse(R"({"session":{"uid":"1"},"privacy_agreed":true,"agreed":true,
  "membership":{"active":true},"vpn":{"status":"connected","primary_action":"disconnect","connected":true},
  "selected_line":null,"lines":[]})");

void read_everything(const tvx::app::AppModel& m) {
  (void)m.session();
  (void)m.vpn();
  (void)m.selected_line();
  (void)m.connected_since_ms();
  (void)m.membership_active();
  (void)m.can_start_with_line();
  (void)m.is_connecting();
  (void)m.can_sign_in();
  (void)m.primary_action_title();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto main = tvx::platform::ManualQueue::create();
  auto client = std::make_shared<HeldClient>();
  auto model = tvx::app::AppModel::create({client, main, std::make_shared<QuietTunnel>(), nullptr, {}});
  model->set_phone_number("13800138000");

  model->bootstrap();
  // The handler runs while still in the deque, which is sound because push_back on a deque leaves
  // references to its elements valid; a command it sends queues up behind it.
  client->pending.front()(Value({{"ok", true}, {"data", kBase}}));
  client->pending.pop_front();

  // The size check above makes this valid for a single byte of input, which gives an empty text.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Value reply = tvx::app::parse_reply(text);
  // The remainder spreads all byte values over the eight cases: 15 % 8 is 7, which lands in the
  // default.
  switch (data[0] % 8) {
    case 0: model->connect(); break;
    case 1: model->refresh_lines(); break;
    case 2: model->request_sms(); break;
    case 3: model->sign_in_with_sms(); break;
    case 4: model->handle_tunnel_event(tvx::app::TunnelEvent::status(3, 5, 2)); break;
    case 5: model->handle_captcha_message(Value({{"type", "success"}}), {"c", "1", 86, "13800138000"}); break;
    case 6: model->log_out(); break;
    default: model->agree_privacy(); break;
  }
  if (model->captcha_challenge()) model->handle_captcha_message(Value::object(), *model->captcha_challenge());
  // Handlers may send further commands; each gets the same reply.
  for (int round = 0; round < 32 && !client->pending.empty(); ++round) {
    auto next = std::move(client->pending.front());
    client->pending.pop_front();
    // The handler takes its value by copy, so the reply stays whole for the next round.
    next(reply);
    read_everything(*model);
  }
  // The cut counts bytes, so the query may end in the middle of a UTF-8 character.
  model->set_query(text.substr(0, 16));
  main->advance(std::chrono::seconds(9));
  read_everything(*model);
  return 0;
}
