/*
 * this_process asks the kernel who runs the process and whether exec gave it privilege, and
 * owner_refusal turns those facts into a verdict without any system call of its own.
 */
#include "provider_runtime/owner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tvx::platform::runtime {
namespace {

bool holds_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;  // unknown: treat as privileged
  for (const auto& d : data) {
    // A permitted capability counts even when it is not effective, since the process can raise it
    // itself.
    if (d.effective != 0 || d.permitted != 0) return true;
  }
  return false;
}

}  // namespace

ExecIdentity this_process() {
  ExecIdentity id;
  id.real_uid = ::getuid();
  // Root is left out of the capability test because it normally holds capabilities without any
  // from the file.
  id.privileged_by_file = ::getauxval(AT_SECURE) != 0 || (id.real_uid != 0 && holds_capabilities());
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0) id.exe_owner = st.st_uid;
    ::close(fd);
  }
  return id;
}

std::optional<std::string> owner_refusal(const ExecIdentity& id) {
  if (id.real_uid == 0 || !id.privileged_by_file) return std::nullopt;
  // An unknown owner fails this test, so a privileged copy that cannot be examined is refused.
  if (id.exe_owner && *id.exe_owner == id.real_uid) return std::nullopt;
  const std::string owner = id.exe_owner ? std::to_string(*id.exe_owner) : std::string("unknown");
  return "tolvex-tunnel: refusing to run: this copy's network privilege serves its owner (uid " + owner +
         ") alone, and it was started by uid " + std::to_string(id.real_uid) +
         ". Each user needs a copy of their own, installed by the app and granted for them.";
}

}  // namespace tvx::platform::runtime
