#pragma once
// A folder of the fuzz run's own under the temporary directory, made on first
// use and removed with its contents when the process exits.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tvx::fuzzing {

inline const std::string& run_dir() {
  // Never destroyed: the exit handler that removes the folder runs after
  // static destructors would have.
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvx-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(run_dir(), ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

}  // namespace tvx::fuzzing
