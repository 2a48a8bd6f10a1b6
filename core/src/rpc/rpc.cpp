#include "rpc/rpc.h"

#include "common/base64.h"
#include "common/json.h"
#include "common/secret.h"
#include "common/text.h"
#include "proto/envelope.h"

namespace tvx::rpc {

namespace {

constexpr const char* kRpcFail = "rpcFail";

Unexpected<RpcError> rpc_fail(std::string message, std::int32_t code = -1) {
  return {RpcError{std::move(message), code}};
}

}  // namespace

std::string endpoint_url(std::string_view host) {
  std::string url = "https://";
  url += host;
  url += kPath;
  return url;
}

// Base64 text needs this because a form reader takes a bare "+" for a space; here it becomes
// "%2B".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes above 127 stay positive and both halves index kHex within 0 to 15.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

proto::DevInfo mac_dev_info(std::string_view app_version, std::string_view os_version, std::string_view device_id,
                            std::string_view install_id) {
  proto::DevInfo d;
  d.devuuid = device_id;
  d.cliver = app_version;
  d.osver = os_version;
  d.devtype = 21;
  d.nettype = 0;
  d.platform = "mac";
  d.region = "cn";
  d.model = "Macintosh";
  d.install_id = std::string(install_id);
  d.maker = "Apple";
  d.ext14 = 24;
  return d;
}

std::string request_body(std::optional<std::uint64_t> uid, const std::optional<std::string>& token,
                         std::string_view method, const proto::Bytes& request, const proto::DevInfo& device) {
  proto::ProxyRequest env;
  env.app = std::string(kAppWord);
  env.uid = uid;
  env.token = token;
  env.method = method;
  env.request = request;
  env.dev = device;
  proto::Bytes encoded = env.encode();
  std::string b64 = base64::encode(proto::as_chars(proto::ByteView(encoded)));
  std::string body = "rpcbody=" + form_encode(b64);
  // The envelope carries the session token; keep no copies around once sent.
  wipe(encoded);
  wipe(b64);
  // env holds its own copy of the token, separate from the caller's.
  if (env.token) wipe(*env.token);
  return body;
}

Result<proto::Bytes, RpcError> interpret_http(const http::HttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    return rpc_fail("http status " + std::to_string(response.status));
  }
  if (!text::is_utf8(response.body)) return rpc_fail("rpc body is not utf-8");
  auto parsed = json::parse_strict(response.body);
  if (!parsed) return rpc_fail("rpc body is not json");
  const json::Value& obj = *parsed;
  if (!obj.is_object()) return rpc_fail("rpc json is not an object");
  // Only the presence of "code" counts; its value is the proxy's business.
  if (!obj.contains("code")) return rpc_fail(kRpcFail);
  const std::string* result = json::get_string(obj, "result");
  if (!result || result->empty()) return rpc_fail(kRpcFail);
  auto raw = base64::decode(*result);
  if (!raw) return rpc_fail("result is not base64");
  if (raw->empty()) return rpc_fail(kRpcFail);
  auto env = proto::ProxyResponse::decode(proto::view(*raw));
  if (!env) return rpc_fail(std::move(env.error()));
  // A non-zero ret wins over any payload that came with it.
  if (env->ret != 0) return rpc_fail(kRpcFail, env->ret);
  // An absent payload is a success with no bytes, which lets a method answer with an empty
  // message.
  return env->payload ? std::move(*env->payload) : proto::Bytes{};
}

Result<proto::Bytes, RpcError> call(const Transport& transport, std::string_view url, std::string_view user_agent,
                                    std::optional<std::uint64_t> uid, std::optional<std::string> token,
                                    std::string_view method, proto::Bytes request, const proto::DevInfo& device) {
  std::string body = request_body(uid, token, method, request, device);
  // The body already contains token and request, so these by-value copies can be cleared before
  // the post. A copy the caller kept is not touched.
  if (token) wipe(*token);
  wipe(request);
  auto response = transport.post_form(url, body, user_agent);
  // Comes before the error check so that a failed post clears the body too.
  wipe(body);
  if (!response) return rpc_fail(std::move(response.error()));
  return interpret_http(*response);
}

}  // namespace tvx::rpc
