#pragma once
// A transport double for a Client: it records every request and hands it to
// an answer function, which may script the reply or carry the request on.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/transport.h"

namespace tvx::testing {

struct SentRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;
  std::string user_agent;
};

class RecordingTransport final : public http::Transport {
 public:
  using Answer = std::function<Result<http::HttpResponse>(const SentRequest&)>;

  explicit RecordingTransport(Answer answer) : answer_(std::move(answer)) {}

  Result<http::HttpResponse> get(std::string_view url, std::string_view user_agent) const override {
    return take({"GET", std::string(url), {}, std::string(user_agent)});
  }
  Result<http::HttpResponse> post_form(std::string_view url, std::string_view body,
                                       std::string_view user_agent) const override {
    return take({"POST", std::string(url), std::string(body), std::string(user_agent)});
  }

  std::vector<SentRequest> sent() const {
    std::lock_guard<std::mutex> held(lock_);
    return sent_;
  }

 private:
  Result<http::HttpResponse> take(SentRequest request) const {
    {
      std::lock_guard<std::mutex> held(lock_);
      sent_.push_back(request);
    }
    return answer_(request);
  }

  Answer answer_;
  mutable std::mutex lock_;
  mutable std::vector<SentRequest> sent_;
};

}  // namespace tvx::testing
