#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include "cannot_run.h"

#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/log_testing.h"
#include "platform/tun.h"
#include "platform/udp_connection.h"
#include "support/net_support.h"
#include "support/tcp_segment.h"
#include "support/vpn_support.h"

namespace tvx::platform {
namespace {

using testing::enter_private_network;
using testing::sh;
using testing::sh_output;
using testing::Waiter;

// Parsing is told not to throw, so output that is no JSON, such as the empty output for a link
// that does not exist, comes back as a discarded value and is turned into an empty array. Callers
// can loop over the result without a check, but cannot tell a failed command from an empty
// listing.
json::Value ip_json(const std::string& args) {
  auto v = json::Value::parse(sh_output("ip -j " + args + " 2>/dev/null"), nullptr, false);
  return v.is_discarded() ? json::Value::array() : v;
}

// Routes of the main table as "dst via gateway dev name" lines, sorted.
std::vector<std::string> main_routes() {
  std::vector<std::string> out;
  for (const auto& r : ip_json("route show table main")) {
    std::string line = r.value("dst", "");
    if (r.contains("gateway")) line += " via " + r.value("gateway", "");
    line += " dev " + r.value("dev", "");
    out.push_back(line);
  }
  // Sorted so that two snapshots can be compared with == whatever order ip(8) lists the routes in.
  std::sort(out.begin(), out.end());
  return out;
}

// A link's state at one moment. The defaults describe a link that is not there, so an empty
// address list alone does not show that the link exists.
struct LinkView {
  bool exists = false;
  bool up = false;
  int mtu = 0;
  std::vector<std::string> addresses;  // "local/prefixlen"
};

LinkView link_view(const std::string& name) {
  LinkView v;
  auto links = ip_json("addr show dev " + name);
  if (!links.is_array() || links.empty()) return v;
  const auto& l = links[0];
  v.exists = true;
  v.mtu = l.value("mtu", 0);
  // The flags are compared as whole strings, so "LOWER_UP" does not count: this is the
  // administrative state, not the carrier.
  for (const auto& f : l.value("flags", json::Value::array())) v.up = v.up || f == "UP";
  for (const auto& a : l.value("addr_info", json::Value::array())) {
    // IPv6 addresses are left out here; the test that cares about them asks ip(8) separately.
    if (a.value("family", "") == "inet") {
      v.addresses.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
    }
  }
  return v;
}

// Records what the configurator asks of DNS; can be told to refuse.
class FakeDns : public DnsConfigurator {
 public:
  std::optional<Error> apply(const std::string& name, const std::vector<std::string>& servers) override {
    std::string line = "dns " + name;
    for (auto& s : servers) line += " " + s;
    calls.push_back(line);
    return refuse;
  }
  // Goes into the same list as apply, which keeps the order of the two kinds of call visible to
  // the tests.
  void revert(const std::string& name) override { calls.push_back("revert " + name); }
  std::vector<std::string> calls;
  // Empty means accept. A test that sets it makes every later apply on this object fail with that
  // error.
  std::optional<Error> refuse;
};

// A namespace with an uplink: veth tvxup0 (192.0.2.1/24, default route via
// 192.0.2.254) and a fresh TUN device.
class Tun : public ::testing::Test {
 protected:
  // The namespace has to be entered before the first ip command, or the links and routes would be
  // made in whatever namespace the process started in.
  void SetUp() override {
    if (auto why = enter_private_network()) TVX_CANNOT_RUN(*why);
    ASSERT_EQ(sh("ip link add tvxup0 type veth peer name tvxup1 && ip link set tvxup1 up && "
                 "ip addr add 192.0.2.1/24 dev tvxup0 && ip link set tvxup0 up && "
                 "ip route add default via 192.0.2.254"),
              0);
    auto dev = TunDevice::open();
    ASSERT_TRUE(dev) << dev.error().description;
    device = *dev;
    dns = std::make_shared<FakeDns>();
  }
  // Deleting one end of a veth pair removes the other end and the routes over it, so the names are
  // free for the next test.
  void TearDown() override { sh("ip link del tvxup0 2>/dev/null"); }

  // A valid baseline that the tests copy and then bend in one place. Each call builds a new
  // object, so an edit in one case does not reach the next.
  TunnelNetworkSettings settings() const {
    TunnelNetworkSettings s;
    s.tunnel_remote_address = "198.51.100.7";
    s.ipv4_addresses = {"10.7.0.2"};
    s.ipv4_subnet_masks = {"255.255.255.0"};
    s.ipv4_included_routes = {{"10.8.0.0", "255.255.0.0"}, {"172.16.5.9", "255.255.0.0"}, {"10.7.0.0", "255.255.255.0"}};
    s.dns_servers = {"10.7.0.1", "9.9.9.9"};
    s.mtu = 1400;
    return s;
  }

  // The device lives as long as its last owner. A test that resets this pointer to make the link
  // vanish must not leave another copy around.
  std::shared_ptr<TunDevice> device;
  std::shared_ptr<FakeDns> dns;
};

TEST_F(Tun, DeviceIsNamedFromThePatternAndGoesAwayWithItsDescriptor) {
  EXPECT_TRUE(std::regex_match(device->name(), std::regex("tvx[0-9]+"))) << device->name();
  EXPECT_GT(device->index(), 0);
  EXPECT_TRUE(::fcntl(device->fd(), F_GETFL) & O_NONBLOCK);
  // Copied because the device object is gone by the time the name is looked up again.
  const std::string name = device->name();
  auto link = ip_json("link show dev " + name);
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0].value("link_type", ""), "none");  // a bare IP device
  device.reset();
  EXPECT_FALSE(link_view(name).exists);

  // A Linux interface name has room for 15 characters and a terminator; this pattern has 21 before
  // the number is even filled in.
  auto too_long = TunDevice::open("tvx-name-far-too-long%d");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, EINVAL);
}

TEST_F(Tun, AppliesSettingsAndClearRemovesExactlyThem) {
  // Taken with the device open but unconfigured, so it is the state that both clear and the
  // destructor have to bring back.
  const auto routes_before = main_routes();
  const std::string dev = device->name();
  {
    TunnelNetworkConfigurator conf(dev, dns);
    auto s = settings();
    s.ipv4_included_routes.push_back({"0.0.0.0", "0.0.0.0"});
    // apply returns an optional error, so an empty result, which tests as false, is the success
    // case throughout these tests.
    ASSERT_FALSE(conf.apply(s));
    EXPECT_TRUE(conf.applied());

    const LinkView v = link_view(dev);
    EXPECT_TRUE(v.up);
    EXPECT_EQ(v.mtu, 1400);
    EXPECT_EQ(v.addresses, std::vector<std::string>{"10.7.0.2/24"});
    // Compared as a set of wanted lines and not as a whole list, because the uplink's own
    // connected route is in the table as well.
    const auto listed = main_routes();
    const std::set<std::string> routes(listed.begin(), listed.end());
    for (const std::string& want : std::vector<std::string>{
             "198.51.100.7 via 192.0.2.254 dev tvxup0",  // the server stays outside
             "10.8.0.0/16 dev " + dev,
             "172.16.0.0/16 dev " + dev,                  // host bits dropped
             "10.7.0.0/24 dev " + dev,                    // the address's own subnet
             "0.0.0.0/1 dev " + dev,
             "128.0.0.0/1 dev " + dev,
             "default via 192.0.2.254 dev tvxup0",       // left in place
         }) {
      EXPECT_TRUE(routes.count(want)) << want << " missing";
    }
    // Comparing the whole list also proves that apply asked for DNS once and reverted nothing on
    // the way.
    EXPECT_EQ(dns->calls, std::vector<std::string>{"dns " + dev + " 10.7.0.1 9.9.9.9"});
    // IPv4 only: the link-local IPv6 traffic of an up link stays out.
    const std::string v6_switch = "cat /proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6";
    EXPECT_EQ(sh_output(v6_switch), "1\n");
    EXPECT_EQ(sh_output("ip -j -6 addr show dev " + dev).find("inet6"), std::string::npos);

    // The server's datagrams leave by the uplink, everything else by the tunnel.
    EXPECT_NE(sh_output("ip -j route get 198.51.100.7").find("\"dev\":\"tvxup0\""), std::string::npos);
    EXPECT_NE(sh_output("ip -j route get 203.0.113.9").find("\"dev\":\"" + dev + "\""), std::string::npos);

    conf.clear();
    EXPECT_FALSE(conf.applied());
    EXPECT_EQ(main_routes(), routes_before);
    const LinkView after = link_view(dev);
    EXPECT_FALSE(after.up);
    // 1500 is the value the link had before apply set 1400.
    EXPECT_EQ(after.mtu, 1500);
    EXPECT_TRUE(after.addresses.empty());
    EXPECT_EQ(dns->calls.back(), "revert " + dev);
    EXPECT_EQ(sh_output(v6_switch), "0\n");

    // Applied again, then left to the destructor.
    ASSERT_FALSE(conf.apply(settings()));
    // The first set of settings is still in place here, so this call has to take it down before
    // putting up the new one. A second address or an error about an existing route would show that
    // it did not.
    ASSERT_FALSE(conf.apply(settings()));  // replaces, does not stack
    EXPECT_EQ(link_view(dev).addresses, std::vector<std::string>{"10.7.0.2/24"});
  }
  EXPECT_EQ(main_routes(), routes_before);
  EXPECT_TRUE(link_view(dev).addresses.empty());
}

TEST_F(Tun, ClearAfterTheDeviceWentAwayLeavesASuccessorAlone) {
  const std::string name = device->name();
  TunnelNetworkConfigurator stale(name, dns);
  ASSERT_FALSE(stale.apply(settings()));
  device.reset();
  auto next = TunDevice::open(name);  // the same name, a new link
  ASSERT_TRUE(next) << next.error().description;
  TunnelNetworkConfigurator current(name, dns);
  ASSERT_FALSE(current.apply(settings()));
  const auto routes = main_routes();

  stale.clear();
  // Only the stale one's own host route went (its metric names the old device).
  const std::string left = sh_output("ip route show proto 117 table main " + std::string("198.51.100.7"));
  EXPECT_EQ(left, "198.51.100.7 via 192.0.2.254 dev tvxup0 metric " + std::to_string((*next)->index()) + " \n");
  auto without_one_host_route = routes;
  without_one_host_route.erase(
      std::find(without_one_host_route.begin(), without_one_host_route.end(), "198.51.100.7 via 192.0.2.254 dev tvxup0"));
  EXPECT_EQ(main_routes(), without_one_host_route);
  const LinkView v = link_view(name);
  EXPECT_TRUE(v.up);
  EXPECT_EQ(v.addresses, std::vector<std::string>{"10.7.0.2/24"});
  EXPECT_EQ(sh_output("cat /proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"), "1\n");
}

// Each case spoils one value of otherwise valid settings. The checks afterwards demand that the
// link is still down and bare, so validation has to be complete before the first change to the
// system, and a rollback is not what is tested here.
TEST_F(Tun, InvalidTextChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(TunnelNetworkSettings&)> edit;
  };
  const Case cases[] = {
      {"short address", [](auto& s) { s.ipv4_addresses = {"10.7.0"}; }},
      {"name as address", [](auto& s) { s.ipv4_addresses = {"tunnel.local"}; }},
      {"gapped mask", [](auto& s) { s.ipv4_subnet_masks = {"255.0.255.0"}; }},
      {"mask count", [](auto& s) { s.ipv4_subnet_masks.push_back("255.255.0.0"); }},
      {"route destination", [](auto& s) { s.ipv4_included_routes.push_back({"10.9.0.x", "255.255.0.0"}); }},
      {"route mask", [](auto& s) { s.ipv4_included_routes.push_back({"10.9.0.0", "255.255.0.1"}); }},
      {"dns name", [](auto& s) { s.dns_servers = {"dns.example"}; }},
      {"dns with shell text", [](auto& s) { s.dns_servers = {"9.9.9.9; reboot"}; }},
      {"mtu too small", [](auto& s) { s.mtu = 67; }},
      {"mtu too large", [](auto& s) { s.mtu = 65536; }},
      {"negative mtu", [](auto& s) { s.mtu = -1; }},
  };
  const auto routes_before = main_routes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configurator for each case, so that no state of an earlier case can influence the
    // answer.
    TunnelNetworkConfigurator conf(device->name(), dns);
    auto s = settings();
    c.edit(s);
    auto err = conf.apply(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, kPlatformErrorDomain);
    EXPECT_EQ(err->code, EINVAL);
    EXPECT_FALSE(conf.applied());
    EXPECT_EQ(main_routes(), routes_before);
    const LinkView v = link_view(device->name());
    EXPECT_FALSE(v.up);
    EXPECT_TRUE(v.addresses.empty());
  }
  // The recorder is shared by all cases, so one look at the end covers them all, including the
  // destructors: a configurator that applied nothing must not revert DNS either.
  EXPECT_TRUE(dns->calls.empty());
}

TEST_F(Tun, FailurePartWayRollsBack) {
  // Someone else's route where the tunnel wants one of its own.
  ASSERT_EQ(sh("ip route add 10.9.0.0/16 dev tvxup0"), 0);
  const auto routes_before = main_routes();
  struct Case {
    const char* name;
    std::function<void(TunnelNetworkSettings&, FakeDns&)> edit;
    long code;
  };
  // The two cases fail at different depths: the first while routes are being claimed, the second
  // at the DNS step, when address, MTU and routes are already in place and all have to be undone.
  const Case cases[] = {
      {"route taken", [](auto& s, auto&) { s.ipv4_included_routes.push_back({"10.9.0.0", "255.255.0.0"}); },
       kRouteConflictCode},
      {"dns refused", [](auto&, auto& d) { d.refuse = dns_refused_error(); }, kDnsRefusedCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder of its own for each case, because the edit may set its refusal and that would
    // stay in force for later cases.
    auto fake = std::make_shared<FakeDns>();
    TunnelNetworkConfigurator conf(device->name(), fake);
    auto s = settings();
    c.edit(s, *fake);
    auto err = conf.apply(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, c.code);
    EXPECT_FALSE(conf.applied());
    EXPECT_EQ(main_routes(), routes_before);
    const LinkView v = link_view(device->name());
    EXPECT_FALSE(v.up);
    EXPECT_EQ(v.mtu, 1500);
    EXPECT_TRUE(v.addresses.empty());
  }
}

TEST_F(Tun, ARouteTheKernelSendsElsewhereFailsTheStart) {
  struct Case {
    const char* name;
    const char* setup;  // undone by the namespace's next case through `undo`
    const char* undo;
    // True when apply must fail with the route conflict error, false when the foreign entry is
    // harmless to the tunnel's routes.
    bool conflict;
  };
  const Case cases[] = {
      {"policy rule to another table", "ip route add 10.8.0.0/16 dev tvxup0 table 100 && ip rule add to 10.8.0.0/16 lookup 100",
       "ip rule del to 10.8.0.0/16 lookup 100; ip route flush table 100", true},
      {"same prefix, same metric", "ip route add 172.16.0.0/16 dev tvxup0", "ip route del 172.16.0.0/16 dev tvxup0", true},
      {"prohibited", "ip rule add to 10.8.0.0/16 prohibit", "ip rule del to 10.8.0.0/16 prohibit", true},
      {"same prefix, higher metric", "ip route add 10.8.0.0/16 dev tvxup0 metric 100",
       "ip route del 10.8.0.0/16 dev tvxup0 metric 100", false},
      {"rule to a table without the prefix", "ip rule add to 10.8.0.0/16 lookup 101",
       "ip rule del to 10.8.0.0/16 lookup 101", false},
      {"more specific route inside", "ip route add 10.8.5.0/24 dev tvxup0", "ip route del 10.8.5.0/24 dev tvxup0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh(c.setup), 0);
    // Taken after the case's setup, so the foreign route belongs to the state that has to survive.
    const auto routes_before = main_routes();
    {
      TunnelNetworkConfigurator conf(device->name(), dns);
      // The recorder is shared with earlier cases, whose calls would spoil the check that DNS was
      // not reached.
      dns->calls.clear();
      auto err = conf.apply(settings());
      if (c.conflict) {
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, route_conflict_error());
        EXPECT_FALSE(conf.applied());
        EXPECT_EQ(main_routes(), routes_before);
        EXPECT_TRUE(link_view(device->name()).addresses.empty());
        EXPECT_TRUE(dns->calls.empty()) << "DNS comes after the check";
      } else {
        // The text after << is evaluated only when the check fails, and then err does hold an
        // error to describe.
        EXPECT_EQ(err, std::nullopt) << err->description;
        EXPECT_NE(sh_output("ip -j route get 10.8.9.9").find("\"dev\":\"" + device->name() + "\""), std::string::npos);
      }
    }
    // The configurator went out of scope above, so this checks the destructor's cleanup after a
    // success and finds nothing left to clean after a failure.
    EXPECT_EQ(main_routes(), routes_before);
    // Takes the case's rule or route away again, since all cases share one namespace and would
    // otherwise pile up.
    sh(c.undo);
  }
}

// Routes of this user's tunnels are on file in the state folder; a start
// takes back those of a tunnel that died (its lock free) and no other route
// marked as a tunnel's: not someone else's, not a live tunnel's.
TEST_F(Tun, ADeadTunnelsRecordedRoutesGoAndNoOthers) {
  testing::TempDir state;
  auto second = TunDevice::open("tvxnext%d");
  auto third = TunDevice::open("tvxlive%d");
  ASSERT_TRUE(second && third);
  // Marked as a tunnel's but on nobody's file: a missing device's index as
  // metric, and a live one's.
  ASSERT_EQ(sh("ip route add 198.51.100.9 via 192.0.2.97 proto 117 metric 99999"), 0);
  ASSERT_EQ(sh("ip route add 198.51.100.8 via 192.0.2.98 proto 117 metric " + std::to_string((*third)->index())), 0);

  // A tunnel that dies without clearing: a process of its own, ended
  // without running any destructor (as kill -9 would).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TunnelNetworkConfigurator dying(device->name(), dns, state.path());
    ::_exit(dying.apply(settings()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string dead_index = std::to_string(device->index());
  const std::string dead_host_route = "198.51.100.7 via 192.0.2.254 dev tvxup0 proto 117 metric " + dead_index;
  ASSERT_NE(sh_output("ip route show table main").find(dead_host_route), std::string::npos);
  // Its device goes with it, and another link gets the same index: the
  // metric alone no longer tells the host route is a dead tunnel's.
  device.reset();
  ASSERT_EQ(sh("ip link add tvxreuse0 index " + dead_index + " type veth peer name tvxreuse1"), 0);
  ASSERT_NE(sh_output("ip route show table main").find(dead_host_route), std::string::npos);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(state.path())) files.push_back(e.path().filename());
  ASSERT_EQ(files.size(), 2u) << "a record and its lock";
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::lstat((state.path() + "/" + f).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }

  // A tunnel that runs, with a record of its own in the same folder.
  TunnelNetworkConfigurator live((*third)->name(), dns, state.path());
  auto live_settings = settings();
  live_settings.tunnel_remote_address = "198.51.100.6";
  live_settings.ipv4_addresses = {"10.21.0.2"};
  live_settings.ipv4_included_routes = {{"10.20.0.0", "255.255.0.0"}};
  // Its start already took the dead tunnel's routes back.
  ASSERT_FALSE(live.apply(live_settings));
  EXPECT_EQ(sh_output("ip route show table main").find(dead_host_route), std::string::npos);

  {
    TunnelNetworkConfigurator next((*second)->name(), dns, state.path());
    ASSERT_FALSE(next.apply(settings()));
    const std::string listed = sh_output("ip route show proto 117 table main");
    EXPECT_NE(listed.find("198.51.100.9 via 192.0.2.97"), std::string::npos) << listed;
    EXPECT_NE(listed.find("198.51.100.8 via 192.0.2.98"), std::string::npos) << listed;
    EXPECT_NE(listed.find("198.51.100.6 via 192.0.2.254 dev tvxup0 metric " + std::to_string((*third)->index())),
              std::string::npos)
        << "the live tunnel's host route: " << listed;
    EXPECT_NE(listed.find("10.20.0.0/16 dev " + (*third)->name()), std::string::npos) << listed;
    EXPECT_NE(listed.find("198.51.100.7 via 192.0.2.254 dev tvxup0 metric " + std::to_string((*second)->index())),
              std::string::npos)
        << listed;
  }
  // A clean end takes its own routes and its files away, and nothing else.
  const std::string after = sh_output("ip route show table main");
  EXPECT_EQ(after.find("198.51.100.7"), std::string::npos) << after;
  EXPECT_NE(after.find("198.51.100.6"), std::string::npos) << after;
  EXPECT_NE(after.find("198.51.100.9 via 192.0.2.97"), std::string::npos) << after;
  files.clear();
  for (const auto& e : std::filesystem::directory_iterator(state.path())) files.push_back(e.path().filename());
  EXPECT_EQ(files.size(), 2u) << "only the live tunnel's record and lock";
  sh("ip link del tvxreuse0");
}

// A record where a link stands is never read through: its target (here a
// record naming someone's route) is neither used nor changed.
TEST_F(Tun, ALinkedRecordIsNotFollowed) {
  testing::TempDir state, elsewhere;
  ASSERT_EQ(sh("ip route add 198.51.100.9 via 192.0.2.97 proto 117 metric 99999"), 0);
  const std::string target = elsewhere.sub("record.json");
  // Of this boot and namespace: read through the link, it would be obeyed.
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/net", &ns), 0);
  const std::string text = R"({"boot":")" + sh_output("tr -d '\\n' < /proc/sys/kernel/random/boot_id") +
                           R"(","netns":")" + std::to_string(ns.st_dev) + ":" + std::to_string(ns.st_ino) +
                           R"(","pid":1,"routes":[{"dst":"198.51.100.9","len":32,"oif":)" +
                           std::to_string(::if_nametoindex("tvxup0")) +
                           R"(,"metric":99999,"via":"192.0.2.97"}]})";
  { std::ofstream(target) << text; }
  std::filesystem::create_symlink(target, state.sub("routes-0123456789abcdef.json"));
  {
    TunnelNetworkConfigurator conf(device->name(), dns, state.path());
    ASSERT_FALSE(conf.apply(settings()));
  }
  EXPECT_NE(sh_output("ip route show table main").find("198.51.100.9 via 192.0.2.97"), std::string::npos);
  std::ifstream in(target);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), text);
}

// An interface address the kernel would take and then treat as local for
// every user is refused before anything changes.
TEST_F(Tun, AnAddressOfThisMachineOrItsNeighboursIsRefused) {
  ASSERT_EQ(sh("ip link add tvxdum0 type veth peer name tvxdum1 && ip addr add 203.0.113.77/32 dev tvxdum0 && ip link set tvxdum0 up && "
               "ip route add 198.18.0.0/24 via 198.19.0.1 dev tvxup0 onlink"),
            0);
  struct Case {
    const char* address;
    const char* mask;
    bool refused;
  };
  const Case cases[] = {
      {"192.0.2.254", "255.255.255.255", true},  // the uplink's gateway
      {"192.0.2.1", "255.255.255.255", true},    // the uplink's own address
      {"192.0.2.50", "255.255.255.0", true},     // inside the uplink's subnet
      {"203.0.113.77", "255.255.255.0", true},   // another link's address
      {"198.19.0.1", "255.255.255.255", true},   // a gateway reached on the uplink
      {"127.0.0.2", "255.255.255.255", true},
      {"0.0.0.0", "255.255.255.255", true},
      {"224.0.0.5", "255.255.255.255", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"10.7.0.0", "255.255.255.0", true},       // its own subnet's network address
      {"10.7.0.255", "255.255.255.0", true},     // and broadcast address
      {"203.0.113.78", "255.255.255.255", false},
      {"10.7.0.2", "255.255.255.0", false},
  };
  const auto routes_before = main_routes();
  const std::string addresses_before = sh_output("ip -4 addr show");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    dns->calls.clear();
    TunnelNetworkConfigurator conf(device->name(), dns);
    auto s = settings();
    s.ipv4_addresses = {c.address};
    s.ipv4_subnet_masks = {c.mask};
    auto err = conf.apply(s);
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, route_conflict_error());
      EXPECT_EQ(main_routes(), routes_before);
      EXPECT_EQ(sh_output("ip -4 addr show"), addresses_before);
      EXPECT_FALSE(link_view(device->name()).up);
      EXPECT_TRUE(dns->calls.empty());
    } else {
      EXPECT_EQ(err, std::nullopt) << err->description;
      conf.clear();
    }
  }
  sh("ip link del tvxdum0; ip route del 198.18.0.0/24");
}

TEST_F(Tun, ServerRouteFollowsWhatTheSystemHasForTheServer) {
  ASSERT_EQ(sh("ip route add 198.51.100.0/24 via 192.0.2.77"), 0);
  ASSERT_EQ(sh("ip route add 203.0.113.5/32 dev tvxup0"), 0);  // someone else's host route
  struct Case {
    const char* remote;
    std::vector<std::string> expect;  // host routes of the server after apply
  };
  const Case cases[] = {
      {"198.51.100.7", {"198.51.100.7 via 192.0.2.77 dev tvxup0"}},  // the more specific route's gateway
      {"192.0.2.50", {"192.0.2.50 dev tvxup0"}},                       // on the uplink's own subnet
      {"203.0.113.5", {"203.0.113.5 dev tvxup0"}},                     // already there: kept, not ours
      {"127.0.0.1", {}},                                                // local: nothing to add
      {"localhost", {}},
      {"::1", {}},  // IPv6 never enters an IPv4 tunnel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    TunnelNetworkConfigurator conf(device->name(), dns);
    auto s = settings();
    s.tunnel_remote_address = c.remote;
    ASSERT_FALSE(conf.apply(s));
    std::vector<std::string> host_routes;
    for (const auto& r : main_routes()) {
      // ip(8) prints a /32 destination without its prefix length, so a line with no slash is a
      // host route. The default route has no slash either and is excluded by name.
      if (r.find('/') == std::string::npos && r.rfind("default", 0) != 0) host_routes.push_back(r);
    }
    std::vector<std::string> want = c.expect;
    if (std::string(c.remote) != "203.0.113.5") want.push_back("203.0.113.5 dev tvxup0");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(host_routes, want);
    conf.clear();
  }
  // The pre-existing host route survived every clear.
  EXPECT_NE(sh_output("ip -j route show 203.0.113.5").find("tvxup0"), std::string::npos);
}

// With the default route gone, nothing covers 198.51.100.7. There is then no path to copy into a
// host route, and apply has to go on without one instead of failing.
TEST_F(Tun, NoRouteToTheServerStillApplies) {
  ASSERT_EQ(sh("ip route del default"), 0);
  TunnelNetworkConfigurator conf(device->name(), dns);
  ASSERT_FALSE(conf.apply(settings()));
  for (const auto& r : main_routes()) EXPECT_EQ(r.find("198.51.100.7"), std::string::npos) << r;
}

using testing::ipv4_udp;

// Reads a number in network byte order, for example 00 00 00 32 (hex) as 50. The bytes are widened
// before the shift so that the top one does not run into the sign bit of an int. The caller must
// make sure that four bytes are there.
std::uint32_t be32_at(const Bytes& p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

// The TSval of a segment's timestamp option, or nullopt.
std::optional<std::uint32_t> timestamp(const Bytes& p) {
  // Assumes a 20-byte IP header, which puts the TCP data offset in the upper half of byte 32,
  // counted in 4-byte words. A value of 0x80 means 8 words, so the TCP header ends at 20 + 32 = 52
  // and the options fill bytes 40 to 51.
  const std::size_t end = 20 + (p[32] >> 4) * 4u;
  for (std::size_t i = 40; i < end && p[i] != 0;) {
    // A no-op is one byte with no length field, so it cannot be stepped over like the other
    // options.
    if (p[i] == 1) {
      ++i;
      continue;
    }
    // A length below 2 would not even cover kind and length; with 0 the loop would stay in place
    // forever.
    if (i + 1 >= end || p[i + 1] < 2) break;
    // Kind 8 with length 10 is the timestamp option. After two no-ops it starts at byte 42, and
    // its TSval is in bytes 44 to 47.
    if (p[i] == 8 && p[i + 1] == 10 && i + 10 <= end) return be32_at(p, i + 2);
    i += p[i + 1];
  }
  return std::nullopt;
}

class TunFlow : public Tun {
 protected:
  void SetUp() override {
    Tun::SetUp();
    // A skip or a failed assertion leaves just the base SetUp, not this one. Without the check the
    // code below would use a device that was not opened.
    if (IsSkipped() || HasFatalFailure()) return;
    conf = std::make_unique<TunnelNetworkConfigurator>(device->name(), dns);
    ASSERT_FALSE(conf->apply(settings()));
    // IPv6 back on, only to see the flow name its family.
    ASSERT_EQ(sh("echo 0 > /proc/sys/net/ipv6/conf/" + device->name() + "/disable_ipv6 && "
                 "ip -6 addr add fd00:7::2/64 dev " + device->name() + " nodad"),
              0);
    flow = std::make_unique<TunPacketFlow>(device);
  }

  // One read of the flow, with the protocols when asked for; nullopt when
  // none completed in time.
  std::optional<std::vector<Bytes>> read_batch(std::vector<int>* protocols = nullptr) {
    Waiter w;
    std::vector<Bytes> packets;
    bool done = false;
    flow->read_packets([&](std::vector<Bytes> p, std::vector<int> pr) {
      // The packets and the flag are set in one update, so a wait that sees the flag also sees the
      // complete batch.
      w.update([&] {
        packets = std::move(p);
        if (protocols) *protocols = std::move(pr);
        done = true;
      });
    });
    // A timeout gives nullopt, which callers can tell apart from a batch that arrived empty.
    if (!w.wait([&] { return done; })) return std::nullopt;
    return packets;
  }

  // Reads batches until a packet holding `payload` shows up; its protocol.
  std::optional<int> read_until(const std::string& payload) {
    // Batches without the payload are skipped, since the link carries packets of its own, but the
    // number of rounds is bounded so that such traffic cannot keep the test going forever.
    for (int round = 0; round < 50; ++round) {
      std::vector<int> protocols;
      const auto read = read_batch(&protocols);
      if (!read) return std::nullopt;
      const std::vector<Bytes>& packets = *read;
      EXPECT_FALSE(packets.empty());
      EXPECT_EQ(packets.size(), protocols.size());
      for (size_t i = 0; i < packets.size(); ++i) {
        const std::string body(packets[i].begin(), packets[i].end());
        // Returning here drops the rest of the batch. A test that also needs the packets behind
        // the match has to read batches itself.
        if (body.find(payload) != std::string::npos) return protocols[i];
      }
    }
    return std::nullopt;
  }

  // Packets the device gave its reader so far. Through ip(8): this network
  // namespace's /sys is not mounted here.
  long read_by_reader() {
    const auto links = ip_json("-s link show dev " + device->name());
    if (links.empty()) return -1L;
    return links[0]["stats64"]["tx"].value("packets", -1L);
  }

  // A datagram from socket `s` routed into the tunnel.
  static void send_into_tunnel(int s, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6001);
    ::inet_pton(AF_INET, "10.8.3.5", &to.sin_addr);
    ASSERT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
  }


  // The next segment the kernel's socket on `port` sends the peer (port
  // 40000) that `want` accepts.
  std::optional<Bytes> next_from_socket(std::uint16_t port, const std::function<bool(const Bytes&)>& want) {
    for (int round = 0; round < 50; ++round) {
      const auto packets = read_batch();
      if (!packets) return std::nullopt;
      for (const Bytes& p : *packets) {
        if (p.size() < 40 || p[0] != 0x45 || p[9] != IPPROTO_TCP) continue;
        if ((p[20] << 8 | p[21]) != port || (p[22] << 8 | p[23]) != 40000) continue;
        if (want(p)) return p;
      }
    }
    return std::nullopt;
  }

  // A kernel TCP socket on the tunnel address with the test as its remote
  // peer in user space: the handshake made through the flow (MSS `mss`,
  // timestamps), the connection accepted; `seg` is the peer's next segment
  // to fill in.
  struct Peer {
    int listener = -1;
    int conn = -1;
    testing::TcpSegment seg;
    int window = 0;  // the socket's window in its SYN-ACK
  };
  std::optional<Peer> handshake(std::uint16_t port, std::uint32_t isn, std::size_t mss) {
    Peer peer;
    peer.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.7.0.2", &a.sin_addr);
    if (::bind(peer.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(peer.listener, 1) != 0) {
      ADD_FAILURE() << std::strerror(errno);
      return std::nullopt;
    }
    testing::TcpSegment syn;
    syn.dport = port;
    syn.seq = isn;
    syn.ack = 0;
    syn.flags = testing::kSyn;
    syn.window = 65535;
    const auto m = static_cast<std::uint8_t>(mss >> 8), l = static_cast<std::uint8_t>(mss & 0xff);
    syn.options = {2, 4, m, l, 1, 1, 8, 10, 0, 0, 0, 50, 0, 0, 0, 0};  // MSS, timestamps
    if (!flow->write_packets({syn.build()}, {2})) return std::nullopt;
    const auto syn_ack = next_from_socket(port, [](const Bytes& p) { return p[33] == (testing::kSyn | testing::kAck); });
    if (!syn_ack || be32_at(*syn_ack, 28) != isn + 1) return std::nullopt;
    const auto server_ts = timestamp(*syn_ack);
    if (!server_ts) return std::nullopt;
    peer.window = (*syn_ack)[34] << 8 | (*syn_ack)[35];
    peer.seg = syn;
    peer.seg.seq = isn + 1;
    peer.seg.ack = be32_at(*syn_ack, 24) + 1;
    peer.seg.flags = testing::kAck;
    peer.seg.options = {1, 1, 8, 10, 0, 0, 0, 51, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) peer.seg.options[8 + i] = static_cast<std::uint8_t>(*server_ts >> (24 - 8 * i));
    if (!flow->write_packets({peer.seg.build()}, {2})) return std::nullopt;
    pollfd pl{peer.listener, POLLIN, 0};
    if (::poll(&pl, 1, 20000) != 1) return std::nullopt;
    peer.conn = ::accept4(peer.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer.conn < 0) return std::nullopt;
    return peer;
  }

  // Whether the device holds a packet for its reader, within `ms`.
  bool device_has_packet(int ms = 20000) {
    pollfd p{device->fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  std::unique_ptr<TunnelNetworkConfigurator> conf;
  // Declared after the configurator and therefore destroyed before it, so the flow has let go of
  // the device when the settings are taken down.
  std::unique_ptr<TunPacketFlow> flow;
};

TEST_F(TunFlow, PacketsWrittenReachASocketOnTheTunnelAddress) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5555);
  ::inet_pton(AF_INET, "10.7.0.2", &a.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);

  const Bytes good = ipv4_udp("10.7.0.9", "10.7.0.2", 4000, 5555, "from the tunnel");
  // The second argument holds one address family for each packet; 2 is AF_INET on Linux.
  EXPECT_TRUE(flow->write_packets({good, ipv4_udp("10.7.0.9", "10.7.0.2", 4000, 5555, "second")}, {2, 2}));
  // A packet the interface cannot take makes the whole call answer false;
  // the others are still written.
  EXPECT_FALSE(flow->write_packets({Bytes{}, ipv4_udp("10.7.0.9", "10.7.0.2", 4000, 5555, "third")}, {2, 2}));

  for (const char* want : {"from the tunnel", "second", "third"}) {
    pollfd p{s, POLLIN, 0};
    // One ready descriptor makes poll return 1 and a timeout returns 0, so a lost datagram fails
    // here with its name instead of blocking in recvfrom.
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << want;
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), want);
    char src[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    EXPECT_STREQ(src, "10.7.0.9");
    EXPECT_EQ(ntohs(from.sin_port), 4000);
  }
  ::close(s);
}

TEST_F(TunFlow, BatchesOfFewWritesAreWrittenByTheCallerAndEveryBatchInOrder) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5556);
  ::inet_pton(AF_INET, "10.7.0.2", &a.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  const int room = 4 << 20;  // every datagram of the stream waits here at once
  ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0) << std::strerror(errno);

  // Batches back to back, as a receive stream hands them over. TCP segments
  // (each to its own port here, so none merge) with up to two datagrams are
  // in the device once the call returns, with no wake-up of a writer
  // thread; a batch of many datagrams goes to the thread. Either way every
  // datagram arrives, in order.
  struct Case {
    const char* name;
    int tcp, udp;
    bool by_caller;
  };
  const Case cases[] = {
      {"TCP segments", 14, 0, true},
      {"TCP segments and two datagrams", 14, 2, true},
      {"a lone datagram", 0, 1, true},
      {"many datagrams", 0, 16, false},
  };
  constexpr int kBatches = 20;
  int sent = 0, received = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Bytes> batch;
      for (int i = 0; i < c.tcp; ++i) {
        testing::TcpSegment seg;
        seg.dport = static_cast<std::uint16_t>(7100 + i);
        seg.payload = testing::numbered(100, 0);
        batch.push_back(seg.build());
      }
      for (int i = 0; i < c.udp; ++i) {
        batch.push_back(ipv4_udp("10.7.0.9", "10.7.0.2", 4000, 5556, "n" + std::to_string(sent++)));
      }
      const std::size_t count = batch.size();
      const std::uint64_t before = flow->device_writes();
      ASSERT_TRUE(flow->write_packets(std::move(batch), std::vector<int>(count, 2)));
      if (c.by_caller) {
        EXPECT_EQ(flow->device_writes() - before, count) << "batch " << b;
      }
    }
    for (; received < sent; ++received) {
      pollfd p{s, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << received;
      char buf[64];
      const ssize_t got = ::recv(s, buf, sizeof buf, 0);
      ASSERT_GT(got, 0);
      ASSERT_EQ(std::string(buf, got), "n" + std::to_string(received));
    }
  }
  ::close(s);
}

TEST_F(TunFlow, PacketsRoutedIntoTheTunnelAreReadWithTheirFamily) {
  struct Case {
    int family;
    const char* dst;
    int protocol;
  };
  for (const Case& c : {Case{AF_INET, "10.8.3.4", 2}, Case{AF_INET6, "fd00:7::50", 10}}) {
    SCOPED_TRACE(c.dst);
    const int s = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Large enough for either family. The length passed to sendto has to be that of the address
    // actually filled in.
    sockaddr_storage to{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = AF_INET;
      a.sin_port = htons(6000);
      ::inet_pton(AF_INET, c.dst, &a.sin_addr);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(to);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(6000);
      ::inet_pton(AF_INET6, c.dst, &a.sin6_addr);
      len = sizeof a;
    }
    // The destination is part of the text, so a packet left over from the first case cannot pass
    // for the one of the second.
    const std::string payload = std::string("into the tunnel ") + c.dst;
    ASSERT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
    auto protocol = read_until(payload);
    ASSERT_TRUE(protocol);
    EXPECT_EQ(*protocol, c.protocol);
    ::close(s);
  }
}

// The numbered packets ("burst N;") among `packets`, in the order given.
std::vector<int> burst_numbers(const std::vector<Bytes>& packets) {
  std::vector<int> out;
  for (const auto& p : packets) {
    const std::string body(p.begin(), p.end());
    const auto at = body.find("burst ");
    if (at != std::string::npos) out.push_back(std::stoi(body.substr(at + 6)));  // else the link's own traffic
  }
  return out;
}

// A sender thread sends 3000 numbered packets in bursts, each once the
// last was read, while reads alternate between made at once (they find the
// device dry between bursts and leave it to the reader) and made after a
// while (they read what waits on their own thread). Every packet arrives
// once, in order, and both ways were taken.
TEST_F(TunFlow, ReadsKeepTheOrderAcrossTheCallerAndTheReader) {
  struct Case {
    const char* name;
    int burst;
  };
  const auto me = std::this_thread::get_id();
  for (const Case& c : {Case{"lone packets", 1}, Case{"bursts of 25", 25}, Case{"bursts past a batch", 300}}) {
    SCOPED_TRACE(c.name);
    constexpr int kPackets = 3000;
    std::atomic<int> seen_count{0};
    std::atomic<bool> give_up{false};
    std::thread sender([&] {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      for (int i = 0; i < kPackets && !give_up;) {
        const int until = std::min(kPackets, i + c.burst);
        for (; i < until; ++i) send_into_tunnel(s, "burst " + std::to_string(i) + ";");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen_count.load() < i && !give_up && std::chrono::steady_clock::now() < end) ::usleep(100);
      }
      ::close(s);
    });
    // A failed read leaves the loop early; the sender stops too.
    struct Join {
      std::thread& t;
      std::atomic<bool>& stop;
      ~Join() {
        stop = true;
        t.join();
      }
    } join{sender, give_up};
    std::vector<int> seen;
    int inline_batches = 0, reader_batches = 0;
    for (int round = 0; round < 20000 && seen.size() < static_cast<std::size_t>(kPackets); ++round) {
      if (round % 2 == 1) ::usleep(1000);
      Waiter w;
      std::vector<Bytes> packets;
      std::thread::id ran_on;
      bool done = false;
      flow->read_packets([&](std::vector<Bytes> p, std::vector<int>) {
        w.update([&] {
          packets = std::move(p);
          ran_on = std::this_thread::get_id();
          done = true;
        });
      });
      ASSERT_TRUE(w.wait([&] { return done; })) << "read " << round << " after " << seen.size() << " packets";
      ASSERT_LE(packets.size(), 256u);
      ++(ran_on == me ? inline_batches : reader_batches);
      for (int n : burst_numbers(packets)) seen.push_back(n);
      seen_count = static_cast<int>(seen.size());
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPackets));
    for (int i = 0; i < kPackets; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_GT(inline_batches, 0) << "no read took what waited on its own thread";
    EXPECT_GT(reader_batches, 0) << "no read was left to the reader";
  }
}

// With no read outstanding the device is not read: what arrives waits in
// its queue, and the next read takes it right there, on the caller's
// thread, before it returns. A read that finds the device dry leaves it to
// the reader, which hands over a lone packet that comes later.
TEST_F(TunFlow, ReadsTakeWhatWaitsThemselvesAndLeaveADryDeviceToTheReader) {
  struct Case {
    const char* name;
    bool packets_wait;
  };
  const auto me = std::this_thread::get_id();
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int next = 0;
  for (const Case& c : {Case{"packets wait", true}, Case{"device dry", false}}) {
    SCOPED_TRACE(c.name);
    // Until a read finds the device dry: the link's own traffic is read.
    Waiter w;
    std::vector<std::pair<std::thread::id, std::vector<Bytes>>> batches;
    auto read = [&] {
      flow->read_packets([&](std::vector<Bytes> p, std::vector<int>) {
        w.update([&] { batches.emplace_back(std::this_thread::get_id(), std::move(p)); });
      });
      std::lock_guard lock(w.mutex());
      return !batches.empty();
    };
    for (int round = 0; read(); ++round) {
      ASSERT_LT(round, 100) << "the device never ran dry";
      batches.clear();
    }
    if (c.packets_wait) {
      // The outstanding read takes the first; then none is outstanding.
      send_into_tunnel(s, "burst " + std::to_string(next++) + ";");
      ASSERT_TRUE(w.wait([&] { return !batches.empty(); }));
      batches.clear();
      const long before = read_by_reader();
      const int first = next;
      for (int i = 0; i < 5; ++i) send_into_tunnel(s, "burst " + std::to_string(next++) + ";");
      ASSERT_TRUE(device_has_packet());
      // Nothing to poll for: the reader must stay away from the device.
      ::usleep(50'000);
      EXPECT_EQ(read_by_reader(), before) << "the device was read with no read outstanding";
      ASSERT_TRUE(read()) << "the read did not take what waited before it returned";
      std::lock_guard lock(w.mutex());
      EXPECT_EQ(batches[0].first, me);
      EXPECT_EQ(burst_numbers(batches[0].second), (std::vector<int>{first, first + 1, first + 2, first + 3, first + 4}));
    } else {
      const int lone = next++;
      send_into_tunnel(s, "burst " + std::to_string(lone) + ";");
      // The reader hands it over (or the link's own packet first; then the
      // next reads find it).
      for (int round = 0;; ++round) {
        ASSERT_LT(round, 50);
        ASSERT_TRUE(w.wait([&] { return !batches.empty(); })) << "the lone packet never came";
        std::unique_lock lock(w.mutex());
        const auto [thread, packets] = std::move(batches.front());
        batches.clear();
        lock.unlock();
        if (burst_numbers(packets) == std::vector<int>{lone}) {
          EXPECT_NE(thread, me) << "a dry device's packet came with no reader";
          break;
        }
        read();
      }
    }
  }
  ::close(s);
}

// What arrives with no read outstanding waits in the device's own queue:
// the flow raises the kernel's 500 packets to 2048, and lowers none.
TEST_F(TunFlow, TheDevicesQueueIsRaisedAndNeverLowered) {
  auto queue_length = [&] {
    const auto links = ip_json("link show dev " + device->name());
    return links.empty() ? -1L : links[0].value("txqlen", -1L);
  };
  struct Case {
    long before, after;
  };
  for (const Case& c : {Case{500, 2048}, Case{3000, 3000}}) {
    SCOPED_TRACE(c.before);
    ASSERT_EQ(sh("ip link set dev " + device->name() + " txqueuelen " + std::to_string(c.before)), 0);
    flow = std::make_unique<TunPacketFlow>(device);
    EXPECT_EQ(queue_length(), c.after);
  }
}

// A TCP run the kernel hands the device whole, read on the caller's
// thread, comes out as the segments it stands for: fewer reads of the
// device than segments, each at most the MSS, in sequence, every byte.
TEST_F(TunFlow, ARunReadOnTheCallersThreadIsCutIntoSegments) {
  constexpr std::size_t kMss = 1000, kBytes = 8000;
  constexpr std::uint16_t kPort = 7002;
  const auto peer = handshake(kPort, 1000, kMss);
  ASSERT_TRUE(peer);
  const std::uint32_t server_seq = peer->seg.ack;
  const long before = read_by_reader();
  const Bytes data = testing::numbered(kBytes);
  ASSERT_EQ(::send(peer->conn, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(device_has_packet());

  const auto me = std::this_thread::get_id();
  Bytes got;
  std::size_t segments = 0;
  std::thread::id ran_on;
  bool done = false;
  flow->read_packets([&](std::vector<Bytes> packets, std::vector<int>) {
    ran_on = std::this_thread::get_id();
    done = true;
    for (const Bytes& p : packets) {
      if (p.size() < 40 || p[0] != 0x45 || p[9] != IPPROTO_TCP || (p[20] << 8 | p[21]) != kPort) continue;
      const std::size_t headers = 20 + (p[32] >> 4) * 4u;
      const std::size_t payload = (p[2] << 8 | p[3]) - headers;
      if (payload == 0) continue;
      EXPECT_LE(payload, kMss);
      EXPECT_EQ(be32_at(p, 24), server_seq + got.size()) << "segment " << segments;
      got.insert(got.end(), p.begin() + static_cast<std::ptrdiff_t>(headers), p.end());
      ++segments;
    }
  });
  ASSERT_TRUE(done) << "the read did not take the waiting run before it returned";
  EXPECT_EQ(ran_on, me);
  ASSERT_GT(segments, 1u);
  EXPECT_LT(read_by_reader() - before, static_cast<long>(segments)) << "the device gave no merged run";
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got.size())));
  ::close(peer->conn);
  ::close(peer->listener);
}

// The kernel's TCP socket on the tunnel address, and the test as the remote
// peer in user space: the handshake through the flow, then a burst of data
// segments in one call, as the tunnel delivers what it decrypted. The
// socket reads every byte in order, the ACKs cover them all, and merged the
// burst took one write.
TEST_F(TunFlow, ABurstOfSegmentsReachesAKernelSocketWhole) {
  constexpr std::size_t kSegments = 40, kSize = 1000;
  for (const bool coalesce : {true, false}) {
    SCOPED_TRACE(coalesce ? "merged" : "one by one");
    flow = std::make_unique<TunPacketFlow>(device, coalesce);
    const std::uint16_t port = coalesce ? 7000 : 7001;
    const std::uint32_t isn = 0xfffff000;  // the sequence numbers wrap inside the burst
    const auto peer = handshake(port, isn, kSize);
    ASSERT_TRUE(peer);
    ASSERT_GE(peer->window, static_cast<int>(kSegments * kSize)) << "window";
    const int conn = peer->conn;
    testing::TcpSegment seg = peer->seg;
    const std::uint64_t writes_before = flow->device_writes();

    std::vector<Bytes> burst;
    for (std::size_t i = 0; i < kSegments; ++i) {
      seg.seq = static_cast<std::uint32_t>(isn + 1 + i * kSize);
      seg.id = static_cast<std::uint16_t>(300 + i);
      seg.flags = i + 1 == kSegments ? testing::kAck | testing::kPsh : testing::kAck;
      seg.payload = testing::numbered(kSize, i * kSize);
      burst.push_back(seg.build());
    }
    ASSERT_TRUE(flow->write_packets(std::move(burst), std::vector<int>(kSegments, 2)));

    Bytes got;
    while (got.size() < kSegments * kSize) {
      pollfd pc{conn, POLLIN, 0};
      ASSERT_EQ(::poll(&pc, 1, 20000), 1) << "stopped after " << got.size() << " bytes";
      std::uint8_t buf[65536];
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, testing::numbered(kSegments * kSize));
    EXPECT_EQ(flow->device_writes() - writes_before, coalesce ? 1u : kSegments);
    const std::uint32_t end = static_cast<std::uint32_t>(isn + 1 + kSegments * kSize);
    EXPECT_TRUE(next_from_socket(port, [&](const Bytes& p) { return (p[33] & testing::kAck) && be32_at(p, 28) == end; }))
        << "no ACK of the whole burst";
    ::close(conn);
    ::close(peer->listener);
  }
}

// Destroying the flow returns whatever the reader is doing, and no read
// completes after: the first read (made as the reader starts), a read the
// reader is armed for after a dry one, packets waiting with no read.
TEST_F(TunFlow, DestroyingTheFlowAbandonsAnOutstandingRead) {
  enum class Before { first_read, armed, packets_wait };
  for (const Before before : {Before::first_read, Before::armed, Before::packets_wait}) {
    SCOPED_TRACE(static_cast<int>(before));
    flow = std::make_unique<TunPacketFlow>(device);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<bool>>(false);
    auto completed = std::make_shared<std::atomic<int>>(0);
    auto read = [&] {
      flow->read_packets([done, late, completed](std::vector<Bytes>, std::vector<int>) {
        if (done->load()) late->store(true);
        ++*completed;
      });
    };
    if (before == Before::armed) {
      // Until a read is left outstanding (the link's own packets are read).
      for (int round = 0; round < 100 && completed->load() == round; ++round) read();
      ASSERT_LT(completed->load(), 100);
    } else if (before == Before::packets_wait) {
      read();
      send_into_tunnel(s, "burst 0;");
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (completed->load() == 0 && std::chrono::steady_clock::now() < end) ::usleep(1000);
      ASSERT_EQ(completed->load(), 1);
      send_into_tunnel(s, "burst 1;");
      ASSERT_TRUE(device_has_packet());
    } else {
      // The link may carry a packet of its own first (the read then
      // completes, which is fine).
      read();
    }
    flow.reset();  // must not hang on the blocked reader
    done->store(true);
    send_into_tunnel(s, "burst 2;");
    EXPECT_FALSE(late->load());
    ::close(s);
  }
}

// A device whose reads fail (its link deleted under the open descriptor)
// answers no read, neither the one the reader was armed for nor one made
// after, and the flow still goes away.
TEST_F(TunFlow, ADeviceWhoseReadsFailAnswersNoRead) {
  enum class When { while_armed, before_the_read };
  for (const When when : {When::while_armed, When::before_the_read}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto dev = TunDevice::open("tvxf%d");
    ASSERT_TRUE(dev) << dev.error().description;
    const std::string name = (*dev)->name();
    auto broken = std::make_unique<TunPacketFlow>(*dev);
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto read = [&] { broken->read_packets([answered](std::vector<Bytes>, std::vector<int>) { ++*answered; }); };
    if (when == When::while_armed) read();  // the link is down: nothing to read, the reader is armed
    ASSERT_EQ(sh("ip link del " + name), 0);
    if (when == When::before_the_read) read();
    // No condition to wait for: a read that must not complete.
    ::usleep(100'000);
    read();
    ::usleep(100'000);
    EXPECT_EQ(answered->load(), 0);
    broken.reset();
  }
}

TEST_F(TunFlow, TheTunnelsOwnFlowStaysOutsideWhenEverythingElseGoesIn) {
  // The uplink's gateway answers no ARP here; a fixed neighbour lets frames leave.
  ASSERT_EQ(sh("ip neigh add 192.0.2.254 lladdr 02:00:00:00:00:fe dev tvxup0 nud permanent"), 0);
  // A packet socket of type SOCK_DGRAM delivers frames without their link-layer header, so the
  // buffer below starts with the IP header.
  const int tap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  ASSERT_GE(tap, 0);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  // Bound to the far end of the veth pair, where everything that leaves through tvxup0 arrives.
  ll.sll_ifindex = static_cast<int>(::if_nametoindex("tvxup1"));
  ASSERT_EQ(::bind(tap, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);

  // Declared first so they outlive the queue that calls into them.
  Waiter w;
  std::vector<ConnectionState> states;
  auto queue = testing::make_thread_queue();
  auto conn = system_udp_connector()("198.51.100.7", 4500);
  conn->set_state_handler([&](ConnectionState st) { w.update([&] { states.push_back(st); }); });
  conn->start(queue);
  // The connection has to be ready before the routes change, because the point is that an existing
  // flow survives the change.
  ASSERT_TRUE(w.wait([&] { return !states.empty() && states.back() == ConnectionState::ready; }));

  // Now the tunnel takes every IPv4 destination.
  auto s = settings();
  s.ipv4_included_routes.push_back({"0.0.0.0", "0.0.0.0"});
  // Replaces the settings applied by the fixture. From now on the two halves of the address space
  // point into the tunnel and the server's host route is what keeps this flow outside.
  ASSERT_FALSE(conf->apply(s));
  bool sent = false;
  conn->send(Bytes{'o', 'w', 'n'}, [&](std::optional<Error> e) {
    EXPECT_FALSE(e);
    w.update([&] { sent = true; });
  });
  ASSERT_TRUE(w.wait([&] { return sent; }));

  // The datagram leaves by the uplink, from the uplink's address.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    pollfd p{tap, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    std::uint8_t buf[2048];
    const ssize_t n = ::recv(tap, buf, sizeof buf, 0);
    // The smallest packet of interest has 20 bytes of IP header, 8 of UDP and 3 of payload.
    // Anything else on the uplink is skipped.
    if (n < 31 || buf[9] != IPPROTO_UDP) continue;
    char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, buf + 12, src, sizeof src);
    ::inet_ntop(AF_INET, buf + 16, dst, sizeof dst);
    if (std::string(dst) != "198.51.100.7") continue;
    EXPECT_STREQ(src, "192.0.2.1");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 28), 3), "own");
    seen = true;
  }
  EXPECT_TRUE(seen);
  // Removed before the cancel, so that a state change caused by cancelling is not added to the
  // list checked below.
  conn->set_state_handler({});
  conn->cancel();
  {
    // The handler changed the list under this mutex, so it is read under it too.
    std::lock_guard lock(w.mutex());
    // The new routes did not take the path away.
    EXPECT_EQ(states, (std::vector{ConnectionState::preparing, ConnectionState::ready}));
  }
  ::close(tap);
}

// The real DNS step against a resolve1 stand-in on a private system bus.
class ResolvedDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = enter_private_network()) GTEST_SKIP() << *why;
    // The process id keeps test processes that run at the same time apart; the directory is
    // emptied first in case an earlier process had the same id.
    dir = std::filesystem::temp_directory_path() / ("tvx-dns-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    socket = (dir / "bus").string();
    // The sink refers to this fixture, so the previous one has to be put back before the object is
    // destroyed. The mutex covers log calls from other threads.
    previous = set_log_sink([this](const LogEntry& e) {
      std::lock_guard lock(log_mu);
      logged.push_back(e.message);
    });
  }
  void TearDown() override {
    stop_stand_in();
    if (!daemon_pid.empty()) sh("kill " + daemon_pid);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (previous) set_log_sink(previous);
    std::filesystem::remove_all(dir);
  }

  // Waits (bounded) until `file` holds `text`.
  bool wait_for(const std::filesystem::path& file, const std::string& text) {
    // Up to 400 tries of 25 ms, about ten seconds. A file that does not exist yet reads as empty,
    // so waiting may start before the process has created it.
    for (int i = 0; i < 400; ++i) {
      if (read(file).find(text) != std::string::npos) return true;
      ::usleep(25000);
    }
    return false;
  }
  void start_bus() {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    // The pattern uses | as its delimiter because the socket path contains slashes.
    ASSERT_EQ(sh("sed 's|@SOCKET@|" + socket + "|' " TVX_SOURCE_DIR "/testing/resolved/bus.conf.in > " +
                 (dir / "bus.conf").string()),
              0);
    // The shell puts the daemon in the background and prints its process id, which is what the
    // call returns. The daemon's own output goes to files; left on the pipe, it would hold the
    // pipe open and mix with the id.
    daemon_pid = sh_output("dbus-daemon --config-file=" + (dir / "bus.conf").string() + " --nofork --print-address > " +
                           (dir / "address").string() + " 2>/dev/null & echo -n $!");
    ASSERT_TRUE(wait_for(dir / "address", "unix:path=")) << "the private bus did not come up";
  }
  // `elsewhere`: in a network namespace of its own, not the test's.
  void start_stand_in(const std::vector<std::string>& refuse, bool elsewhere = false) {
    // unshare replaces itself with the program it starts, so the process id recorded below is
    // right with and without this prefix.
    std::string cmd = std::string(elsewhere ? "unshare --net " : "") +
                      TVX_SOURCE_DIR "/testing/resolved/resolve1_stand_in.py --address unix:path=" + socket +
                      " --record " + (dir / "record").string() + " --lifetime 60";
    for (const auto& m : refuse) cmd += " --refuse " + m;
    stand_in_pid = sh_output(cmd + " > " + (dir / "stand-in").string() + " 2>&1 & echo -n $!");
    ASSERT_TRUE(wait_for(dir / "stand-in", "ready")) << read("stand-in");
  }
  void stop_stand_in() {
    // Makes a second call harmless: both the test loop and TearDown call this.
    if (stand_in_pid.empty()) return;
    sh("kill " + stand_in_pid);
    // Gone before the next one asks for the name.
    for (int i = 0; i < 400 && sh("kill -0 " + stand_in_pid + " 2>/dev/null") == 0; ++i) ::usleep(25000);
    stand_in_pid.clear();
  }
  std::string read(const std::filesystem::path& name) {
    // Joining with an absolute path yields that path, so both "record" and the full path passed by
    // wait_for find the right file.
    std::ifstream f(dir / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The recorded calls as "method ifindex args" lines.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read("record"));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Value::parse(line);
      std::string c = v.value("method", "") + " " + std::to_string(v.value("ifindex", 0));
      // dump() writes compact JSON without spaces, so the expected strings in the test have to be
      // written the same way.
      if (v.contains("servers")) c += " " + v["servers"].dump() + " " + v["families"].dump();
      if (v.contains("domains")) c += " " + v["domains"].dump();
      if (v.value("refused", false)) c += " refused";
      out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mu);
    return logged;
  }

  std::filesystem::path dir;
  std::string socket, daemon_pid, stand_in_pid;
  std::mutex log_mu;
  std::vector<std::string> logged;
  LogSink previous;
};

TEST_F(ResolvedDnsTest, LinkSettingsByWhatResolvedAnswers) {
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  // The second list gives the address family of each server, 2 for AF_INET.
  const std::string set_dns = "SetLinkDNS " + lo + " [\"10.7.0.1\",\"9.9.9.9\"] [2,2]";
  // The root domain marked as routing-only sends lookups for all names to this link's servers
  // without adding a search suffix.
  const std::string set_domains = "SetLinkDomains " + lo + " [[\".\",true]]";
  struct Case {
    const char* name;
    bool bus;
    bool stand_in;
    std::vector<std::string> refuse;
    // Tells a refusal from a missing service: a refusal makes apply fail, while an unavailable
    // resolved counts as success with a log line.
    bool refused;
    std::vector<std::string> calls;  // after apply and revert
    bool elsewhere = false;
  };
  const Case cases[] = {
      {"no system bus", false, false, {}, false, {}},
      {"resolved not on the bus", true, false, {}, false, {}},
      {"accepted", true, true, {}, false, {set_dns, set_domains, "RevertLink " + lo}},
      {"servers refused", true, true, {"SetLinkDNS"}, true, {set_dns + " refused"}},
      // The servers already set are taken back.
      {"domain refused", true, true, {"SetLinkDomains"}, true, {set_dns, set_domains + " refused", "RevertLink " + lo}},
      // Our link index would name one of its links: never asked.
      {"resolved in another network namespace", true, true, {}, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // calls() reads the whole file, so a record kept from the previous case would be counted
    // again.
    std::filesystem::remove(dir / "record");
    {
      std::lock_guard lock(log_mu);
      logged.clear();
    }
    // The bus is started once and kept for the later cases, and starting it is what points the
    // environment at its socket. A case without a bus therefore has to come before the first one
    // with it, because afterwards the address would stay on the absent path.
    if (c.bus && daemon_pid.empty()) start_bus();
    if (!c.bus) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "absent").string()).c_str(), 1);
    if (c.stand_in) start_stand_in(c.refuse, c.elsewhere);
    auto dns = resolved_dns();
    auto err = dns->apply("lo", {"10.7.0.1", "9.9.9.9"});
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, dns_refused_error());
      EXPECT_EQ(err->domain, "TolvexMacKelm.Tunnel");
    } else {
      // The revert follows here for every success, also where nothing was set, and must then send
      // nothing. After a refusal the test does not call it, so the RevertLink expected for "domain
      // refused" has to come from apply itself.
      EXPECT_EQ(err, std::nullopt) << err->description;
      dns->revert("lo");
    }
    EXPECT_EQ(calls(), c.calls);
    const auto lines = log_lines();
    const bool skipped = std::find(lines.begin(), lines.end(), "dns_settings_skipped") != lines.end();
    // The skip is logged exactly when there was no resolved to ask or it ran in another namespace;
    // a refusal must not be logged as a skip.
    EXPECT_EQ(skipped, !c.stand_in || c.elsewhere);
    stop_stand_in();
  }
}

}  // namespace
}  // namespace tvx::platform
