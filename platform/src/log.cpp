#include "platform/log.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "log_state.h"

namespace tvx::platform {

log_internal::LogState& log_internal::state() {
  static LogState* s = new LogState;  // outlives static destructors that still log
  return *s;
}

namespace {

// One unconnected socket serves all threads, and each send names its destination, so the path can
// change at run time. A failed open is remembered, and every later journal send then fails.
int journal_fd() {
  static const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}

// The journal's own levels; notice is what the log calls its default level.
int priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::notice: return 5;
    case LogLevel::error: return 3;
    case LogLevel::fault: return 2;
  }
  // Reached only by a value outside the enumerators, which is logged as notice.
  return 5;
}

// A field in the native protocol: KEY=value, or, when the value holds a line
// break (or a NUL), the name, a little-endian 64-bit length and the raw bytes.
void append_field(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  if (value.find('\n') == std::string_view::npos && value.find('\0') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    std::uint64_t n = value.size();
    // Shifting puts the low byte first on any host: a length of 300 becomes 2c 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += value;
  }
  out += '\n';
}

bool send_to_journal(const std::string& path, const std::string& datagram) {
  const int fd = journal_fd();
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound leaves room for the terminating NUL, already there from the zeroed addr. An
  // empty path also fails here, which sends messages to stderr.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ssize_t n;
  do {
    n = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
               sizeof(addr));
  } while (n < 0 && errno == EINTR);
  // False makes the caller use stderr, also when the datagram is too large for the socket.
  return n == static_cast<ssize_t>(datagram.size());
}

void write_stderr(std::string_view category, std::string_view message) {
  std::string line;
  line.reserve(category.size() + message.size() + 3);
  line += category;
  line += ": ";
  line += message;
  line += '\n';
  // One write, so lines of different threads do not interleave.
  std::string_view rest = line;
  // Goes round again only after an interruption or a short write. Other errors end it quietly, as
  // there is nowhere left to report them.
  while (!rest.empty()) {
    const ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
  std::function<void(const LogEntry&)> capture;
  std::string path;
  {
    auto& s = log_internal::state();
    std::lock_guard lock(s.mu);
    capture = s.capture;
    if (!capture) path = s.socket_path;
  }
  if (capture) {
    capture(LogEntry{subsystem_, category_, level, std::string(message)});
    return;
  }
  std::string datagram;
  datagram.reserve(message.size() + subsystem_.size() + category_.size() + 96);
  append_field(datagram, "MESSAGE", message);
  append_field(datagram, "PRIORITY", std::to_string(priority(level)));
  append_field(datagram, "SYSLOG_IDENTIFIER", program_invocation_short_name);
  append_field(datagram, "TOLVEX_SUBSYSTEM", subsystem_);
  append_field(datagram, "TOLVEX_CATEGORY", category_);
  if (!send_to_journal(path, datagram)) write_stderr(category_, message);
}

}  // namespace tvx::platform
