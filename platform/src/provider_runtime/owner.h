// Who may use a granted tunnel: the network privilege sits on the file, so a
// copy granted for one user must not serve whoever else can execute it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tvx::platform::runtime {

// What the process runs as, and the owner of the file it was executed from.
struct ExecIdentity {
  uid_t real_uid = 0;
  bool privileged_by_file = false;  // capabilities (or set-id) gained at exec
  std::optional<uid_t> exe_owner;   // nullopt when the executable cannot be examined
};

// The identity of this process: the executable examined through the
// descriptor of /proc/self/exe, the very file that was executed, whatever
// its path names by now.
ExecIdentity this_process();

// nullopt when the process may run; otherwise the refusal to print. Root and
// an unprivileged process always may; a privileged one only for the owner
// of its executable.
std::optional<std::string> owner_refusal(const ExecIdentity& id);

}  // namespace tvx::platform::runtime
