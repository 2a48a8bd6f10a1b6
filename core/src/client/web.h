#pragma once
// JSON documents of the service's web host (the app config, the price list).

#include <string_view>

#include "client/error.h"
#include "common/json.h"
#include "http/transport.h"

namespace tvx::client {

// GET over the client's web transport. Every failure is "CONFIG": the
// transport's text, "配置服务返回 HTTP <status>" for anything but 200, or
// "应用配置不是有效的 JSON".
CoreResult<json::Value> get_json(const http::Transport& web, std::string_view url);

}  // namespace tvx::client
