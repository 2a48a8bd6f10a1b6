#include "identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/fs.h"
#include "common/text.h"

namespace tvx::identity {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The file's bytes when it is a regular file of its own: a link there is
// never read through (it is replaced by the next write instead).
std::optional<std::string> read_own_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// The length check comes first and keeps the indexing in range. The version and variant digits are
// not examined.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::string format_uuid_v4(const unsigned char (&in)[16]) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = in[i];
  // Overwrites the high bits and keeps the random low ones: 0xFF becomes 0x4F here and 0xBF in
  // byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0F]);
    // Bytes 0 to 3 give 8 digits, so the first hyphen lands at index 8; the others follow at 13,
    // 18 and 23.
    if (i == 3 || i == 5 || i == 7 || i == 9) out.push_back('-');
  }
  return out;
}

Result<std::string> random_uuid() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(text::last_os_error());
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A short read has no errno of its own; report it as an unexpected end of file.
      std::string err = n < 0 ? text::last_os_error() : text::os_error(EIO);
      ::close(fd);
      return fail(std::move(err));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return format_uuid_v4(bytes);
}

Result<std::string> load_or_create_id(const std::string& path) {
  if (auto bytes = read_own_file(path); bytes && text::is_utf8(*bytes)) {
    std::string_view trimmed = text::trim(*bytes);
    if (is_uuid_text(trimmed)) return std::string(trimmed);
  }
  auto fresh = random_uuid();
  if (!fresh) return fresh;
  // A new file renamed into place, as every state file: whatever was there
  // (a link included) is replaced, and no link is followed.
  if (auto written = fs::write_atomic(path, *fresh, 0666); !written) return fail(std::move(written).error());
  return fresh;
}

Result<Ids> load_or_create(const std::string& data_dir) {
  if (auto made = fs::make_dirs(data_dir); !made) return fail(std::move(made).error());
  auto device = load_or_create_id(fs::join(data_dir, "device.id"));
  if (!device) return fail(std::move(device).error());
  auto install = load_or_create_id(fs::join(data_dir, "install.id"));
  if (!install) return fail(std::move(install).error());
  // Both files stay as they are, so later calls fail too until one of them changes.
  if (*device == *install) return fail("device and install ids collided");
  return Ids{std::move(*device), std::move(*install)};
}

}  // namespace tvx::identity
