// Whether an address may become a tunnel's interface address. The kernel
// takes any address on any link, and then treats it as local for everyone:
// a tunnel given the uplink's gateway would cut the machine off from it.
#pragma once

#include <netinet/in.h>

#include <vector>

#include "net/rtnetlink.h"

namespace tvx::platform::net {

enum class AddressProblem {
  none,
  unspecified,         // 0.0.0.0/8
  loopback,            // 127.0.0.0/8
  multicast,           // 224.0.0.0/4
  limited_broadcast,   // 255.255.255.255
  reserved,            // the rest of 240.0.0.0/4
  network_address,     // host part all zeros in its own subnet
  broadcast_address,   // host part all ones in its own subnet
  local_elsewhere,     // an address of this machine on another link
  connected_elsewhere, // inside a subnet directly connected on another link
  gateway_elsewhere,   // the gateway of a route through another link
};

// Short name for the log.
const char* problem_name(AddressProblem p);

// Checks `address` (with its prefix length) for the link `own_ifindex`
// against what the other links have now: their addresses, and the gateways
// of the main table's routes through them.
AddressProblem address_problem(const Ipv4Prefix& address, int own_ifindex, const std::vector<AddressRecord>& addresses,
                               const std::vector<RouteRecord>& routes);

}  // namespace tvx::platform::net
