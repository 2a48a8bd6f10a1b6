// The tunnel's reports as the app reads them: each line of the input is read
// as a report from the control socket, becomes the status (and last error) of
// the profile's connection, and travels through the system tunnel controller
// and the model to a real core client, whose replies go back to the model.
// Whatever the tunnel says, the model tells the core only a known status code
// with rising sequence numbers or a failure text, and every reply is read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/kelm_client.h"
#include "fuzz_dir.h"
#include "model/app_model.h"
#include "platform/manual_queue.h"
#include "support/system_fakes.h"
#include "platform/tunnel_reports.h"
#include "system/system_tunnel_controller.h"
#include "tvx_client.h"

using namespace tvx;

namespace {

namespace stdfs = std::filesystem;
using json::Value;

constexpr const char* kTunnelId = "com.tolvex.mac.kelm.tunnel";

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& root() { return fuzzing::run_dir(); }

// The core behind the model, answering on the main queue as the wrapper does.
class DirectCore final : public app::CoreClient {
 public:
  DirectCore(TvxClientHandle* c, std::shared_ptr<platform::Queue> q) : core_(c), q_(std::move(q)) {}
  void invoke(Value request, ReplyHandler completion) override {
    const std::string* op = json::get_string(request, "op");
    check(op != nullptr);
    if (*op == "apply_system_status") {
      const auto code = json::as_i64(request["code"]);
      const auto seq = json::as_i64(request["seq"]);
      check(code && *code >= 0 && *code <= 5 && seq && *seq > last_seq);
      last_seq = *seq;
    } else if (*op == "report_tunnel_failure") {
      check(request["message"].is_string() && !request["message"].get<std::string>().empty());
      const auto seq = json::as_i64(request["seq"]);
      check(seq && *seq >= last_seq);  // a failure may take the number of the status it replaces
      last_seq = *seq;
    }
    char* answer = tvx_client_invoke(core_, json::write_compact(request).c_str());
    check(answer != nullptr);
    std::string reply(answer);
    tvx_string_free(answer);
    q_->async([completion = std::move(completion), reply = std::move(reply)] { completion(app::parse_reply(reply)); });
  }
  void copy_tunnel_login(std::uint64_t, LoginHandler completion) override { completion(std::nullopt); }
  std::int64_t last_seq = 0;

 private:
  TvxClientHandle* core_;
  std::shared_ptr<platform::Queue> q_;
};

Value profile_config() {
  return Value{{"secretsIncluded", false}, {"serverHost", "edge.example"}, {"serverPort", "4433"}, {"uid", "42"}};
}

// One core for the whole run: opening one costs more than a run of reports.
TvxClientHandle* core_client() {
  static TvxClientHandle* c = [] {
    TvxClientHandle* opened = tvx_client_create(json::write_compact(Value{{"data_dir", root() + "/data"}}).c_str());
    check(opened != nullptr);
    return opened;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto q = platform::ManualQueue::create();
  auto prefs = std::make_shared<fakes::FakeVpnPreferences>(q);
  auto conn = prefs->add_profile(kTunnelId, profile_config(), platform::VpnStatus::disconnected);
  auto controller = app::SystemTunnelController::create(prefs, nullptr, q, std::string(kTunnelId));
  auto core = std::make_shared<DirectCore>(core_client(), q);
  auto model = app::AppModel::create({core, q, controller, nullptr, {}});
  model->bootstrap();
  q->run_ready();

  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at <= in.size()) {
    const std::size_t nl = std::min(in.find('\n', at), in.size());
    const std::string line(in.substr(at, nl - at));
    at = nl + 1;
    auto report = platform::testing::read_tunnel_report(line);
    if (!report) continue;
    conn->last_error = report->last_error;
    conn->set_status(report->status, report->connected_date_ms);
    q->run_ready();
    (void)model->vpn();
    (void)model->connected_since_ms();
    (void)model->is_connecting();
    (void)model->primary_action_title();
  }
  q->advance(std::chrono::seconds(20));
  return 0;
}
