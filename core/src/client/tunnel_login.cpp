// The login the tunnel starts with: handed out only for the account whose
// profile connect just prepared, while everything that allowed it still holds.
#include "client/client.h"
#include "common/base64.h"
#include "rpc/rpc.h"

namespace tvx::client {

std::string encode_base64(proto::Bytes bytes) { return base64::encode(proto::as_chars(bytes)); }

std::optional<json::Value> Client::tunnel_login_options(std::uint64_t uid) const {
  if (!ui.consent_given() || !ui.vpn_notice_accepted) return std::nullopt;
  if (!session) return std::nullopt;
  if (choose_membership(session, store_window, wall_seconds()).source == nullptr) return std::nullopt;
  if (!tunnel.profile) return std::nullopt;
  if (uid == 0 || uid != session->uid) return std::nullopt;
  if (session->token.empty()) return std::nullopt;
  const std::string uid_text = std::to_string(uid);
  if (tunnel.profile->uid != uid_text) return std::nullopt;
  if (tunnel.status != tunnel::TunnelStatus::not_activated) return std::nullopt;

  const proto::DevInfo device = rpc::mac_dev_info(config.app_version, config.os_version, device_id, install_id);
  return json::Value::object({
      {"loginUid", uid_text},
      {"loginToken", session->token.str()},
      {"loginDevInfo", encode_base64(device.encode())},
  });
}

}  // namespace tvx::client
