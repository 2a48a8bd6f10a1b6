#pragma once
// The tunnel profile that connect prepares: server choice, validation, the
// "tunnel-profile.json" record, the provider configuration the app stores in
// the system's VPN preferences, and the tunnel state of the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tvx::tunnel {

inline constexpr const char* kProfileFile = "tunnel-profile.json";
inline constexpr const char* kKeychainService = "TolvexMacKelm.tunnel";
inline constexpr const char* kKeychainAccessGroup = "group.tolvex.shared";
inline constexpr const char* kSourceOverride = "override";
inline constexpr const char* kSourceAccessList = "access_list";
// Keychain account names of the tunnel's key material, in this order.
inline constexpr const char* kSecretAccounts[] = {"server_pub", "client_priv", "aes_key", "shuf_key"};

// Everything the tunnel needs except secrets.
struct TunnelProfile {
  std::string environment;
  std::string server_host;
  std::uint16_t server_port = 0;
  std::string tunnel_address;
  std::string tunnel_mask;
  std::vector<std::string> dns;
  std::uint16_t mtu = 0;
  std::string data_mode;
  bool tls_required = false;
  std::vector<std::string> routes;
  std::string server_source;  // kSourceOverride or kSourceAccessList
  std::string line_key;
  std::string line_city;
  std::string uid;  // decimal account id, empty without a session
  std::string keychain_service;
  std::string keychain_access_group;
  std::vector<std::string> udp;  // the access-server list as received

  bool operator==(const TunnelProfile&) const = default;
};

struct ResolvedServer {
  std::string host;
  std::uint16_t port = 0;
  std::string source;
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// A non-blank override host wins (its port may be 0); otherwise the first
// non-blank access-list entry, split by split_host_port, with no fallback to
// later entries.
Result<ResolvedServer> resolve_server(std::string_view override_host, std::uint16_t override_port,
                                      const std::vector<std::string>& access_servers);

// "host:port" split at the last colon; the host keeps any brackets.
Result<HostPort> split_host_port(std::string_view entry);

// Success or the text of the first failing check.
Status validate_profile_for(const TunnelProfile& profile);

// Exactly "localhost", "127.0.0.1" or "::1".
bool is_local_host(std::string_view host);

// The "tunnel-profile.json" object (eighteen keys, "secrets_included" false).
json::Value profile_json(const TunnelProfile& profile);

// Writes profile_json to "tunnel-profile.json" in `data_dir` atomically,
// pretty-printed. The error is the system's error text.
Status write_profile_file(const std::string& data_dir, const TunnelProfile& profile);

// The flat provider dictionary: camelCase keys, text values (lists joined with
// ","), "secretAccounts" naming the keychain accounts, "secretsIncluded" false.
json::Value provider_configuration(const TunnelProfile& profile);

enum class TunnelStatus : int {
  disconnected = 0,
  needs_config = 1,
  not_activated = 2,
  disconnecting = 3,
};

std::string_view status_name(TunnelStatus status);

// Client.tunnel: the profile of the last successful connect and its status.
struct TunnelState {
  std::optional<TunnelProfile> profile;
  TunnelStatus status = TunnelStatus::disconnected;

  // Validates and stores `profile` (status not_activated); on a failed check
  // returns its text and changes nothing.
  Result<json::Value> configure(TunnelProfile profile);
  // not_activated with a stored profile; needs_config and "缺少隧道配置" without.
  Result<json::Value> activate();
  // {"status": name of the status}
  json::Value status_json() const;
};

}  // namespace tvx::tunnel
