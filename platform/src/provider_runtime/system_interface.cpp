#include "platform/provider_runtime.h"

#include <cerrno>

namespace tvx::platform {

TunnelInterfaceOpener system_tunnel_interface() {
  return []() -> Result<std::unique_ptr<TunnelInterface>, Error> {
    return fail(Error{kPlatformErrorDomain, ENOSYS, "no TUN support in this build"});
  };
}

}  // namespace tvx::platform
