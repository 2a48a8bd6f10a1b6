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

// Both requests of the client: documents by GET and the RPC by POST. A Client
// sends through one of these, so tests can hand it a recording double.
class Transport : public FormTransport {
 public:
  virtual Result<HttpResponse> get(std::string_view url, std::string_view user_agent) const = 0;
};

inline constexpr std::chrono::seconds kDefaultTimeout{8};
// The whole request: connect, write and read of the complete response. A
// "refresh_lines" that falls back to its second document stays well under 30 s.
inline constexpr std::chrono::seconds kRequestDeadline{12};

// A plain value that keeps nothing between requests. A production transport
// reaches only `host` over https; a non-production one only loopback hosts,
// http or https.
class HttpTransport final : public Transport {
 public:
  std::optional<std::string> host;
  // TCP connect timeout and the bound of each read and write.
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  // Connect, write and read together; its end fails the request like a timeout.
  std::chrono::nanoseconds deadline = kRequestDeadline;
  bool production = true;
  // DER certificates trusted in addition to the built-in roots.
  std::vector<std::string> extra_roots;
  // A PEM bundle trusted in place of the built-in roots, when set.
  std::optional<std::string> roots_pem;

  HttpTransport() = default;
  HttpTransport(std::optional<std::string> host, std::chrono::nanoseconds timeout, bool production,
                std::vector<std::string> extra_roots = {});

  // The two transports the core builds: production, 8 s, no extra roots.
  static HttpTransport api();  // the service's RPC endpoint host
  static HttpTransport web();  // the service's web host (JSON documents)

  Result<HttpResponse> get(std::string_view url, std::string_view user_agent) const override;
  Result<HttpResponse> post_form(std::string_view url, std::string_view body,
                                 std::string_view user_agent) const override;
};

}  // namespace tvx::http
