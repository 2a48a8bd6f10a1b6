// "connect": prepares the tunnel profile the app installs; it starts nothing.
#include "client/client.h"
#include "client/rpc_call.h"
#include "domain/error_text.h"
#include "proto/account.h"

namespace tvx::client {

// Runs the local checks first, then refreshes the account, asks for access servers and builds the
// profile from them. Success means a profile is ready and vpn_status is "not_activated", not that
// a tunnel is up. Each failure after "preparing" sets another vpn_status, so the state never stays
// at "preparing" once the call returns.
CoreResult<json::Value> Client::connect(const json::Value& request) {
  // The line choice comes before the checks, so it stays selected even if the connect is then
  // refused. Without a "key" text the earlier selection is used.
  if (const std::string* key = json::get_string(request, "key")) {
    if (auto r = select_line(*key); !r) return fail(std::move(r).error());
  }
  if (!ui.vpn_notice_accepted) return fail_with("NEED_NOTICE", "开启加速前需要确认使用须知");
  if (!session) return fail_with("NEED_SESSION", "请先匿名登录");
  // Taken before the refresh, which may change the session; the membership check below therefore
  // tests the session again before reading it.
  const std::uint64_t uid = session->uid;

  if (auto r = refresh_status(); !r) return fail(std::move(r).error());

  if (choose_membership(session, store_window, wall_seconds()).source == nullptr) {
    vpn_status = "disconnected";
    // Tells an account that never had a membership from one that ran out. An expire_time of 0 with
    // is_expire unset gives NEED_MEMBERSHIP; a past expire_time, or is_expire set, gives EXPIRED.
    if (!session || (!session->is_expire && session->expire_time == 0)) {
      return fail_with("NEED_MEMBERSHIP", "开通会员后即可使用加速。");
    }
    return fail_with("EXPIRED", "会员已到期。");
  }

  EndpointSettings settings = EndpointSettings::defaults();
  connected = false;
  connected_since_ms.reset();
  vpn_status = "preparing";

  proto::GetAccessServerRequest ask;
  ask.uid = uid;
  ask.no_auto_route = ui.no_auto_route;
  const domain::Line* line = selected_line();
  // An empty city is sent when no line is selected, or when the selected key is no longer in the
  // list.
  ask.city = line ? line->city : std::string();
  auto bytes = call_rpc("account.GetAccessServer", ask.encode(), true);
  if (!bytes) {
    vpn_status = "disconnected";
    return fail(map_access_error(std::move(bytes).error()));
  }
  auto reply = proto::GetAccessServerResponse::decode(proto::ByteView(*bytes));
  if (!reply) {
    vpn_status = "disconnected";
    return fail_with("PROTO", std::move(reply).error());
  }
  // These two codes are rebuilt as "RPC_210" and "RPC_305" so that map_access_error() treats them
  // just as it treats a call that failed with the same code.
  if (reply->ret == 210 || reply->ret == 305) {
    return fail(map_access_error(CoreError("RPC_" + std::to_string(reply->ret), domain::error_text(reply->ret))));
  }
  if (reply->ret != 0) {
    vpn_status = "disconnected";
    return fail(rpc_error(reply->ret));
  }
  // Must be stored before build_tunnel_profile(), which reads the list from the client and not
  // from a parameter.
  access_servers = std::move(reply->servers);

  auto profile = build_tunnel_profile(std::move(settings));
  if (!profile) {
    vpn_status = "needs_config";
    return fail(std::move(profile).error());
  }
  // Only a record for people looking at the directory; a read-only one must not stop a connect.
  (void)tunnel::write_profile_file(config.data_dir, *profile);
  // The profile is moved away here, so the file above has to be written first.
  if (auto stored = tunnel.configure(std::move(*profile)); !stored) {
    vpn_status = "needs_config";
    return fail_with("NEEDS_CONFIG", "隧道配置没有通过校验");
  }
  (void)tunnel.activate();

  // The state still reports a blocker after a successful connect, because the app has yet to
  // install and start the tunnel. Clearing system_status below drops any report about the previous
  // one.
  blocker = json::Value::object({{"code", "TUNNEL_NOT_ACTIVATED"}});
  connected = false;
  system_status.reset();
  vpn_status = "not_activated";
  return snapshot();
}

// Besides translating the error it changes state: vpn_status goes back to "disconnected", and
// RPC_210 marks the session as expired. Codes other than 305 and 210 are returned unchanged.
CoreError Client::map_access_error(CoreError error) {
  vpn_status = "disconnected";
  if (error.code() == "RPC_305") return CoreError("RESTRICTED", "当前地区暂不可用。");
  if (error.code() == "RPC_210") {
    // Only in memory: the next status refresh brings the service's own record.
    if (session) session->is_expire = true;
    return CoreError("EXPIRED", "会员已到期。");
  }
  return error;
}

CoreResult<tunnel::TunnelProfile> Client::build_tunnel_profile(EndpointSettings settings) const {
  // The configured host and port go in together with the fetched list, and the source that comes
  // back is recorded in the profile. If no address results, no profile is built.
  auto server = tunnel::resolve_server(settings.server_host, settings.server_port, access_servers);
  if (!server) return fail_with("NEEDS_CONFIG", "服务器未返回可用的接入地址，请重试。");

  const domain::Line* line = selected_line();
  tunnel::TunnelProfile p;
  p.environment = std::move(settings.environment);
  p.server_host = std::move(server->host);
  p.server_port = server->port;
  p.tunnel_address = std::move(settings.tunnel_address);
  p.tunnel_mask = std::move(settings.tunnel_mask);
  p.dns = std::move(settings.dns);
  p.mtu = settings.mtu;
  p.data_mode = "fec";
  p.tls_required = true;
  p.routes = std::move(settings.routes);
  p.server_source = std::move(server->source);
  p.line_key = line ? line->key : std::string();
  p.line_city = line ? line->city : std::string();
  p.uid = session ? std::to_string(session->uid) : std::string();
  p.keychain_service = tunnel::kKeychainService;
  p.keychain_access_group = tunnel::kKeychainAccessGroup;
  // The whole list is kept here, although server_host and server_port name just one address.
  p.udp = access_servers;

  // Validation comes last because it needs the filled-in profile; its own message is passed on
  // under NEEDS_CONFIG.
  if (auto valid = tunnel::validate_profile_for(p); !valid) return fail_with("NEEDS_CONFIG", std::move(valid).error());
  return p;
}

}  // namespace tvx::client
