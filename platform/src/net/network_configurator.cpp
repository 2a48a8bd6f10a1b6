#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "net/address_check.h"
#include "net/route_ledger.h"
#include "net/rtnetlink.h"
#include "net/unique_fd.h"
#include "platform/log.h"
#include "platform/tun.h"

namespace tvx::platform {
namespace {

using net::Ipv4Prefix;
using net::RouteEntry;
using net::RtNetlink;

Error invalid(const std::string& what) { return Error{kPlatformErrorDomain, EINVAL, what}; }

std::optional<in_addr> parse_ipv4(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return a;
}

// A subnet mask's prefix length; nullopt unless its ones are contiguous.
std::optional<int> prefix_length(const std::string& mask) {
  auto m = parse_ipv4(mask);
  if (!m) return std::nullopt;
  const std::uint32_t v = ntohl(m->s_addr);
  const std::uint32_t inverted = ~v;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  return __builtin_popcount(v);
}

in_addr network_of(in_addr a, int length) {
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return in_addr{htonl(ntohl(a.s_addr) & mask)};
}

std::string text_of(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

Error netlink_error(const std::string& step, int err) {
  Error e = posix_error(err);
  e.description = step + ": " + e.description;
  return e;
}

// The IPv4 addresses of the tunnel's server: the literal itself, or what the
// resolver answers for a name (none when it only has IPv6 addresses).
Result<std::vector<in_addr>, Error> server_addresses(const std::string& host) {
  if (host.empty()) return std::vector<in_addr>{};
  if (auto a = parse_ipv4(host)) return std::vector<in_addr>{*a};
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::vector<in_addr>{};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return std::vector<in_addr>{};
  if (rc != 0) return fail(Error{kResolverErrorDomain, rc, ::gai_strerror(rc)});
  std::vector<in_addr> out;
  for (auto* p = res; p; p = p->ai_next) {
    const in_addr a = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
    bool seen = false;
    for (auto& o : out) seen = seen || o.s_addr == a.s_addr;
    if (!seen) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

struct Checked {
  std::vector<Ipv4Prefix> addresses;
  std::vector<Ipv4Prefix> routes;
  std::vector<std::string> dns;
  std::optional<std::uint32_t> mtu;
};

Result<Checked, Error> check(const TunnelNetworkSettings& s) {
  Checked c;
  if (s.ipv4_addresses.size() != s.ipv4_subnet_masks.size()) {
    return fail(invalid("every IPv4 address needs one subnet mask"));
  }
  for (size_t i = 0; i < s.ipv4_addresses.size(); ++i) {
    auto a = parse_ipv4(s.ipv4_addresses[i]);
    if (!a) return fail(invalid("invalid IPv4 address: " + s.ipv4_addresses[i]));
    auto len = prefix_length(s.ipv4_subnet_masks[i]);
    if (!len) return fail(invalid("invalid subnet mask: " + s.ipv4_subnet_masks[i]));
    c.addresses.push_back({*a, *len});
  }
  for (const Ipv4Route& r : s.ipv4_included_routes) {
    auto a = parse_ipv4(r.destination);
    if (!a) return fail(invalid("invalid route destination: " + r.destination));
    auto len = prefix_length(r.mask);
    if (!len) return fail(invalid("invalid route mask: " + r.mask));
    if (*len == 0) {
      // Two halves: more specific than any default route, which stays.
      c.routes.push_back({in_addr{htonl(0x00000000)}, 1});
      c.routes.push_back({in_addr{htonl(0x80000000)}, 1});
    } else {
      c.routes.push_back({network_of(*a, *len), *len});
    }
  }
  for (const std::string& d : s.dns_servers) {
    if (!parse_ipv4(d)) return fail(invalid("invalid DNS server: " + d));
    c.dns.push_back(d);
  }
  if (s.mtu) {
    if (*s.mtu < 68 || *s.mtu > 65535) return fail(invalid("MTU out of range: " + std::to_string(*s.mtu)));
    c.mtu = static_cast<std::uint32_t>(*s.mtu);
  }
  return c;
}

struct LinkState {
  int mtu = 0;
  bool up = false;
};

std::optional<LinkState> read_link(const std::string& name) {
  net::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFMTU, &ifr) != 0) return std::nullopt;
  LinkState st;
  st.mtu = ifr.ifr_mtu;
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return std::nullopt;
  st.up = (ifr.ifr_flags & IFF_UP) != 0;
  return st;
}

// The interface's IPv6 switch; nullopt when the system has no IPv6.
std::string ipv6_switch(const std::string& name) { return "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"; }

std::optional<char> read_switch(const std::string& path) {
  net::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char c;
  if (::read(fd.get(), &c, 1) != 1) return std::nullopt;
  return c;
}

int write_switch(const std::string& path, char c) {
  net::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  if (::write(fd.get(), &c, 1) != 1) return errno;
  return 0;
}

const Logger& log() {
  static const Logger logger(kLogSubsystem, kLogTunnelAcceptance);
  return logger;
}

std::string text_of(const Ipv4Prefix& p) { return text_of(p.address) + "/" + std::to_string(p.length); }

// An interface address the kernel would take and then treat as local for
// every user: one of this machine's own, a neighbour's on another link, or
// no host address at all.
std::optional<Error> refuse_taken_addresses(RtNetlink& nl, int ifindex, const std::vector<Ipv4Prefix>& addresses) {
  if (addresses.empty()) return std::nullopt;
  std::vector<net::AddressRecord> on_links;
  std::vector<net::RouteRecord> routes;
  if (int rc = nl.dump_addresses(&on_links)) return netlink_error("address list", rc);
  if (int rc = nl.dump_routes(&routes)) return netlink_error("route list", rc);
  for (const Ipv4Prefix& p : addresses) {
    const net::AddressProblem problem = net::address_problem(p, ifindex, on_links, routes);
    if (problem == net::AddressProblem::none) continue;
    log().error("address_conflict address=" + text_of(p) + " reason=" + net::problem_name(problem));
    return route_conflict_error();
  }
  return std::nullopt;
}

void forget(std::vector<RouteEntry>& routes, const RouteEntry& r) {
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    if (net::same_route(*it, r)) {
      routes.erase(it);
      return;
    }
  }
}

bool same_routes(const std::vector<RouteEntry>& a, const std::vector<RouteEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!net::same_route(a[i], b[i])) return false;
  }
  return true;
}

// An address the route covers, for asking the kernel where it goes: inside
// the range, neither its network nor its broadcast address, not our own.
in_addr probe_address(const Ipv4Prefix& p, const std::vector<Ipv4Prefix>& own) {
  std::uint32_t v = ntohl(network_of(p.address, p.length).s_addr);
  if (p.length <= 29) {
    v |= (std::uint32_t{1} << (31 - p.length)) | 1;
  } else if (p.length <= 31) {
    v |= 1;
  }
  for (const Ipv4Prefix& a : own) {
    if (ntohl(a.address.s_addr) == v && p.length <= 30) ++v;
  }
  return in_addr{htonl(v)};
}

}  // namespace

// What apply() changed, undone in reverse order; `routes` are the routes it
// added that are still there, `kept` those an earlier clear could not remove.
struct TunnelNetworkConfigurator::State {
  std::vector<std::function<void(RtNetlink&)>> undo;
  std::vector<RouteEntry> routes;
  std::vector<RouteEntry> kept;
  bool dns_applied = false;
  std::vector<RouteEntry> on_file() const {
    std::vector<RouteEntry> all = kept;
    all.insert(all.end(), routes.begin(), routes.end());
    return all;
  }
};

TunnelNetworkConfigurator::TunnelNetworkConfigurator(std::string interface_name,
                                                     std::shared_ptr<DnsConfigurator> dns,
                                                     std::string route_ledger_dir)
    : interface_name_(std::move(interface_name)), dns_(std::move(dns)), ledger_dir_(std::move(route_ledger_dir)) {}

TunnelNetworkConfigurator::~TunnelNetworkConfigurator() { clear(); }

bool TunnelNetworkConfigurator::applied() const { return state_ != nullptr; }

std::optional<Error> TunnelNetworkConfigurator::apply(const TunnelNetworkSettings& settings) {
  auto checked = check(settings);
  if (!checked) return checked.error();
  const Checked& c = *checked;
  auto servers = server_addresses(settings.tunnel_remote_address);
  if (!servers) return servers.error();

  clear();
  const int ifindex = static_cast<int>(::if_nametoindex(interface_name_.c_str()));
  if (ifindex == 0) return posix_error(errno);
  const auto link = read_link(interface_name_);
  if (!link) return posix_error(errno);
  Error open_error;
  auto nl = RtNetlink::open(&open_error);
  if (!nl) return open_error;

  if (auto refused = refuse_taken_addresses(*nl, ifindex, c.addresses)) return refused;

  // Before anything else, so a dead tunnel's host route neither answers the
  // lookup below nor stays behind.
  if (!ledger_dir_.empty()) {
    net::sweep_dead_tunnels(ledger_dir_, *nl, ledger_ ? ledger_->id() : std::string());
    if (!ledger_) {
      auto made = net::RouteLedger::create(ledger_dir_);
      if (!made) return made.error();
      ledger_ = std::move(*made);
    }
  }

  // Where the server's datagrams go now, asked before anything of ours is
  // there to answer instead.
  std::vector<RouteEntry> exceptions;
  for (const in_addr& a : *servers) {
    net::RouteLookup r;
    const int rc = nl->lookup_route(a, &r);
    if (rc == ENETUNREACH || rc == EHOSTUNREACH) continue;  // no path: nothing to keep out
    if (rc != 0) return netlink_error("route lookup for " + text_of(a), rc);
    // Local addresses are answered before the main table is consulted.
    if (r.type != RTN_UNICAST || r.oif == ifindex || r.oif == 0) continue;
    // Someone's own host route for the server already keeps it outside.
    net::RouteLookup entry;
    if (nl->lookup_route(a, &entry, true) == 0 && entry.prefix_length == 32 &&
        entry.protocol != net::kTunnelRouteProtocol) {
      continue;
    }
    exceptions.push_back({{a, 32}, r.oif, r.gateway, static_cast<std::uint32_t>(ifindex)});
  }

  auto st = std::make_unique<State>();
  if (ledger_) st->kept = ledger_->routes();
  auto fail_with = [&](Error e) -> std::optional<Error> {
    for (auto it = st->undo.rbegin(); it != st->undo.rend(); ++it) (*it)(*nl);
    sync_ledger(st->on_file());
    return e;
  };
  // A route of ours leaves the ledger once it is gone.
  auto undo_route = [s = st.get()](const RouteEntry& e) {
    return [s, e](RtNetlink& n) {
      const int rc = n.delete_route(e);
      if (rc == 0 || rc == ESRCH || rc == ENODEV) forget(s->routes, e);
    };
  };

  // The settings carry no IPv6, so none may enter the tunnel: without this
  // the kernel's own link-local traffic would be read from the device.
  const std::string v6 = ipv6_switch(interface_name_);
  if (read_switch(v6) == '0') {
    if (int rc = write_switch(v6, '1')) return fail_with(netlink_error("IPv6 off", rc));
    // By name, so only while the name still belongs to this device.
    st->undo.push_back([v6, name = interface_name_, ifindex](RtNetlink&) {
      if (static_cast<int>(::if_nametoindex(name.c_str())) == ifindex) write_switch(v6, '0');
    });
  }
  if (c.mtu && static_cast<int>(*c.mtu) != link->mtu) {
    if (int rc = nl->set_link(ifindex, c.mtu, std::nullopt)) return fail_with(netlink_error("MTU", rc));
    const auto old = static_cast<std::uint32_t>(link->mtu);
    st->undo.push_back([ifindex, old](RtNetlink& n) { n.set_link(ifindex, old, std::nullopt); });
  }
  if (!link->up) {
    if (int rc = nl->set_link(ifindex, std::nullopt, true)) return fail_with(netlink_error("link up", rc));
    st->undo.push_back([ifindex](RtNetlink& n) { n.set_link(ifindex, std::nullopt, false); });
  }
  for (const Ipv4Prefix& p : c.addresses) {
    const int rc = nl->add_address(ifindex, p);
    if (rc == EEXIST) continue;  // already there, not ours to remove
    if (rc) return fail_with(netlink_error("address " + text_of(p.address), rc));
    st->undo.push_back([ifindex, p](RtNetlink& n) { n.delete_address(ifindex, p); });
  }
  // Every route is on file before it is added, so a start after this
  // process dies takes back exactly these.
  std::vector<RouteEntry> planned = exceptions;
  for (const Ipv4Prefix& p : c.routes) planned.push_back({p, ifindex, std::nullopt, 0});
  if (ledger_ && !planned.empty()) {
    std::vector<RouteEntry> all = st->kept;
    all.insert(all.end(), planned.begin(), planned.end());
    if (auto e = ledger_->save(all)) return fail_with(*e);
  }
  for (const RouteEntry& e : exceptions) {
    const int rc = nl->add_route(e);
    if (rc == EEXIST) continue;
    if (rc) return fail_with(netlink_error("server route " + text_of(e.destination.address), rc));
    st->routes.push_back(e);
    st->undo.push_back(undo_route(e));
  }
  for (std::size_t i = exceptions.size(); i < planned.size(); ++i) {
    const RouteEntry& e = planned[i];
    const int rc = nl->add_route(e);
    // Someone's route of the same prefix and metric: ours is not added and
    // the lookup below tells whether theirs leads here.
    if (rc == EEXIST) continue;
    if (rc) return fail_with(netlink_error("route " + text_of(e.destination), rc));
    st->routes.push_back(e);
    st->undo.push_back(undo_route(e));
  }
  // Routes that were someone else's already are not ours to take back.
  if (auto e = sync_ledger(st->on_file())) return fail_with(*e);
  // What the kernel now picks for each route, policy rules and all: traffic
  // the tunnel claims must leave by its device.
  for (const Ipv4Prefix& p : c.routes) {
    const in_addr probe = probe_address(p, c.addresses);
    net::RouteLookup r;
    const int rc = nl->lookup_route(probe, &r);
    if (rc == 0 && (r.type == RTN_LOCAL || (r.type == RTN_UNICAST && r.oif == ifindex))) continue;
    char dev[IF_NAMESIZE] = "";
    if (rc == 0 && r.oif > 0) ::if_indextoname(static_cast<unsigned>(r.oif), dev);
    log().error("route_conflict route=" + text_of(p) + " probe=" + text_of(probe) + " dev=" + dev +
                " rc=" + std::to_string(rc));
    return fail_with(route_conflict_error());
  }
  if (!c.dns.empty() && dns_) {
    if (auto e = dns_->apply(interface_name_, c.dns)) return fail_with(*e);
    st->dns_applied = true;
  }
  state_ = std::move(st);
  return std::nullopt;
}

void TunnelNetworkConfigurator::clear() {
  if (!state_) return;
  auto st = std::move(state_);
  if (st->dns_applied && dns_) dns_->revert(interface_name_);
  auto nl = RtNetlink::open(nullptr);
  if (!nl) return;
  for (auto it = st->undo.rbegin(); it != st->undo.rend(); ++it) (*it)(*nl);
  sync_ledger(st->on_file());
}

std::optional<Error> TunnelNetworkConfigurator::sync_ledger(const std::vector<RouteEntry>& routes) {
  if (!ledger_ || same_routes(ledger_->routes(), routes)) return std::nullopt;
  auto e = ledger_->save(routes);
  if (e) log().error("route_ledger_not_saved");
  return e;
}

}  // namespace tvx::platform
