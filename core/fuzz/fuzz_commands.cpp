// Arbitrary bytes as a command request and as the two state files: every
// request gets a well-formed reply, and a state file that reads back writes
// the same record again.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "client/client.h"
#include "client/state.h"
#include "common/text.h"

namespace {

std::string& data_dir() {
  static std::string dir;
  return dir;
}

tvx::client::Client& client() {
  static std::optional<tvx::client::Client> c = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvx-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    data_dir() = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(data_dir(), ec);
    });
    tvx::client::ClientConfiguration cfg;
    cfg.data_dir = tmpl;
    auto opened = tvx::client::Client::open_with_advanced_network(cfg);
    if (!opened) std::abort();
    return std::optional<tvx::client::Client>(std::move(*opened));
  }();
  return *c;
}

// Ops that reach the service or its web host. Fuzzed requests never run them:
// this build names the real hosts, and a fuzzer must stay off the network.
bool reaches_network(std::string_view text) {
  static constexpr std::string_view kNetworkOps[] = {
      "login_sms",     "request_sms",  "anonymous_sign_in",   "delete_account",      "refresh_status",
      "refresh_lines", "connect",      "alipay_plans",        "create_alipay_order", "alipay_order_paid",
      "prepare_store_account",         "verify_store_transaction",
  };
  auto request = tvx::json::parse_strict(text);
  const std::string* op = request ? tvx::json::get_string(*request, "op") : nullptr;
  if (op == nullptr) return false;
  for (std::string_view name : kNetworkOps) {
    if (*op == name) return true;
  }
  return false;
}

template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto record = parse(text);
  if (!record) return;
  auto again = parse(write(*record));
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, tvx::client::parse_ui_state, tvx::client::ui_state_text);
  round_trip(text, tvx::client::parse_session, tvx::client::session_text);

  // The C ABI hands only NUL-free UTF-8 to the client.
  if (!tvx::text::is_utf8(text) || text.find('\0') != std::string_view::npos) return 0;
  if (reaches_network(text)) return 0;
  auto reply = tvx::json::parse_strict(client().invoke(text));
  if (!reply || !reply->is_object() || !(*reply)["ok"].is_boolean() || !reply->contains("data")) std::abort();
  if (!(*reply)["ok"].get<bool>() && !(*reply)["error"]["code"].is_string()) std::abort();
  return 0;
}
