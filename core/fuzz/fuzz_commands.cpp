// Arbitrary bytes as a command request, the service's answers to it, and the
// two state files: every request gets a well-formed reply, the client asks
// only its own hosts, and a state file that reads back writes the same record
// again.
//
// Input: one byte of flags (bit 0 consent given, bit 1 signed in, bit 2 VPN
// notice accepted), the request text up to the first NUL, then one answer per
// request the command makes, separated by NUL. An answer's first byte says
// what it is: 'P' a method reply (wrapped in a proxy reply with ret 0), 'R' a
// proxy reply, anything else the raw HTTP response as the transport reads
// it; an empty answer is a timeout, and a missing one a refused connection.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/state.h"
#include "common/text.h"
#include "http/response.h"
#include "proto/wire.h"
#include "support/recording_transport.h"

namespace {

using tvx::testing::RecordingTransport;
using tvx::testing::SentRequest;

std::string& data_dir() {
  static std::string dir;
  return dir;
}

// The answers of the input being run, in the order they are asked for.
struct Answers {
  std::vector<std::string_view> list;
  std::size_t next = 0;
};
Answers& answers() {
  static Answers a;
  return a;
}

tvx::http::HttpResponse rpc_answer(tvx::proto::Bytes proxy_reply) {
  return {200, R"({"code":0,"result":")" + tvx::client::encode_base64(std::move(proxy_reply)) + "\"}"};
}

tvx::proto::Bytes bytes_of(std::string_view s) { return tvx::proto::Bytes(s.begin(), s.end()); }

bool own_host(std::string_view url) {
  for (std::string_view host : {TOLVEX_API_HOST, TOLVEX_WEB_HOST}) {
    const std::string prefix = "https://" + std::string(host) + "/";
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

tvx::Result<tvx::http::HttpResponse> answer(const SentRequest& request) {
  if (!own_host(request.url)) std::abort();
  Answers& a = answers();
  if (a.next >= a.list.size()) return tvx::fail("Connection refused (os error 111)");
  std::string_view text = a.list[a.next++];
  if (text.empty()) return tvx::fail("Connection timed out (os error 110)");
  const char kind = text.front();
  if (kind == 'P') {
    tvx::proto::Writer w;
    w.int32(1, 0);
    w.string(2, tvx::proto::view(text.substr(1)));
    return rpc_answer(w.take());
  }
  if (kind == 'R') return rpc_answer(bytes_of(text.substr(1)));
  return tvx::http::parse_response(text);
}

const tvx::client::Client& pristine() {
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
    auto recorder = std::make_shared<RecordingTransport>(answer);
    auto opened = tvx::client::Client::open_with_advanced_network(cfg, tvx::client::Clock::system(),
                                                                  tvx::client::Transports{recorder, recorder});
    if (!opened) std::abort();
    opened->lines = {tvx::domain::Line{"hk-01", "hk-01", "hk", "香港", "icon_hk", 60, "良好", false, false}};
    return std::optional<tvx::client::Client>(std::move(*opened));
  }();
  return *c;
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
  if (text.empty()) return 0;

  const unsigned flags = static_cast<unsigned char>(text.front());
  text.remove_prefix(1);
  const std::size_t end = text.find('\0');
  const std::string_view request = text.substr(0, end);
  Answers& a = answers();
  a = Answers{};
  if (end != std::string_view::npos) {
    std::string_view rest = text.substr(end + 1);
    while (true) {
      const std::size_t cut = rest.find('\0');
      a.list.push_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }

  // The C ABI hands only UTF-8 to the client.
  if (!tvx::text::is_utf8(request)) return 0;
  // Each input starts from the same client, so a finding replays on its own.
  tvx::client::Client client = pristine();
  client.ui.privacy_agreed = (flags & 1) != 0;
  client.ui.privacy_consent_version = (flags & 1) != 0 ? tvx::client::kPrivacyConsentVersion : 0;
  client.ui.vpn_notice_accepted = (flags & 4) != 0;
  if ((flags & 2) != 0) {
    tvx::client::StoredSession s;
    s.uid = 700042;
    s.token = "fuzz-token";
    s.login_type = 3;
    s.expire_time = 4'000'000'000;
    client.session = s;
  }
  auto reply = tvx::json::parse_strict(client.invoke(request));
  if (!reply || !reply->is_object() || !(*reply)["ok"].is_boolean() || !reply->contains("data")) std::abort();
  if (!(*reply)["ok"].get<bool>() && !(*reply)["error"]["code"].is_string()) std::abort();
  return 0;
}
