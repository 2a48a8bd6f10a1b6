#pragma once
// One service call as the commands see it: session check, envelope, and the
// mapping of every failure to the error the user is shown.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/error.h"
#include "client/state.h"
#include "proto/wire.h"
#include "rpc/rpc.h"

namespace tvx::client {

// What a call needs besides its method and request.
struct RpcContext {
  const rpc::Transport& transport;
  std::string url;
  std::string_view app_version;
  std::string_view os_version;
  std::string_view device_id;
  std::string_view install_id;
  const StoredSession* session = nullptr;  // nullptr when signed out
};

// Sends `request` (taken over) to `method`. Fails with NEED_SESSION before
// sending anything when the method needs a session and there is none; every
// RPC failure becomes "RPC_<code>" with the code's display text.
CoreResult<proto::Bytes> call_service(const RpcContext& ctx, std::string_view method, proto::Bytes request,
                                      bool needs_session);

// The error for a method reply whose own result code is not 0.
CoreError rpc_error(std::int32_t code);

}  // namespace tvx::client
