/*
 * Reads the command line as pairs of a known option and its value, then checks the results
 * together, so an option left out is caught by the same test as a bad value.
 */
#include "provider_runtime/args.h"

#include "vpn/layout.h"

namespace tvx::platform::runtime {

Result<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    // The value is whatever comes next, even if it starts with dashes; a repeated option
    // overwrites the earlier one.
    std::string* slot = key == "--profile" ? &a.profile_id
                        : key == "--socket" ? &a.socket_path
                        : key == "--state-dir" ? &a.state_dir
                                               : nullptr;
    if (!slot) return fail("unknown argument " + key);
    if (i + 1 >= argc) return fail(key + " needs a value");
    *slot = argv[++i];
  }
  if (!vpn::valid_profile_id(a.profile_id)) return fail("--profile needs a profile id");
  if (a.socket_path.empty() || a.socket_path[0] != '/') return fail("--socket needs an absolute path");
  if (a.state_dir.empty() || a.state_dir[0] != '/') return fail("--state-dir needs an absolute path");
  return a;
}

}  // namespace tvx::platform::runtime
