#include "net/address_check.h"

#include <arpa/inet.h>

#include <cstdint>

namespace tvx::platform::net {
namespace {

std::uint32_t host_order(in_addr a) { return ntohl(a.s_addr); }

std::uint32_t mask_of(int length) { return length <= 0 ? 0 : ~std::uint32_t{0} << (32 - length); }

bool same_subnet(std::uint32_t a, std::uint32_t b, int length) { return ((a ^ b) & mask_of(length)) == 0; }

}  // namespace

const char* problem_name(AddressProblem p) {
  switch (p) {
    case AddressProblem::none: return "none";
    case AddressProblem::unspecified: return "unspecified";
    case AddressProblem::loopback: return "loopback";
    case AddressProblem::multicast: return "multicast";
    case AddressProblem::limited_broadcast: return "limited_broadcast";
    case AddressProblem::reserved: return "reserved";
    case AddressProblem::network_address: return "network_address";
    case AddressProblem::broadcast_address: return "broadcast_address";
    case AddressProblem::local_elsewhere: return "local_elsewhere";
    case AddressProblem::connected_elsewhere: return "connected_elsewhere";
    case AddressProblem::gateway_elsewhere: return "gateway_elsewhere";
  }
  return "?";
}

AddressProblem address_problem(const Ipv4Prefix& address, int own_ifindex, const std::vector<AddressRecord>& addresses,
                               const std::vector<RouteRecord>& routes) {
  const std::uint32_t a = host_order(address.address);
  if ((a >> 24) == 0) return AddressProblem::unspecified;
  if ((a >> 24) == 127) return AddressProblem::loopback;
  if ((a >> 28) == 0xE) return AddressProblem::multicast;
  if (a == 0xFFFFFFFF) return AddressProblem::limited_broadcast;
  if ((a >> 28) == 0xF) return AddressProblem::reserved;
  // A /31 or /32 has no network or broadcast address of its own.
  if (address.length <= 30) {
    const std::uint32_t host = a & ~mask_of(address.length);
    if (host == 0) return AddressProblem::network_address;
    if (host == ~mask_of(address.length)) return AddressProblem::broadcast_address;
  }
  for (const AddressRecord& r : addresses) {
    if (r.ifindex != own_ifindex && host_order(r.local) == a) return AddressProblem::local_elsewhere;
  }
  for (const AddressRecord& r : addresses) {
    if (r.ifindex == own_ifindex || r.prefix_length == 0) continue;
    if (same_subnet(host_order(r.address), a, r.prefix_length)) return AddressProblem::connected_elsewhere;
  }
  for (const RouteRecord& r : routes) {
    if (r.entry.oif == own_ifindex || !r.entry.gateway) continue;
    if (host_order(*r.entry.gateway) == a) return AddressProblem::gateway_elsewhere;
  }
  return AddressProblem::none;
}

}  // namespace tvx::platform::net
