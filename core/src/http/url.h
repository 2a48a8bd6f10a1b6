#pragma once
// URL parsing and the host policy of the HTTP client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tvx::http {

struct ParsedUrl {
  std::string host;  // as written; an IPv6 literal without its brackets
  std::string path;  // begins with "/", query and fragment kept
  std::uint16_t port = 0;
  bool https = false;
};

Result<ParsedUrl> parse_url(std::string_view url);

// Production: https and the configured host only. Otherwise: loopback only.
Status check_host_policy(const ParsedUrl& url, const std::optional<std::string>& host, bool production);

}  // namespace tvx::http
