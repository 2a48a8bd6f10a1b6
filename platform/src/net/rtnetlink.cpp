#include "net/rtnetlink.h"

#include <linux/netlink.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tvx::platform::net {
namespace {

// Builds one netlink message: header, family header, attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags) : buf_(NLMSG_HDRLEN, 0) {
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
  }
  // The pointer is good only until the next attr call, whose resize may move the buffer. Fill in
  // the family header before adding attributes.
  template <class T>
  T* body() {
    const size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof(T)), 0);
    return reinterpret_cast<T*>(buf_.data() + at);
  }
  void attr(std::uint16_t type, const void* data, size_t len) {
    const size_t at = buf_.size();
    buf_.resize(at + RTA_ALIGN(RTA_LENGTH(len)), 0);
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    // The length covers header and data but not the padding: one byte of data gives 5, while the
    // buffer grows by 8 so that the next attribute starts aligned.
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
  }
  void attr_u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
  // Call this last, since the total length is taken from the buffer's size. The reference points
  // into this Message, which must outlive the send; a temporary lasts until the end of the full
  // expression, which covers the transact call.
  std::vector<std::uint8_t>& finish() {
    header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
    return buf_;
  }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<std::uint8_t> buf_;
};

// With NLM_F_EXCL, adding something that already exists fails with EEXIST and does not replace it.
constexpr std::uint16_t kCreate = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
constexpr std::uint16_t kChange = NLM_F_REQUEST | NLM_F_ACK;

Message address_message(std::uint16_t type, std::uint16_t flags, int ifindex, const Ipv4Prefix& p) {
  Message m(type, flags);
  auto* ifa = m.body<ifaddrmsg>();
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(p.length);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(ifindex);
  // Local address and interface address are the same, so no separate peer is set.
  m.attr(IFA_LOCAL, &p.address, sizeof p.address);
  m.attr(IFA_ADDRESS, &p.address, sizeof p.address);
  return m;
}

Message route_message(std::uint16_t type, std::uint16_t flags, const RouteEntry& r) {
  Message m(type, flags);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = static_cast<unsigned char>(r.destination.length);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = kTunnelRouteProtocol;
  // Without a gateway the destination is reached directly on the interface, which is link scope.
  rt->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  m.attr_u32(RTA_TABLE, RT_TABLE_MAIN);
  // A default route has prefix length 0 and is described by leaving the destination out.
  if (r.destination.length > 0) m.attr(RTA_DST, &r.destination.address, sizeof(in_addr));
  if (r.gateway) m.attr(RTA_GATEWAY, &*r.gateway, sizeof(in_addr));
  m.attr_u32(RTA_OIF, static_cast<std::uint32_t>(r.oif));
  if (r.priority) m.attr_u32(RTA_PRIORITY, r.priority);
  return m;
}

// A payload too short for the value gives nullopt, so nothing is read past the attribute. Copying
// avoids relying on the alignment of the payload.
std::optional<std::uint32_t> attr_u32(const rtattr* a) {
  if (RTA_PAYLOAD(a) < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

std::optional<in_addr> attr_in_addr(const rtattr* a) {
  if (RTA_PAYLOAD(a) < sizeof(in_addr)) return std::nullopt;
  in_addr v;
  std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

// The fields of one RTM_NEWROUTE answer.
struct ParsedRoute {
  // Points into the receive buffer, so it must not be kept after the reply callback returns.
  const rtmsg* rt = nullptr;
  std::uint32_t table = 0;
  RouteEntry entry;
};

ParsedRoute parse_route(const nlmsghdr* r) {
  ParsedRoute p;
  p.rt = static_cast<const rtmsg*>(NLMSG_DATA(r));
  // This field has only eight bits. It is the starting value, and an RTA_TABLE attribute replaces
  // it below, as a table number such as 1000 needs.
  p.table = p.rt->rtm_table;
  p.entry.destination.length = p.rt->rtm_dst_len;
  int len = static_cast<int>(RTM_PAYLOAD(r));
  // RTA_NEXT also reduces len, and RTA_OK ends the walk at an attribute that would run past the
  // message.
  for (auto* a = RTM_RTA(p.rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_OIF:
        if (auto v = attr_u32(a)) p.entry.oif = static_cast<int>(*v);
        break;
      case RTA_GATEWAY:
        p.entry.gateway = attr_in_addr(a);
        break;
      case RTA_DST:
        if (auto v = attr_in_addr(a)) p.entry.destination.address = *v;
        break;
      case RTA_PRIORITY:
        if (auto v = attr_u32(a)) p.entry.priority = *v;
        break;
      case RTA_TABLE:
        if (auto v = attr_u32(a)) p.table = *v;
        break;
    }
  }
  return p;
}

}  // namespace

std::optional<RtNetlink> RtNetlink::open(Error* error) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) {
    if (error) *error = posix_error(errno);
    return std::nullopt;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // The port id is left at zero, so the kernel assigns one.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = posix_error(errno);
    return std::nullopt;
  }
  // Without this the kernel's errors would carry the whole request back.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  return RtNetlink(std::move(fd));
}

int RtNetlink::transact(std::vector<std::uint8_t>& msg, const std::function<void(const nlmsghdr*)>* on_reply) {
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  const std::uint32_t seq = seq_++;
  // Replies repeat this number, which is how the loop below tells them from answers to other
  // requests.
  h->nlmsg_seq = seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const size_t len = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
      const auto* r = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
      // A length that is too small or runs past the received data makes the rest of this datagram
      // unreadable; the outer loop then waits for another one.
      if (r->nlmsg_len < sizeof(nlmsghdr) || r->nlmsg_len > len - off) break;
      // Advance before the checks below, so that continue moves to the next message and does not
      // read the same one again.
      off += NLMSG_ALIGN(r->nlmsg_len);
      if (r->nlmsg_seq != seq) continue;
      if (r->nlmsg_type == NLMSG_ERROR) {
        if (r->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        // The kernel sends a negative errno, and zero is the acknowledgement. An existing route
        // arrives as -EEXIST and is returned as EEXIST.
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
      }
      if (r->nlmsg_type == NLMSG_DONE) return 0;
      if (on_reply) (*on_reply)(r);
      // A lookup's answer comes without an acknowledgement when it succeeds;
      // a dump ends with NLMSG_DONE.
      if (!(h->nlmsg_flags & NLM_F_ACK) && (h->nlmsg_flags & NLM_F_DUMP) != NLM_F_DUMP) return 0;
    }
  }
}

int RtNetlink::set_link(int ifindex, std::optional<std::uint32_t> mtu, std::optional<bool> up) {
  Message m(RTM_NEWLINK, kChange);
  auto* ifi = m.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  if (up) {
    // The change mask limits the request to the up flag. When up is empty, mask and flags both
    // stay zero and the link's flags are left alone.
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = *up ? IFF_UP : 0;
  }
  if (mtu) m.attr_u32(IFLA_MTU, *mtu);
  return transact(m.finish(), nullptr);
}

int RtNetlink::add_address(int ifindex, const Ipv4Prefix& p) {
  return transact(address_message(RTM_NEWADDR, kCreate, ifindex, p).finish(), nullptr);
}

int RtNetlink::delete_address(int ifindex, const Ipv4Prefix& p) {
  return transact(address_message(RTM_DELADDR, kChange, ifindex, p).finish(), nullptr);
}

int RtNetlink::add_route(const RouteEntry& r) { return transact(route_message(RTM_NEWROUTE, kCreate, r).finish(), nullptr); }

int RtNetlink::delete_route(const RouteEntry& r) {
  return transact(route_message(RTM_DELROUTE, kChange, r).finish(), nullptr);
}

int RtNetlink::lookup_route(in_addr dst, RouteLookup* out, bool fib_match) {
  // No NLM_F_ACK here: transact returns after the first answer it hands to the callback, without
  // waiting for an acknowledgement.
  Message m(RTM_GETROUTE, NLM_F_REQUEST);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = 32;
  if (fib_match) rt->rtm_flags = RTM_F_FIB_MATCH;
  m.attr(RTA_DST, &dst, sizeof dst);
  bool answered = false;
  std::function<void(const nlmsghdr*)> read = [&](const nlmsghdr* r) {
    if (r->nlmsg_type != RTM_NEWROUTE) return;
    const ParsedRoute p = parse_route(r);
    answered = true;
    out->type = p.rt->rtm_type;
    out->oif = p.entry.oif;
    out->gateway = p.entry.gateway;
    out->prefix_length = p.rt->rtm_dst_len;
    out->protocol = p.rt->rtm_protocol;
    out->priority = p.entry.priority;
  };
  const int rc = transact(m.finish(), &read);
  if (rc != 0) return rc;
  // transact may succeed with a message the callback ignored. Then out was not filled in, and that
  // must not pass for a route.
  return answered ? 0 : EPROTO;
}

// Routes are appended to out without clearing it, and those read before a failure stay there.
int RtNetlink::dump_routes(std::vector<RouteRecord>* out) {
  Message m(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = AF_INET;
  std::function<void(const nlmsghdr*)> read = [&](const nlmsghdr* r) {
    if (r->nlmsg_type != RTM_NEWROUTE) return;
    const ParsedRoute p = parse_route(r);
    // The table is compared after parsing, so that an RTA_TABLE attribute counts over the header's
    // short field.
    if (p.table != RT_TABLE_MAIN || p.rt->rtm_family != AF_INET) return;
    out->push_back({p.entry, p.rt->rtm_protocol, p.rt->rtm_type});
  };
  return transact(m.finish(), &read);
}

int RtNetlink::dump_addresses(std::vector<AddressRecord>* out) {
  Message m(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  m.body<ifaddrmsg>()->ifa_family = AF_INET;
  std::function<void(const nlmsghdr*)> read = [&](const nlmsghdr* r) {
    if (r->nlmsg_type != RTM_NEWADDR || r->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(r));
    if (ifa->ifa_family != AF_INET) return;
    AddressRecord rec;
    rec.ifindex = static_cast<int>(ifa->ifa_index);
    rec.prefix_length = ifa->ifa_prefixlen;
    std::optional<in_addr> local, address;
    int len = static_cast<int>(IFA_PAYLOAD(r));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_LOCAL) local = attr_in_addr(a);
      if (a->rta_type == IFA_ADDRESS) address = attr_in_addr(a);
    }
    if (!local) local = address;
    if (!address) address = local;
    if (!local) return;
    rec.local = *local;
    rec.address = *address;
    out->push_back(rec);
  };
  return transact(m.finish(), &read);
}

}  // namespace tvx::platform::net
