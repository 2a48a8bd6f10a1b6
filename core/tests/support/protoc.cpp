/*
 * Runs the external protoc tool through the shell, with one temporary file as its input and
 * another catching its output, to turn message bytes into text and text into message bytes. Both
 * directions share one runner, which reports a failed exit but still returns whatever was
 * captured.
 */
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

// The pid keeps test processes apart and the counter keeps calls apart: process 40 gets
// tvx-protoc-40-1.in, then tvx-protoc-40-2.out.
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
std::string run(const std::string& cmd, const std::string& input) {
  const std::string in = temp_path(".in"), out = temp_path(".out");
  { std::ofstream(in, std::ios::binary) << input; }
  // Error output joins the captured text, so the failure message below can show what protoc
  // complained about.
  const std::string full = cmd + " < '" + in + "' > '" + out + "' 2>&1";
  const int rc = std::system(full.c_str());
  std::string result = slurp(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  EXPECT_EQ(rc, 0) << cmd << ": " << result;
  return result;
}

}  // namespace

std::string protoc_decode_raw(const std::vector<std::uint8_t>& bytes) {
  return run("protoc --decode_raw", std::string(bytes.begin(), bytes.end()));
}

// `schema` is a file name under core/tests/data, and `type` names a message in it.
std::vector<std::uint8_t> protoc_encode(const std::string& schema, const std::string& type,
                                        const std::string& text_format) {
  const std::string dir = std::string(TVX_SOURCE_DIR) + "/core/tests/data";
  std::string out = run("protoc --proto_path='" + dir + "' --encode=" + type + " '" + dir + "/" + schema + "'",
                        text_format);
  return {out.begin(), out.end()};
}

}  // namespace tvx::support
