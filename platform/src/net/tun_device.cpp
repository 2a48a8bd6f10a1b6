#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/vnet_header.h"
#include "platform/tun.h"

namespace tvx::platform {

Result<std::shared_ptr<TunDevice>, Error> TunDevice::open(const std::string& pattern) {
  if (pattern.empty() || pattern.size() >= IFNAMSIZ) return fail(posix_error(EINVAL));
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(posix_error(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, pattern.data(), pattern.size());
  int header_size = net::kVnetHeaderSize;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || ::ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(posix_error(err));
  }
  // TCP/IPv4 runs come merged (one read for many segments, cut by the
  // reader) and checksums may come partial (completed by the reader). A
  // kernel that refuses segments and checksums everything itself.
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) {
    const int err = errno;
    ::close(fd);
    return fail(posix_error(err));
  }
  return std::shared_ptr<TunDevice>(new TunDevice(fd, std::move(name), static_cast<int>(index)));
}

TunDevice::~TunDevice() { ::close(fd_); }

}  // namespace tvx::platform
