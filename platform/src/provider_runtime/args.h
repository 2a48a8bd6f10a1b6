// The tunnel process's command line: where its socket and state live and
// which profile it serves. Never anything secret.
#pragma once

#include <string>

#include "common/result.h"

namespace tvx::platform::runtime {

struct Args {
  std::string profile_id;
  std::string socket_path;
  std::string state_dir;
  bool operator==(const Args&) const = default;
};

Result<Args> parse_args(int argc, char** argv);

}  // namespace tvx::platform::runtime
