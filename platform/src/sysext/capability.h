// Reading a file capability as the kernel stores it in security.capability.
#pragma once

#include <string_view>

namespace tvx::platform::sysext {

// True when the stored capability puts cap_net_admin in the permitted set and
// raises it to effective at exec.
bool grants_net_admin(std::string_view xattr);

}  // namespace tvx::platform::sysext
