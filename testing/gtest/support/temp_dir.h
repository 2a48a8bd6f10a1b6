/*
 * Gives a test a private directory that lives as long as its TempDir object, with helpers that
 * take names relative to it. run_python uses one to hold its script while the interpreter runs.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed with its contents.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tvx::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvx-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path is stored only after it succeeds.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away its own access to the directory, which would block the removal.
    // Errors go to ec because an exception leaving a destructor ends the process.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << content;
  }
  // A file that cannot be opened reads as an empty string; has() tells a missing file from an
  // empty one.
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string& name) const { return std::filesystem::exists(file(name)); }

 private:
  std::string path_;
};

// Runs Debian's python3 on `script` with `arg` as sys.argv[1]; returns stdout.
inline std::string run_python(const std::string& script, const std::string& arg) {
  TempDir dir;
  dir.write("check.py", script);
  std::string cmd = std::string(TVX_PYTHON) + " '" + dir.file("check.py") + "' '" + arg + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tvx::testing
