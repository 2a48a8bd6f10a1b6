// Which interface addresses a tunnel may take, against a fixed picture of
// the other links: an uplink 192.0.2.1/24 (index 2) with its default route
// via 192.0.2.254, a point-to-point link 100.64.0.1 peer 100.64.0.2/32
// (index 3) with a route via 100.64.0.2, a /32 on a third link (index 4),
// an onlink gateway 198.19.0.1 on the uplink, and the tunnel's own device
// (index 7), which already carries 10.7.0.2/24 and a route via 10.7.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/address_check.h"

namespace tvx::platform::net {
namespace {

in_addr ip(const char* s) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, s, &a), 1) << s;
  return a;
}

constexpr int kOwn = 7;

std::vector<AddressRecord> links() {
  return {
      {1, ip("127.0.0.1"), ip("127.0.0.1"), 8},
      {2, ip("192.0.2.1"), ip("192.0.2.1"), 24},
      {3, ip("100.64.0.1"), ip("100.64.0.2"), 32},
      {4, ip("203.0.113.77"), ip("203.0.113.77"), 32},
      {kOwn, ip("10.7.0.2"), ip("10.7.0.2"), 24},
  };
}

std::vector<RouteRecord> routes() {
  auto via = [](const char* dst, int len, int oif, const char* gw) {
    RouteRecord r;
    r.entry.destination = {ip(dst), len};
    r.entry.oif = oif;
    r.entry.gateway = ip(gw);
    return r;
  };
  return {via("0.0.0.0", 0, 2, "192.0.2.254"), via("198.18.0.0", 24, 2, "198.19.0.1"),
          via("10.99.0.0", 16, 3, "100.64.0.2"), via("10.50.0.0", 16, kOwn, "10.7.0.1")};
}

TEST(AddressCheck, TableOfAddresses) {
  const struct {
    const char* address;
    int length;
    AddressProblem want;
  } cases[] = {
      // Not host addresses at all.
      {"0.0.0.0", 32, AddressProblem::unspecified},
      {"0.1.2.3", 24, AddressProblem::unspecified},
      {"127.0.0.1", 8, AddressProblem::loopback},
      {"127.255.0.9", 32, AddressProblem::loopback},
      {"224.0.0.1", 32, AddressProblem::multicast},
      {"239.255.255.255", 32, AddressProblem::multicast},
      {"255.255.255.255", 32, AddressProblem::limited_broadcast},
      {"240.0.0.1", 32, AddressProblem::reserved},
      {"10.9.0.0", 24, AddressProblem::network_address},
      {"10.9.0.255", 24, AddressProblem::broadcast_address},
      {"10.9.0.3", 30, AddressProblem::broadcast_address},
      {"10.9.0.4", 30, AddressProblem::network_address},
      // /31 and /32 have no network or broadcast address of their own.
      {"10.9.0.0", 31, AddressProblem::none},
      {"10.9.0.1", 31, AddressProblem::none},
      {"10.9.0.255", 32, AddressProblem::none},
      // Taken by another link, or reached through one.
      {"192.0.2.1", 32, AddressProblem::local_elsewhere},
      {"203.0.113.77", 24, AddressProblem::local_elsewhere},
      {"100.64.0.1", 32, AddressProblem::local_elsewhere},
      {"192.0.2.254", 32, AddressProblem::connected_elsewhere},  // the uplink's gateway
      {"192.0.2.50", 24, AddressProblem::connected_elsewhere},
      {"192.0.2.0", 32, AddressProblem::connected_elsewhere},
      {"100.64.0.2", 32, AddressProblem::connected_elsewhere},   // the peer of a point-to-point link
      {"198.19.0.1", 32, AddressProblem::gateway_elsewhere},     // onlink, outside every subnet
      // Free: next to a /32 of another link, beside the uplink's subnet, or
      // what the tunnel's own device carries and routes through.
      {"203.0.113.78", 32, AddressProblem::none},
      {"192.0.3.1", 24, AddressProblem::none},
      {"100.64.0.3", 32, AddressProblem::none},
      {"10.7.0.2", 24, AddressProblem::none},
      {"10.7.0.1", 32, AddressProblem::none},
      {"8.8.8.8", 32, AddressProblem::none},
  };
  const auto l = links();
  const auto r = routes();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.length));
    EXPECT_STREQ(problem_name(address_problem({ip(c.address), c.length}, kOwn, l, r)), problem_name(c.want));
  }
}

}  // namespace
}  // namespace tvx::platform::net
