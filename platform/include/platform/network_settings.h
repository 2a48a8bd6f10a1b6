// The network settings of a tunnel's virtual interface, as the tunnel asks the
// host system to apply them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvx::platform {

struct Ipv4Route {
  std::string destination;
  std::string mask;
  bool operator==(const Ipv4Route&) const = default;
};

struct TunnelNetworkSettings {
  // The server the tunnel's own datagrams go to; kept out of the tunnel.
  std::string tunnel_remote_address;
  std::vector<std::string> ipv4_addresses;
  std::vector<std::string> ipv4_subnet_masks;
  std::vector<Ipv4Route> ipv4_included_routes;
  std::vector<std::string> dns_servers;
  std::optional<std::int64_t> mtu;
  bool operator==(const TunnelNetworkSettings&) const = default;
};

}  // namespace tvx::platform
