/*
 * Names the files kept for a profile's tunnel, checks the ids, and handles the lock that marks a
 * live tunnel. One process holds that lock through take_tunnel_lock while others ask with
 * tunnel_lock_held; both must be given the same tunnel_lock_file path.
 */
#include "vpn/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/fs.h"
#include "common/text.h"

namespace tvx::platform {

namespace vpn {

bool valid_profile_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Lower-case hex only: an "A" is refused, and so is a slash, so a checked id stays within one
    // file name.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_profile_id() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // Sets UUID version 4 and its variant: 0xff becomes 0x4f here and 0xbf in b[8].
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = text::to_hex(std::string_view(reinterpret_cast<const char*>(b), 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool valid_bundle_id(const std::string& id) {
  if (id.empty() || id.size() > 200 || id[0] == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string socket_path(const VpnLayout& layout, const std::string& profile_id) {
  return fs::join(layout.runtime_dir, "tunnel-" + profile_id + ".sock");
}

std::string last_error_path(const VpnLayout& layout, const std::string& profile_id) {
  return last_error_file(layout.state_dir, profile_id);
}

std::string last_error_file(const std::string& state_dir, const std::string& profile_id) {
  return fs::join(state_dir, "last-error-" + profile_id + ".json");
}

std::string tunnel_log_path(const VpnLayout& layout, const std::string& profile_id) {
  return fs::join(layout.state_dir, "tunnel-" + profile_id + ".log");
}

std::string tunnel_lock_file(const std::string& runtime_dir, const std::string& profile_id) {
  return fs::join(runtime_dir, "tunnel-" + profile_id + ".lock");
}

namespace {

struct flock whole_file(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

// The returned descriptor is the lock: it holds while that stays open. The call does not wait, and
// -1 means another holder or a failed open.
int take_tunnel_lock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct flock l = whole_file(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &l) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool tunnel_lock_held(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock l = whole_file(F_WRLCK);
  // F_OFD_GETLK takes nothing; it sets l_type to F_UNLCK when the write lock could be had.
  bool held = fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  close(fd);
  return held;
}

Status ensure_private_dir(const std::string& dir) {
  if (auto made = fs::make_dirs(dir, 0700); !made) return made;
  struct stat st {};
  // lstat does not follow a symlink in the last place, so one is refused as not a directory.
  if (lstat(dir.c_str(), &st) != 0) return fail(text::os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(dir + " is not a directory");
  if (st.st_uid != getuid()) return fail(dir + " belongs to another user");
  // A directory that existed before may have a wider mode: 0755 & 077 is 055, so it is cut to
  // 0700.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return fail(text::os_error(errno));
  return {};
}

}  // namespace vpn
}  // namespace tvx::platform
