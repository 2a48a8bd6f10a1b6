/*
 * Checks what a Logger call sends out, and where it goes: to a journal socket, to standard error
 * or to an installed sink. JournalSocket binds a datagram socket in a fresh temporary directory
 * and points the logger at it, so a test can take each datagram back and split it with
 * parse_fields. StderrCapture swaps file descriptor 2 for a temporary file to show the fallback
 * lines. The socket path, the sink and descriptor 2 are shared by the whole process, so each test
 * puts back what it changed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "platform/log_testing.h"

namespace tvx::platform {
namespace {

// The native journal protocol as journald reads it: "KEY=value\n", or
// "KEY\n" + little-endian 64-bit length + bytes + "\n".
std::optional<std::map<std::string, std::string>> parse_fields(const std::string& d) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < d.size()) {
    const std::size_t nl = d.find('\n', i);
    if (nl == std::string::npos) return std::nullopt;
    const std::string line = d.substr(i, nl - i);
    // The first '=' splits the line, so a value may hold more of them: "TOLVEX_CATEGORY=Cat=egory"
    // gives "Cat=egory". A line with none is the name of a binary field.
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
      i = nl + 1;
      continue;
    }
    if (nl + 1 + 8 > d.size()) return std::nullopt;
    std::uint64_t n = 0;
    // The lowest byte comes first, so the loop starts at the highest one and shifts it up.
    for (int b = 7; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(d[nl + 1 + b]);
    const std::size_t start = nl + 1 + 8;
    // With "MESSAGE" at the start and the 9 bytes of "two\nlines", nl is 7, start is 16, the
    // closing newline is at 25 and the next field begins at 26. The length, not a newline, ends
    // the value.
    if (start + n + 1 > d.size() || d[start + n] != '\n') return std::nullopt;
    out[line] = d.substr(start, n);
    i = start + n + 1;
  }
  return out;
}

class JournalSocket {
 public:
  JournalSocket() {
    std::string tmpl = fs::join(fs::temporary_dir(), "tvx-journal-XXXXXX");
    // mkdtemp writes the chosen name over the X's, hence the writable string.
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/socket";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed addr and the size less one keep the path terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    previous_ = set_journal_socket_path(path_);
  }
  ~JournalSocket() {
    // Also undoes a path that a test set after construction, since previous_ dates from before
    // this object.
    set_journal_socket_path(previous_);
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or nullopt when none is waiting.
  std::optional<std::string> take() {
    std::string buf(65536, '\0');
    const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Keeps the socket file but stops anyone reading it.
  void close_reader() {
    close(fd_);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another file.
    fd_ = -1;
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_, previous_;
  int fd_ = -1;
  bool bound_ = false;
};

// Collects what the process writes to its standard error.
class StderrCapture {
 public:
  StderrCapture() {
    std::string tmpl = fs::join(fs::temporary_dir(), "tvx-stderr-XXXXXX");
    file_ = mkstemp(tmpl.data());
    path_ = tmpl;
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    close(file_);
    unlink(path_.c_str());
  }
  std::string text() {
    // Ends the capture; what is written to standard error afterwards is not collected.
    restore();
    std::string out;
    char buf[4096];
    // The duplicated descriptor shares its offset with file_, which therefore stands at the end of
    // what was written.
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    // text() and the destructor both come here; the second call does nothing.
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int file_ = -1, saved_ = -1;
  std::string path_;
};

TEST(Log, SendsOneJournalDatagramPerEntryWithItsFields) {
  JournalSocket journal;
  ASSERT_TRUE(journal.bound());
  const Logger logger("com.tolvex.mac.kelm", "TunnelAcceptance");
  struct Case {
    LogLevel level;
    const char* priority;
  };
  for (const Case c : {Case{LogLevel::debug, "7"}, Case{LogLevel::info, "6"}, Case{LogLevel::notice, "5"},
                       Case{LogLevel::error, "3"}, Case{LogLevel::fault, "2"}}) {
    SCOPED_TRACE(c.priority);
    logger.log(c.level, "tunnel_login_again code=1006");
    auto d = journal.take();
    ASSERT_TRUE(d);
    auto fields = parse_fields(*d);
    ASSERT_TRUE(fields) << *d;
    // Comparing the whole map makes an unexpected extra field fail as well as a missing one.
    EXPECT_EQ(*fields, (std::map<std::string, std::string>{
                           {"MESSAGE", "tunnel_login_again code=1006"},
                           {"PRIORITY", c.priority},
                           {"SYSLOG_IDENTIFIER", program_invocation_short_name},
                           {"TOLVEX_SUBSYSTEM", "com.tolvex.mac.kelm"},
                           {"TOLVEX_CATEGORY", "TunnelAcceptance"},
                       }));
    EXPECT_FALSE(journal.take()) << "more than one datagram for one entry";
  }
  logger.notice("provider_ready");
  logger.error("udp_path_lost");
  // With no datagram the empty string parses to an empty map, so the loss shows as a wrong MESSAGE
  // below.
  auto first = parse_fields(journal.take().value_or(""));
  auto second = parse_fields(journal.take().value_or(""));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["MESSAGE"], "provider_ready");
  EXPECT_EQ((*first)["PRIORITY"], "5");
  EXPECT_EQ((*second)["MESSAGE"], "udp_path_lost");
  EXPECT_EQ((*second)["PRIORITY"], "3");
}

TEST(Log, MessagesWithLineBreaksOrNulTravelAsBinaryFields) {
  JournalSocket journal;
  ASSERT_TRUE(journal.bound());
  const Logger logger("sub", "Cat=egory");
  // The explicit length, 3 + 1 + 6 = 10, carries the string past its NUL.
  for (const std::string& message : {std::string("two\nlines"), std::string("nul\0inside", 10), std::string("\n"),
                                    std::string(""), std::string("中文 = ok")}) {
    logger.error(message);
    auto d = journal.take();
    ASSERT_TRUE(d);
    auto fields = parse_fields(*d);
    ASSERT_TRUE(fields) << *d;
    EXPECT_EQ((*fields)["MESSAGE"], message);
    EXPECT_EQ((*fields)["TOLVEX_CATEGORY"], "Cat=egory");
  }
}

TEST(Log, FallsBackToOneStderrLineWithoutAJournal) {
  struct Case {
    const char* name;
    bool listener_gone;  // socket file left behind by a reader that closed
  };
  // A missing socket file and one that nobody reads fail differently on send, yet both must end in
  // the same lines.
  for (const Case c : {Case{"no socket", false}, Case{"nobody reading", true}}) {
    SCOPED_TRACE(c.name);
    JournalSocket journal;
    if (c.listener_gone)
      journal.close_reader();
    else
      set_journal_socket_path(journal.path() + ".missing");
    std::string text;
    {
      StderrCapture err;
      Logger("com.tolvex.mac.kelm", "SystemExtension").notice("activation_requested");
      Logger("com.tolvex.mac.kelm", "TunnelAcceptance").error("udp_send_failed");
      text = err.text();
    }
    EXPECT_EQ(text, "SystemExtension: activation_requested\nTunnelAcceptance: udp_send_failed\n");
  }
}

TEST(Log, SinkTakesEveryEntryInsteadOfTheJournal) {
  JournalSocket journal;
  ASSERT_TRUE(journal.bound());
  std::vector<LogEntry> seen;
  // The sink refers to the local vector, so it has to be removed before the test returns.
  LogSink previous = set_log_sink([&](const LogEntry& e) { seen.push_back(e); });
  EXPECT_FALSE(previous);
  Logger("com.tolvex.mac.kelm", "TunnelAcceptance").log(LogLevel::fault, "bundled_key_invalid");
  // Setting a sink hands back the one it replaces, here the lambda from above.
  LogSink mine = set_log_sink(nullptr);
  EXPECT_TRUE(mine);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].subsystem, "com.tolvex.mac.kelm");
  EXPECT_EQ(seen[0].category, "TunnelAcceptance");
  EXPECT_EQ(seen[0].level, LogLevel::fault);
  EXPECT_EQ(seen[0].message, "bundled_key_invalid");
  EXPECT_FALSE(journal.take());
  // With the sink gone the journal gets entries again.
  Logger("s", "c").notice("back");
  EXPECT_TRUE(journal.take());
}

}  // namespace
}  // namespace tvx::platform
