// The model's way to the core: commands in, replies out, always answered on
// the main queue in the order they were sent. KelmClient is the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/json.h"

namespace tvx::app {

class CoreClient {
 public:
  using ReplyHandler = std::function<void(json::Value reply)>;
  using LoginHandler = std::function<void(std::optional<json::Value> login)>;

  virtual ~CoreClient() = default;
  // `request` is a command object ("op" plus arguments); `completion` gets a
  // reply object {"ok", "data", "error"} exactly once.
  virtual void invoke(json::Value request, ReplyHandler completion) = 0;
  // The three login texts for `uid`, or nullopt; exactly once.
  virtual void copy_tunnel_login(std::uint64_t uid, LoginHandler completion) = 0;
};

}  // namespace tvx::app
