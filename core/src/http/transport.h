#pragma once
// The core's own HTTP/1.1 client: one request per connection, no proxies,
// redirects, cookies, keep-alive, compression or retries. Every status comes
// back as a response; errors are short English texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tvx::http {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // decoded body bytes, without the header
};

// The one operation the RPC layer sends through, so it can be driven by a
// test double as well as by HttpTransport.
class FormTransport {
 public:
  virtual ~FormTransport() = default;
  // POSTs `body` (already form-encoded) to `url`.
  virtual Result<HttpResponse> post_form(std::string_view url, std::string_view body,
                                         std::string_view user_agent) const = 0;
};

inline constexpr std::chrono::seconds kDefaultTimeout{8};

// A plain value built for each call. A production transport reaches only
// `host` over https; a non-production one only loopback hosts, http or https.
class HttpTransport final : public FormTransport {
 public:
  std::optional<std::string> host;
  // TCP connect timeout and the socket's read and write timeouts.
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  bool production = true;
  // DER certificates trusted in addition to the built-in roots.
  std::vector<std::string> extra_roots;

  HttpTransport() = default;
  HttpTransport(std::optional<std::string> host, std::chrono::nanoseconds timeout, bool production,
                std::vector<std::string> extra_roots = {});

  // The two transports the core builds: production, 8 s, no extra roots.
  static HttpTransport api();  // the service's RPC endpoint host
  static HttpTransport web();  // the service's web host (JSON documents)

  // For tests only: `roots_pem` replaces the built-in roots, so a test can
  // trust nothing but its own throw-away CA.
  static HttpTransport with_roots_for_test(std::string roots_pem, std::optional<std::string> host,
                                           std::chrono::nanoseconds timeout, bool production);

  Result<HttpResponse> get(std::string_view url, std::string_view user_agent) const;
  Result<HttpResponse> post_form(std::string_view url, std::string_view body,
                                 std::string_view user_agent) const override;

 private:
  std::optional<std::string> roots_override_;
};

}  // namespace tvx::http
