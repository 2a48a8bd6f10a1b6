/*
 * Decides whether an executable may manage the network when run. Root passes at once; otherwise
 * the file's security.capability attribute is read and its raw bytes go to the parser, which
 * decodes them as little-endian words. Failure to read the attribute, an unknown revision or a
 * short value all count as no privilege.
 */
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>

#include "platform/vpn_system.h"
#include "sysext/capability.h"

namespace tvx::platform {

namespace sysext {
namespace {

constexpr std::uint32_t kCapRevisionMask = 0xFF000000;
constexpr std::uint32_t kCapRevision2 = 0x02000000;
constexpr std::uint32_t kCapRevision3 = 0x03000000;
constexpr std::uint32_t kCapFlagsEffective = 0x000001;
constexpr unsigned kCapNetAdmin = 12;

std::uint32_t le32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

}  // namespace

bool grants_net_admin(std::string_view xattr) {
  // Magic and flags, then the permitted and inheritable words (low 32 bits
  // first, high after them), and for revision 3 the owning root's uid.
  if (xattr.size() < 4) return false;
  std::uint32_t magic = le32(xattr, 0);
  std::uint32_t revision = magic & kCapRevisionMask;
  // Revision 2 has one magic word and four set words, 4 + 16 = 20 bytes; revision 3 adds the
  // 4-byte uid, giving 24.
  std::size_t want = revision == kCapRevision2 ? 20 : revision == kCapRevision3 ? 24 : 0;
  if (want == 0 || xattr.size() < want) return false;
  bool effective = (magic & kCapFlagsEffective) != 0;
  return effective && (le32(xattr, 4) & (1u << kCapNetAdmin)) != 0;
}

}  // namespace sysext

bool has_network_privilege(const std::string& path) {
  if (geteuid() == 0) return true;
  char buf[64];
  ssize_t n = getxattr(path.c_str(), "security.capability", buf, sizeof buf);
  return n > 0 && sysext::grants_net_admin(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace tvx::platform
