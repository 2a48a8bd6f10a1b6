// Names and private directories of the VPN's files.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/vpn_system.h"

namespace tvx::platform::vpn {

// A profile id as we make them: a lower-case UUID. Ids end up in file names,
// so anything else is refused.
bool valid_profile_id(const std::string& id);
std::string new_profile_id();

// A bundle identifier usable as a directory name: letters, digits, '.', '-'
// and '_', not starting with '.'.
bool valid_bundle_id(const std::string& id);

std::string socket_path(const VpnLayout& layout, const std::string& profile_id);
std::string last_error_path(const VpnLayout& layout, const std::string& profile_id);
// The same file from the state directory alone (the tunnel's view).
std::string last_error_file(const std::string& state_dir, const std::string& profile_id);
std::string tunnel_log_path(const VpnLayout& layout, const std::string& profile_id);

// One tunnel process per profile: each holds an exclusive lock on its
// profile's lock file (beside its socket) for as long as it lives, so even a
// tunnel killed with kill -9 lets go. Open file description locks: asking
// whether one is held takes nothing.
std::string tunnel_lock_file(const std::string& runtime_dir, const std::string& profile_id);
// The held lock's descriptor (kept open for the process's life), or -1 when
// another process holds it or the file cannot be opened.
int take_tunnel_lock(const std::string& path);
// Whether a process holds the lock now (a missing file is not held).
bool tunnel_lock_held(const std::string& path);

// Creates `dir` (and parents) with mode 0700 and checks that the directory
// itself is ours alone: a real directory, owned by us, no access for others.
Status ensure_private_dir(const std::string& dir);

}  // namespace tvx::platform::vpn
