/*
 * Turns one service call into the result or error the commands pass on. Client::call_rpc gathers
 * transport, URL and identity into an RpcContext and call_service sends the request. rpc_error
 * serves the other kind of failure, a reply that arrived with a non-zero code.
 */
#include "client/rpc_call.h"

#include <optional>

#include "client/client.h"
#include "domain/error_text.h"

namespace tvx::client {

CoreResult<proto::Bytes> call_service(const RpcContext& ctx, std::string_view method, proto::Bytes request,
                                      bool needs_session) {
  // Both stay empty when needs_session is false, even if a session exists, so such a call carries
  // neither uid nor token.
  std::optional<std::uint64_t> uid;
  std::optional<std::string> token;
  if (needs_session) {
    if (!ctx.session) return fail_with("NEED_SESSION", "请先匿名登录");
    uid = ctx.session->uid;
    token = ctx.session->token.str();
  }
  const proto::DevInfo device = rpc::mac_dev_info(ctx.app_version, ctx.os_version, ctx.device_id, ctx.install_id);
  auto r = rpc::call(ctx.transport, ctx.url, rpc::kUserAgent, uid, std::move(token), method, std::move(request),
                     device);
  if (!r) {
    // The transport's own text stays out of the reply; the code says enough.
    const std::int32_t code = r.error().code;
    return fail_with("RPC_" + std::to_string(code), domain::error_text(code));
  }
  return std::move(*r);
}

CoreResult<proto::Bytes> Client::call_rpc(std::string_view method, proto::Bytes request, bool needs_session) const {
  // The context refers to members of this client instead of owning them, so it must not outlive
  // the call.
  const RpcContext ctx{*transports.api,    rpc::endpoint_url(TOLVEX_API_HOST), config.app_version, config.os_version,
                       device_id,     install_id,                         session ? &*session : nullptr};
  return call_service(ctx, method, std::move(request), needs_session);
}

CoreError rpc_error(std::int32_t code) {
  CoreError e("RPC", domain::error_text(code));
  e.with("rpc_code", code);
  return e;
}

}  // namespace tvx::client
