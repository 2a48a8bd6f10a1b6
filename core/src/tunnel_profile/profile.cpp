#include "tunnel_profile/profile.h"

#include <utility>

#include "common/fs.h"
#include "common/text.h"

namespace tvx::tunnel {

namespace {

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_port_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<ResolvedServer> resolve_server(std::string_view override_host, std::uint16_t override_port,
                                      const std::vector<std::string>& access_servers) {
  std::string_view host = text::trim(override_host);
  if (!host.empty()) return ResolvedServer{std::string(host), override_port, kSourceOverride};
  for (const auto& entry : access_servers) {
    if (text::is_blank(entry)) continue;
    auto hp = split_host_port(entry);
    if (!hp) return fail(std::move(hp).error());
    return ResolvedServer{std::move(hp->host), hp->port, kSourceAccessList};
  }
  return fail("接入列表是空的，设置里也没有服务器");
}

Result<HostPort> split_host_port(std::string_view entry) {
  const std::string s(text::trim(entry));
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return fail("接入地址缺少端口: " + s);
  const std::string_view port_text = std::string_view(s).substr(colon + 1);
  auto port = text::parse_u16(port_text);
  if (!is_port_text(port_text) || !port) return fail("接入端口无效: " + s);
  std::string host = s.substr(0, colon);
  if (host.empty() || *port == 0) return fail("接入地址无效: " + s);
  return HostPort{std::move(host), *port};
}

Status validate_profile_for(const TunnelProfile& p) {
  const std::string_view host = text::trim(p.server_host);
  if (host.empty() || p.server_port == 0) return fail("服务器地址或端口为空");
  if (p.tunnel_address.empty() || p.tunnel_mask.empty() || p.routes.empty()) return fail("隧道地址、掩码或路由为空");
  if (p.data_mode != "fec" && p.data_mode != "kcp") return fail("虚拟 TCP 不是可选数据面");
  if (p.environment != "production") return fail("隧道环境不可用");
  if (is_local_host(ascii_lower(host))) return fail("生产模式不能指向本机");
  if (!p.tls_required) return fail("生产模式要求 TLS");
  if (p.keychain_service.empty() || p.keychain_access_group.empty()) {
    return fail("密钥只通过钥匙串服务名和访问组传递");
  }
  return {};
}

bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

json::Value profile_json(const TunnelProfile& p) {
  json::Value j = json::Value::object();
  j["environment"] = p.environment;
  j["server_host"] = p.server_host;
  j["server_port"] = p.server_port;
  j["tunnel_address"] = p.tunnel_address;
  j["tunnel_mask"] = p.tunnel_mask;
  j["dns"] = p.dns;
  j["mtu"] = p.mtu;
  j["data_mode"] = p.data_mode;
  j["tls_required"] = p.tls_required;
  j["routes"] = p.routes;
  j["server_source"] = p.server_source;
  j["line_key"] = p.line_key;
  j["line_city"] = p.line_city;
  j["uid"] = p.uid;
  j["keychain_service"] = p.keychain_service;
  j["keychain_access_group"] = p.keychain_access_group;
  j["secrets_included"] = false;
  j["udp"] = p.udp;
  return j;
}

Status write_profile_file(const std::string& data_dir, const TunnelProfile& profile) {
  return fs::write_atomic(fs::join(data_dir, kProfileFile), json::write_pretty(profile_json(profile)));
}

json::Value provider_configuration(const TunnelProfile& p) {
  json::Value j = json::Value::object();
  j["serverHost"] = p.server_host;
  j["serverPort"] = std::to_string(p.server_port);
  j["tunnelAddress"] = p.tunnel_address;
  j["tunnelMask"] = p.tunnel_mask;
  j["dns"] = join_list(p.dns);
  j["routes"] = join_list(p.routes);
  j["mtu"] = std::to_string(p.mtu);
  j["dataMode"] = p.data_mode;
  j["environment"] = p.environment;
  j["lineKey"] = p.line_key;
  j["lineCity"] = p.line_city;
  j["uid"] = p.uid;
  j["serverSource"] = p.server_source;
  j["keychainService"] = p.keychain_service;
  j["keychainAccessGroup"] = p.keychain_access_group;
  json::Value accounts = json::Value::array();
  for (const char* a : kSecretAccounts) accounts.push_back(a);
  j["secretAccounts"] = std::move(accounts);
  j["secretsIncluded"] = false;
  j["udp"] = join_list(p.udp);
  return j;
}

std::string_view status_name(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::disconnected: return "disconnected";
    case TunnelStatus::needs_config: return "needs_config";
    case TunnelStatus::not_activated: return "not_activated";
    case TunnelStatus::disconnecting: return "disconnecting";
  }
  return "disconnected";
}

Result<json::Value> TunnelState::configure(TunnelProfile p) {
  if (auto ok = validate_profile_for(p); !ok) return fail(std::move(ok).error());
  profile = std::move(p);
  status = TunnelStatus::not_activated;
  return status_json();
}

Result<json::Value> TunnelState::activate() {
  if (!profile) {
    status = TunnelStatus::needs_config;
    return fail("缺少隧道配置");
  }
  status = TunnelStatus::not_activated;
  return status_json();
}

json::Value TunnelState::status_json() const {
  json::Value j = json::Value::object();
  j["status"] = std::string(status_name(status));
  return j;
}

}  // namespace tvx::tunnel
