#include "net/route_ledger.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/log.h"

namespace tvx::platform::net {
namespace {

constexpr std::string_view kPrefix = "routes-";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kLockSuffix = ".lock";

const Logger& log() {
  static const Logger logger("com.tolvex.mac.kelm", "TunnelAcceptance");
  return logger;
}

std::string text_of(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<in_addr> parse_ipv4(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return a;
}

// A whole small file, never through a link and only a regular one.
std::optional<std::string> read_own_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// This boot, as the kernel names it.
std::string boot_id() {
  auto text = read_own_file("/proc/sys/kernel/random/boot_id");
  return text ? std::string(text::trim(*text)) : std::string();
}

// This network namespace: the device and inode of its file.
std::string namespace_id() {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return std::string();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string new_id() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(rd()));
  return text::to_hex(bytes);
}

bool valid_id(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string file_of(const std::string& dir, const std::string& id, std::string_view suffix) {
  return fs::join(dir, std::string(kPrefix) + id + std::string(suffix));
}

std::string route_text(const RouteEntry& r) {
  std::string s = text_of(r.destination.address) + "/" + std::to_string(r.destination.length);
  if (r.gateway) s += " via " + text_of(*r.gateway);
  return s + " oif " + std::to_string(r.oif) + " metric " + std::to_string(r.priority);
}

}  // namespace

bool same_route(const RouteEntry& a, const RouteEntry& b) {
  return a.destination.address.s_addr == b.destination.address.s_addr && a.destination.length == b.destination.length &&
         a.oif == b.oif && a.priority == b.priority && a.gateway.has_value() == b.gateway.has_value() &&
         (!a.gateway || a.gateway->s_addr == b.gateway->s_addr);
}

std::string encode_route_ledger(const std::vector<RouteEntry>& routes) {
  json::Value list = json::Value::array();
  for (const RouteEntry& r : routes) {
    json::Value e{{"dst", text_of(r.destination.address)},
                  {"len", r.destination.length},
                  {"oif", r.oif},
                  {"metric", r.priority}};
    if (r.gateway) e["via"] = text_of(*r.gateway);
    list.push_back(std::move(e));
  }
  json::Value doc{{"boot", boot_id()}, {"netns", namespace_id()}, {"pid", static_cast<long>(::getpid())},
                  {"routes", std::move(list)}};
  return json::write_compact(doc) + "\n";
}

std::optional<DecodedRouteLedger> decode_route_ledger(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* boot = json::get_string(*doc, "boot");
  const std::string* netns = json::get_string(*doc, "netns");
  const json::Value* list = json::get_member(*doc, "routes");
  if (!boot || !netns || !list || !list->is_array()) return std::nullopt;
  DecodedRouteLedger out;
  out.this_boot = !boot->empty() && *boot == boot_id();
  out.this_namespace = !netns->empty() && *netns == namespace_id();
  for (const json::Value& e : *list) {
    if (!e.is_object()) return std::nullopt;
    const std::string* dst = json::get_string(e, "dst");
    const json::Value* len = json::get_member(e, "len");
    const json::Value* oif = json::get_member(e, "oif");
    const json::Value* metric = json::get_member(e, "metric");
    if (!dst || !len || !oif || !metric) return std::nullopt;
    auto address = parse_ipv4(*dst);
    auto l = json::as_u64(*len);
    auto o = json::as_u64(*oif);
    auto m = json::as_u64(*metric);
    if (!address || !l || *l > 32 || !o || *o == 0 || *o > 0x7fffffff || !m || *m > 0xffffffff) return std::nullopt;
    RouteEntry r;
    r.destination = {*address, static_cast<int>(*l)};
    r.oif = static_cast<int>(*o);
    r.priority = static_cast<std::uint32_t>(*m);
    if (const json::Value* via = json::get_member(e, "via")) {
      if (!via->is_string()) return std::nullopt;
      r.gateway = parse_ipv4(via->get<std::string>());
      if (!r.gateway) return std::nullopt;
    }
    out.routes.push_back(r);
  }
  return out;
}

Result<std::unique_ptr<RouteLedger>, Error> RouteLedger::create(const std::string& dir) {
  // Locked under a name no sweep looks at, then linked into place: a lock
  // file a sweep can see is always held already.
  const std::string fresh = fs::join(dir, ".routes-" + new_id() + ".new");
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(posix_error(errno));
  int err = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  for (int attempt = 0; err == 0 && attempt < 8; ++attempt) {
    std::string id = new_id();
    if (::link(fresh.c_str(), file_of(dir, id, kLockSuffix).c_str()) == 0) {
      ::unlink(fresh.c_str());
      return std::unique_ptr<RouteLedger>(new RouteLedger(dir, std::move(id), fd));
    }
    err = errno == EEXIST ? 0 : errno;
  }
  ::unlink(fresh.c_str());
  ::close(fd);
  return fail(posix_error(err ? err : EEXIST));
}

RouteLedger::~RouteLedger() {
  // With routes still on file the record stays for the next start; the lock
  // goes with the descriptor either way.
  if (routes_.empty()) {
    if (on_file_) ::unlink(file_of(dir_, id_, kRecordSuffix).c_str());
    ::unlink(file_of(dir_, id_, kLockSuffix).c_str());
  }
  ::close(lock_fd_);
}

std::optional<Error> RouteLedger::save(const std::vector<RouteEntry>& routes) {
  auto written = fs::write_atomic(file_of(dir_, id_, kRecordSuffix), encode_route_ledger(routes), 0600);
  if (!written) return Error{kPlatformErrorDomain, EIO, "the route record was not written: " + written.error()};
  on_file_ = true;
  routes_ = routes;
  return std::nullopt;
}

int sweep_dead_tunnels(const std::string& dir, RtNetlink& nl, const std::string& except) {
  std::map<std::string, bool> ids;  // id -> has a record
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.substr(0, kPrefix.size()) != kPrefix) continue;
      name.remove_prefix(kPrefix.size());
      for (std::string_view suffix : {kRecordSuffix, kLockSuffix}) {
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
        std::string id(name.substr(0, name.size() - suffix.size()));
        if (!valid_id(id) || id == except) continue;
        ids[id] = ids[id] || suffix == kRecordSuffix;
      }
    }
    ::closedir(d);
  }
  int removed = 0;
  for (const auto& [id, has_record] : ids) {
    const std::string lock = file_of(dir, id, kLockSuffix);
    const std::string record = file_of(dir, id, kRecordSuffix);
    // Held by a tunnel that runs: its routes are its own business.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::optional<DecodedRouteLedger> found;
    if (has_record) {
      if (auto text = read_own_file(record)) found = decode_route_ledger(*text);
    }
    if (found && found->this_boot && !found->this_namespace) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (found && found->this_boot) {
      for (const RouteEntry& r : found->routes) {
        const int rc = nl.delete_route(r);
        // A route through a device that went with its tunnel is gone already.
        if (rc == 0) {
          ++removed;
          log().notice("stale_route_removed route=" + route_text(r));
        }
      }
    }
    ::unlink(record.c_str());
    ::unlink(lock.c_str());
    if (fd >= 0) ::close(fd);
  }
  return removed;
}

}  // namespace tvx::platform::net
