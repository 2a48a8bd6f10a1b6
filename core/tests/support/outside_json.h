#pragma once
// Test helpers: a scratch directory and an outside reader of our JSON files
// (Debian's python3 json module), so file formats are not checked by our own
// writer alone.

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tvx::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvx-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs python3 with `script` (argv[1] = `arg`); returns its stdout, or
// "<exit N>" appended when it fails.
inline std::string run_python(const std::string& script, const std::string& arg) {
  std::string cmd = std::string(TVX_PYTHON) + " -c '" + script + "' '" + arg + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) out += "<exit " + std::to_string(WEXITSTATUS(rc)) + ">";
  return out;
}

// "ok" when the file at `path` is exactly what Python writes for the same value
// with sorted keys, two-space indentation, raw UTF-8 and no final newline;
// otherwise Python's view of the difference.
inline std::string python_json_form(const std::string& path) {
  static const char* script =
      "import json,sys\n"
      "raw=open(sys.argv[1],\"rb\").read().decode(\"utf-8\")\n"
      "want=json.dumps(json.loads(raw),indent=2,sort_keys=True,ensure_ascii=False)\n"
      "print(\"ok\" if raw==want else \"differs:\\n\"+raw+\"\\n---\\n\"+want,end=\"\")\n";
  return run_python(script, path);
}

// The top-level keys of the JSON object in `path`, in file order, one per line.
inline std::string python_key_order(const std::string& path) {
  static const char* script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
      "print(\"\\n\".join(d.keys()),end=\"\")\n";
  return run_python(script, path);
}

}  // namespace tvx::testing
