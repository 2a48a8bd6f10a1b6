/*
 * Splits a URL into scheme, host, port and path, and decides whether the client may contact that
 * host. parse_url only takes the text apart; check_host_policy then compares the host as
 * lower-case text, without resolving it.
 */
#include "http/url.h"

#include "common/text.h"

namespace tvx::http {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

// Removes runs of either bracket at both ends. The result is a view into the argument, which must
// outlive it.
std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with(kHttps)) {
    out.https = true;
    rest = url.substr(kHttps.size());
  } else if (url.starts_with(kHttp)) {
    rest = url.substr(kHttp.size());
  } else {
    return fail("only http and https URLs are accepted");
  }

  std::string_view authority = rest;
  // The leading slash is already in place, so only what follows the first one is appended:
  // "host/a?q=1" gives "/a?q=1", and "host" gives "/".
  out.path = "/";
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    out.path.append(rest.substr(slash + 1));
  }

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    // For "[::1]:8080" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // text starts at 6.
    auto close = authority.find("]:", 1);
    if (close == std::string_view::npos) return fail("ipv6 url needs a port");
    host = authority.substr(1, close - 1);
    port_text = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }

  // Text after the colon goes to parse_u16 even when empty; the scheme's default is used only when
  // there was no colon.
  if (port_text) {
    auto port = text::parse_u16(*port_text);
    if (!port) return fail(std::move(port).error());
    out.port = *port;
  } else {
    out.port = out.https ? 443 : 80;
  }
  if (host.empty()) return fail("missing host");
  out.host = std::string(host);
  return out;
}

Status check_host_policy(const ParsedUrl& url, const std::optional<std::string>& host, bool production) {
  if (production) {
    if (!url.https) return fail("explicit production control URL must be https");
    std::string wanted = ascii_lowered(text::trim(host ? std::string_view(*host) : std::string_view()));
    std::string got = ascii_lowered(strip_brackets(text::trim(url.host)));
    // The whole name must match, so a subdomain of the configured host is refused.
    if (got != wanted) return fail("host is not the configured control endpoint");
    return {};
  }
  std::string got = ascii_lowered(strip_brackets(text::trim(url.host)));
  // Only these three spellings count as loopback; other 127.x addresses are refused.
  if (got != "localhost" && got != "127.0.0.1" && got != "::1") return fail("refusing non-loopback host " + got);
  return {};
}

}  // namespace tvx::http
