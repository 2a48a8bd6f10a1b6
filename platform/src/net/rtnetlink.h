// A small rtnetlink client: one request at a time, answered by the kernel's
// acknowledgement, for the link, address and route changes of a tunnel.
#pragma once

#include <linux/netlink.h>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "net/unique_fd.h"
#include "platform/error.h"

namespace tvx::platform::net {

struct Ipv4Prefix {
  in_addr address{};
  int length = 0;  // 0..32
};

// The rtm_protocol every route of a tunnel carries, so that what a dead
// tunnel left is told from anyone else's routes ("ip route show proto 117").
inline constexpr unsigned char kTunnelRouteProtocol = 117;

// One route of the main table, always added with kTunnelRouteProtocol.
struct RouteEntry {
  Ipv4Prefix destination;
  int oif = 0;
  std::optional<in_addr> gateway;
  std::uint32_t priority = 0;  // the metric
};

// What the kernel's route lookup for one address answered.
struct RouteLookup {
  int type = 0;  // RTN_UNICAST, RTN_LOCAL, ...
  int oif = 0;
  std::optional<in_addr> gateway;
  int prefix_length = 0;  // with fib_match: of the entry that matched
  int protocol = 0;
  std::uint32_t priority = 0;
};

// A route of the main table as a dump lists it.
struct RouteRecord {
  RouteEntry entry;
  int protocol = 0;
  int type = 0;
};

// One IPv4 address of a link as a dump lists it: `local` is the address
// itself, `address` the other end on a point-to-point link (else the same).
struct AddressRecord {
  int ifindex = 0;
  in_addr local{};
  in_addr address{};
  int prefix_length = 0;
};

class RtNetlink {
 public:
  // nullopt with the error when no rtnetlink socket can be had.
  static std::optional<RtNetlink> open(Error* error);

  // Each answers 0 or the kernel's errno.
  int set_link(int ifindex, std::optional<std::uint32_t> mtu, std::optional<bool> up);
  int add_address(int ifindex, const Ipv4Prefix& p);
  int delete_address(int ifindex, const Ipv4Prefix& p);
  int add_route(const RouteEntry& r);
  int delete_route(const RouteEntry& r);
  // The route a datagram to `dst` takes now; on failure the errno. With
  // `fib_match` the answer is the table's entry that matched (its prefix
  // length and protocol) rather than the resolved path.
  int lookup_route(in_addr dst, RouteLookup* out, bool fib_match = false);
  // The IPv4 routes of the main table.
  int dump_routes(std::vector<RouteRecord>* out);
  // The IPv4 addresses of every link.
  int dump_addresses(std::vector<AddressRecord>* out);

 private:
  explicit RtNetlink(UniqueFd fd) : fd_(std::move(fd)) {}
  // Sends one message and reads until its acknowledgement (or the answer a
  // lookup asked for, handed to `on_reply`).
  int transact(std::vector<std::uint8_t>& msg, const std::function<void(const nlmsghdr*)>* on_reply);

  UniqueFd fd_;
  std::uint32_t seq_ = 1;
};

}  // namespace tvx::platform::net
