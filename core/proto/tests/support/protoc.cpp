#include "support/protoc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tvx::support {

namespace {

std::string temp_path(const char* tag) {
  static int counter = 0;
  return (std::filesystem::temp_directory_path() /
          ("tvx-protoc-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + tag))
      .string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `cmd` with stdin from `input`, returning stdout; fails the test on a
// non-zero exit.
}  // namespace

std::string run_command(const std::string& cmd, const std::string& input) {
  const std::string in = temp_path(".in"), out = temp_path(".out");
  { std::ofstream(in, std::ios::binary) << input; }
  const std::string full = cmd + " < '" + in + "' > '" + out + "' 2>&1";
  const int rc = std::system(full.c_str());
  std::string result = slurp(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  EXPECT_EQ(rc, 0) << cmd << ": " << result;
  return result;
}

std::vector<std::uint8_t> rpcbody_bytes(const std::string& form_body) {
  const std::string py = std::string(TVX_PYTHON) +
                         " -c 'import sys, base64, urllib.parse; "
                         "q = urllib.parse.parse_qs(sys.stdin.read(), strict_parsing=True, keep_blank_values=True); "
                         "assert list(q) == [\"rpcbody\"] and len(q[\"rpcbody\"]) == 1; "
                         "sys.stdout.buffer.write(base64.b64decode(q[\"rpcbody\"][0], validate=True))'";
  std::string out = run_command(py, form_body);
  return {out.begin(), out.end()};
}

std::string protoc_decode_raw(const std::vector<std::uint8_t>& bytes) {
  return run_command("protoc --decode_raw", std::string(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> protoc_encode(const std::string& schema, const std::string& type,
                                        const std::string& text_format) {
  const std::string dir = std::string(TVX_SOURCE_DIR) + "/core/proto/tests/data";
  std::string out = run_command("protoc --proto_path='" + dir + "' --encode=" + type + " '" + dir + "/" + schema + "'",
                        text_format);
  return {out.begin(), out.end()};
}

}  // namespace tvx::support
