// The tunnel process's real interface: a TUN device set up through netlink,
// checked with iproute2. Runs in a network namespace of its own (root only).
#include <gtest/gtest.h>
#include "cannot_run.h"

#include "platform/provider_runtime.h"
#include "support/net_support.h"

namespace tvx::platform {
namespace {

using testing::sh_output;

TEST(SystemTunnelInterface, AppliesClearsAndGoesAwayWithItsDevice) {
  // Has to come before the device is opened, or the addresses and routes below would land in the
  // machine's own network.
  if (auto why = testing::enter_private_network()) TVX_CANNOT_RUN(*why);
  // The first call returns the opener, the second runs it.
  auto opened = system_tunnel_interface()();
  ASSERT_TRUE(opened) << opened.error().description;
  auto iface = std::move(*opened);
  std::string links = sh_output("ip -j link show");
  // Looks for the prefix alone, since the rest of the device name is not fixed here.
  ASSERT_NE(links.find("\"ifname\":\"tvx"), std::string::npos) << links;

  TunnelNetworkSettings s;
  s.tunnel_remote_address = "127.0.0.1";
  s.ipv4_addresses = {"10.7.0.2"};
  s.ipv4_subnet_masks = {"255.255.255.0"};
  s.ipv4_included_routes = {{"10.9.0.0", "255.255.0.0"}};
  s.mtu = 1400;
  auto e = iface->apply(s);
  // The message is evaluated only when the check fails, and then e holds an error.
  ASSERT_EQ(e, std::nullopt) << e->description;
  std::string addrs = sh_output("ip -j addr show");
  EXPECT_NE(addrs.find("\"local\":\"10.7.0.2\",\"prefixlen\":24"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("\"mtu\":1400"), std::string::npos) << addrs;
  EXPECT_NE(sh_output("ip -j route show table main").find("\"dst\":\"10.9.0.0/16\""), std::string::npos);

  iface->clear();
  EXPECT_EQ(sh_output("ip -j addr show").find("10.7.0.2"), std::string::npos);
  EXPECT_EQ(sh_output("ip -j route show table main").find("10.9.0.0"), std::string::npos);

  // Destroys the interface; the device must be gone when this returns, as the links are listed
  // right after.
  iface.reset();
  EXPECT_EQ(sh_output("ip -j link show").find("\"ifname\":\"tvx"), std::string::npos);
}

}  // namespace
}  // namespace tvx::platform
