// A bundle Resources folder in a temporary directory, filled per test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/fs.h"

namespace tvx::ui::testing {

// Makes a uniquely named temporary directory, lets a test write files into it by relative path,
// and deletes the whole tree on destruction; copying is disabled because two owners would each
// remove the same directory.
class TempBundle {
 public:
  TempBundle() {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvx-ui-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempBundle() { std::filesystem::remove_all(root_); }
  TempBundle(const TempBundle&) = delete;
  TempBundle& operator=(const TempBundle&) = delete;

  void put(const std::string& rel, const std::string& bytes) const {
    std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    (void)fs::write_atomic(p.string(), bytes);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace tvx::ui::testing
