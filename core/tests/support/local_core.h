#pragma once
// A Client as the C ABI opens it, except that its requests go through a
// recording transport to the loopback stand-in (support/service.h), over the
// core's own HTTPS client: the command tables run without root.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/json.h"
#include "support/recording_transport.h"
#include "support/service.h"

namespace tvx::testing {

// Sends `request` to the loopback stand-in now running: the URL keeps its
// path, the host becomes localhost at the stand-in's port, and only the
// stand-in's CA is trusted.
inline Result<http::HttpResponse> to_loopback_stand_in(const SentRequest& request) {
  const std::uint16_t port = support::ServiceStandIn::loopback_port();
  if (port == 0) return fail("no loopback stand-in is running");
  const auto scheme = request.url.find("://");
  const auto slash = scheme == std::string::npos ? std::string::npos : request.url.find('/', scheme + 3);
  const std::string url = "https://localhost:" + std::to_string(port) +
                          (slash == std::string::npos ? std::string("/") : request.url.substr(slash));
  http::HttpTransport t(std::nullopt, http::kDefaultTimeout, false);
  static const std::string roots = support::ServiceStandIn::loopback_ca_pem();
  t.roots_pem = roots;
  return request.method == "GET" ? t.get(url, request.user_agent)
                                 : t.post_form(url, request.body, request.user_agent);
}

// Both of a Client's transports on one recorder.
inline client::Transports recorded(const std::shared_ptr<RecordingTransport>& recorder) {
  return client::Transports{recorder, recorder};
}

class LocalCore {
 public:
  explicit LocalCore(const std::string& data_dir, const std::string& language = "zh-Hans")
      : recorder_(std::make_shared<RecordingTransport>(to_loopback_stand_in)) {
    client::ClientConfiguration cfg;
    cfg.data_dir = data_dir;
    cfg.language = language;
    auto c = client::Client::open_with_advanced_network(cfg, client::Clock::system(), recorded(recorder_));
    if (c) client_.emplace(std::move(*c));
  }

  bool ok() const { return client_.has_value(); }
  client::Client& client() { return *client_; }
  std::vector<SentRequest> sent() const { return recorder_->sent(); }

  json::Value call(const json::Value& request) { return call_text(json::write_compact(request)); }
  json::Value call_text(const std::string& request) {
    std::string text = client_->invoke(request);
    auto reply = json::parse_strict(text);
    EXPECT_TRUE(reply) << text;
    return reply ? *reply : json::Value();
  }
  json::Value op(const char* name) { return call(json::Value::object({{"op", name}})); }

 private:
  std::shared_ptr<RecordingTransport> recorder_;
  std::optional<client::Client> client_;
};

}  // namespace tvx::testing
