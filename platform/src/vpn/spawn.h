// Starting the tunnel process on its own: detached from the app's session and
// outliving it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tvx::platform::vpn {

// Runs `executable` with `args` (argv[1..]) in a new session, its parent being
// init, stdin from /dev/null and stdout/stderr appended to `log_path`, no other
// descriptor inherited. Returns once the exec has happened; an error when it
// could not.
std::optional<Error> spawn_detached(const std::string& executable, const std::vector<std::string>& args,
                                    const std::string& log_path);

}  // namespace tvx::platform::vpn
