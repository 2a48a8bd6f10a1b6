/*
 * Builds the complete text of an HTTP/1.1 GET or form POST. Both ask the server to close the
 * connection after its reply. The path, user agent and body are copied in unchanged, so a form
 * body must arrive already encoded.
 */
#include "http/request.h"

namespace tvx::http {
namespace {

// The port is always written, the scheme's default included.
std::string host_line(const ParsedUrl& url) {
  // Brackets keep the colons of an IPv6 literal apart from the port's: ::1 with port 443 gives
  // "[::1]:443".
  bool ipv6 = url.host.find(':') != std::string::npos;
  std::string h = ipv6 ? "[" + url.host + "]" : url.host;
  return "Host: " + h + ":" + std::to_string(url.port) + "\r\n";
}

}  // namespace

std::string get_request(const ParsedUrl& url, std::string_view user_agent) {
  std::string r = "GET " + url.path + " HTTP/1.1\r\n";
  r += host_line(url);
  r += "User-Agent: ";
  r += user_agent;
  r += "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  return r;
}

std::string post_form_request(const ParsedUrl& url, std::string_view body, std::string_view user_agent) {
  std::string r = "POST " + url.path + " HTTP/1.1\r\n";
  r += host_line(url);
  r += "User-Agent: ";
  r += user_agent;
  r += "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Accept: application/json, text/json, text/javascript, text/plain\r\n"
       "Cache-Control: no-transform\r\n"
       "Content-Length: " + std::to_string(body.size()) + "\r\n"
       "Connection: close\r\n\r\n";
  r += body;
  return r;
}

}  // namespace tvx::http
