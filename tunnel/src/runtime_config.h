// What one start of the tunnel runs on: the access servers to try, the virtual
// interface's settings and the data plane's configuration document, read from
// the stored provider configuration and the start options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/bundle.h"
#include "platform/bytes.h"
#include "platform/network_settings.h"

namespace tvx::tunnel {

struct TunnelServer {
  std::string host;  // a name or an IP literal, without brackets
  std::uint16_t port = 0;
  bool operator==(const TunnelServer&) const = default;
};

struct RoutePair {
  std::string address;
  std::string mask;
  bool operator==(const RoutePair&) const = default;
};

inline constexpr std::int64_t kDefaultMtu = 1350;

struct TunnelRuntimeConfig {
  std::vector<TunnelServer> servers;  // in attempt order; never empty
  std::string tunnel_address;
  std::string tunnel_mask;
  std::vector<std::string> dns;  // never empty
  std::vector<RoutePair> routes; // never empty
  std::int64_t mtu = kDefaultMtu;
  SecretText plane_json;  // the data plane's configuration document: holds the login and the keys

  // The settings an attempt to `tunnel_remote_address` asks the system for:
  // IPv4 only, so nothing else enters the tunnel.
  platform::TunnelNetworkSettings network_settings(const std::string& tunnel_remote_address) const;
};

// Where a start's key material and its starting server come from; tests
// replace them to pin the keys and the rotation.
struct ConfigSources {
  std::function<std::optional<platform::Bytes>(const std::string& account)> bundled_secret;
  // Both fill the buffer and answer the byte count, as the plane's calls do.
  std::function<std::int32_t(std::uint8_t* buffer, std::size_t capacity)> server_pub;
  std::function<std::int32_t(std::uint8_t* buffer, std::size_t count)> random_bytes;
  // Uniform in [0, n).
  std::function<std::size_t(std::size_t n)> random_index;

  // The main bundle's shuffle key, the plane's built-in server key, the
  // system's random source.
  static ConfigSources system();
};

// Why a start's configuration was refused: the key whose value broke a rule
// (of the provider configuration, the start options or the bundle's
// Info.json), or the key material that could not be drawn. A name only: the
// values may be secrets.
struct ConfigRefusal {
  std::string field;
  bool operator==(const ConfigRefusal&) const = default;
};

// The refusal when any rule fails; nothing is logged here but an unusable
// bundled key.
Result<TunnelRuntimeConfig, ConfigRefusal> make_runtime_config(const std::optional<json::Value>& provider_configuration,
                                                       const std::optional<json::Value>& start_options,
                                                       const ConfigSources& sources = ConfigSources::system());

// One access-list entry, "host:port", optionally with a scheme and "://"
// before it and brackets around an IPv6 host.
std::optional<TunnelServer> server_from_access_list_entry(std::string_view entry);

// The bundle's secret for `account`; only "shuf_key" is known.
std::optional<platform::Bytes> bundled_secret(const std::string& account, const platform::Bundle& bundle);

std::string hex_string(const std::uint8_t* bytes, std::size_t length);
inline std::string hex_string(const platform::Bytes& bytes) { return hex_string(bytes.data(), bytes.size()); }

}  // namespace tvx::tunnel
