#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/text.h"

namespace tvx::fs {

namespace {
std::atomic<unsigned long long> temp_counter{0};

Status sys_fail() { return fail(text::last_os_error()); }
}  // namespace

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Status make_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(text::os_error(EEXIST));
  }
  auto slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) {
    auto parent = make_dirs(dir.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sys_fail();
  return {};
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(text::last_os_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = text::last_os_error();
      ::close(fd);
      return fail(std::move(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string temp_name(const std::string& path, long pid, unsigned long long ms, unsigned long long counter) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) ? path.substr(0, dot) : path;
  return stem + "." + std::to_string(pid) + "-" + std::to_string(ms) + "-" + std::to_string(counter) + ".tmp";
}

Status write_atomic(const std::string& path, std::string_view data, mode_t mode) {
  unsigned long long counter = temp_counter.fetch_add(1);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::string tmp = temp_name(path, static_cast<long>(::getpid()), ms < 0 ? 0ull : static_cast<unsigned long long>(ms), counter);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sys_fail();
  auto abandon = [&]() -> Status {
    std::string err = text::last_os_error();
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon();
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon();
  if (::close(fd) != 0) {
    fd = -1;
    return abandon();
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon();
  // Make the rename itself durable; a failure here loses nothing already written.
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

// "<pid>-<ms>-<n>.tmp": the pid, or -1 when `rest` is not of that form.
long temp_writer(std::string_view rest) {
  constexpr std::string_view kTail = ".tmp";
  if (rest.size() <= kTail.size() || rest.substr(rest.size() - kTail.size()) != kTail) return -1;
  rest.remove_suffix(kTail.size());
  long pid = -1;
  for (int part = 0; part < 3; ++part) {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 20) return -1;
    if (part == 0) {
      if (digits > 9) return -1;  // beyond any pid
      pid = std::stol(std::string(rest.substr(0, digits)));
    }
    rest.remove_prefix(digits);
    if (part < 2) {
      if (rest.empty() || rest.front() != '-') return -1;
      rest.remove_prefix(1);
    }
  }
  return rest.empty() ? pid : -1;
}

// Whether another process with this id runs: it may be writing right now.
bool other_writer_runs(long pid) {
  if (pid == static_cast<long>(::getpid())) return false;  // our saves end before they return
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void sweep_temp_files(const std::string& dir, std::initializer_list<std::string_view> files) {
  std::vector<std::string> stems;
  for (std::string_view f : files) {
    std::string name = temp_name(std::string(f), 0, 0, 0);  // "<stem>.0-0-0.tmp"
    stems.push_back(name.substr(0, name.size() - std::string_view("0-0-0.tmp").size()));
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    for (const std::string& stem : stems) {
      if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem) continue;
      long pid = temp_writer(name.substr(stem.size()));
      if (pid < 0 || other_writer_runs(pid)) break;
      // Only a regular file: a link or folder of that name is not ours.
      struct stat st;
      std::string path = join(dir, name);
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
      break;
    }
  }
  ::closedir(d);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string temporary_dir() {
  const char* v = ::getenv("TMPDIR");
  if (v == nullptr || v[0] != '/') return "/tmp";
  std::string dir(v);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace tvx::fs
