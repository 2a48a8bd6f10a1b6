#include "client/web.h"

namespace tvx::client {

CoreResult<json::Value> get_json(const http::Transport& web, std::string_view url) {
  auto response = web.get(url, "mac");
  if (!response) return fail_with("CONFIG", std::move(response).error());
  // Redirects and other 2xx answers are not the document either.
  if (response->status != 200) return fail_with("CONFIG", "配置服务返回 HTTP " + std::to_string(response->status));
  auto doc = json::parse_strict(response->body);
  if (!doc) return fail_with("CONFIG", "应用配置不是有效的 JSON");
  return std::move(*doc);
}

}  // namespace tvx::client
