#pragma once
// Fixed defaults of the tunnel endpoint; every tunnel profile starts from a fresh set.

#include <cstdint>
#include <string>
#include <vector>

namespace tvx::client {

std::vector<std::string> default_dns();
std::vector<std::string> default_routes();

struct EndpointSettings {
  std::string environment = "production";
  // When not blank, used instead of the access-server list.
  std::string server_host;
  std::string tunnel_address = "10.8.0.2";
  std::string tunnel_mask = "255.255.255.0";
  std::vector<std::string> dns = default_dns();
  std::vector<std::string> routes = default_routes();
  std::uint16_t server_port = 443;
  std::uint16_t mtu = 1350;

  static EndpointSettings defaults() { return {}; }
};

inline std::vector<std::string> default_dns() { return {"8.8.8.8"}; }
inline std::vector<std::string> default_routes() { return {"0.0.0.0 0.0.0.0"}; }

}  // namespace tvx::client
