/*
 * Carries out one HTTP request, from URL to parsed response. get and post_form differ only in the
 * request builder and body they hand to exchange, which parses the URL, applies the host policy,
 * opens a TLS or plain stream, writes, reads and closes. A failing step ends the request and its
 * error is passed on.
 */
#include "http/transport.h"

#include <memory>

#include "http/request.h"
#include "http/response.h"
#include "http/roots.h"
#include "http/socket.h"
#include "http/tls.h"
#include "http/url.h"

namespace tvx::http {
namespace {

Result<HttpResponse> exchange(const HttpTransport& t, std::string_view url,
                              std::string (*build)(const ParsedUrl&, std::string_view, std::string_view),
                              std::string_view body, std::string_view user_agent) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(std::move(parsed).error());
  // Comes before the request is built or a connection opened, so a refused host is not contacted.
  if (auto st = check_host_policy(*parsed, t.host, t.production); !st) return fail(std::move(st).error());
  std::string request = build(*parsed, body, user_agent);

  std::unique_ptr<Stream> stream;
  if (parsed->https) {
    // A set roots_pem replaces the built-in bundle, while extra_roots are added to whichever was
    // picked.
    std::string_view roots = t.roots_pem ? std::string_view(*t.roots_pem) : builtin_roots_pem();
    auto tls = open_tls(parsed->host, parsed->port, t.timeout, t.deadline, roots, t.extra_roots);
    if (!tls) return fail(std::move(tls).error());
    stream = std::move(*tls);
  } else {
    // Reached only by a non-production transport, since the policy check demands https in
    // production.
    auto sock = connect_tcp(parsed->host, parsed->port, t.timeout, t.deadline);
    if (!sock) return fail(std::move(sock).error());
    stream = std::make_unique<TcpStream>(std::move(*sock));
  }
  if (auto st = stream->write_all(request); !st) return fail(std::move(st).error());
  auto raw = read_response(*stream);
  stream.reset();  // closes before parsing; no close_notify is sent
  if (!raw) return fail(std::move(raw).error());
  return parse_response(*raw);
}

// Drops the body so that GET fits the builder signature of exchange; post_form_request is passed
// there directly.
std::string build_get(const ParsedUrl& url, std::string_view, std::string_view user_agent) {
  return get_request(url, user_agent);
}

}  // namespace

// deadline and roots_pem are not parameters: they stay at 12 s and unset until a caller assigns
// them.
HttpTransport::HttpTransport(std::optional<std::string> host_, std::chrono::nanoseconds timeout_, bool production_,
                             std::vector<std::string> extra_roots_)
    : host(std::move(host_)), timeout(timeout_), production(production_), extra_roots(std::move(extra_roots_)) {}

HttpTransport HttpTransport::api() { return HttpTransport(std::string(TOLVEX_API_HOST), kDefaultTimeout, true); }

HttpTransport HttpTransport::web() { return HttpTransport(std::string(TOLVEX_WEB_HOST), kDefaultTimeout, true); }

Result<HttpResponse> HttpTransport::get(std::string_view url, std::string_view user_agent) const {
  return exchange(*this, url, build_get, {}, user_agent);
}

Result<HttpResponse> HttpTransport::post_form(std::string_view url, std::string_view body,
                                              std::string_view user_agent) const {
  return exchange(*this, url, post_form_request, body, user_agent);
}

}  // namespace tvx::http
