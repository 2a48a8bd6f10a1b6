/*
 * Checks what a Bundle answers from the Info.json in its directory, first for the running test
 * program and then for files written into temporary directories. The text lookup must answer only
 * for strings, while the value lookup returns other JSON types too. A file that is missing or not
 * one strict JSON object must act as if it held no keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/fs.h"
#include "platform/bundle.h"
#include "support/temp_dir.h"

namespace tvx::platform {
namespace {

namespace stdfs = std::filesystem;

using ::tvx::testing::TempDir;

// This test's own Info.json is made from a template by the build, as the
// programs' are.
TEST(Bundle, MainReadsInfoBesideTheExecutable) {
  const Bundle& b = Bundle::main();
  // The expected directory comes from the kernel's link to this binary, so the check does not
  // depend on where the test is started.
  EXPECT_EQ(stdfs::path(b.dir()), stdfs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(b.info_string("CFBundleDisplayName"), "Tolvex");
  // The macro is not defined here, so the build must give this test the same version as it puts in
  // the template.
  EXPECT_EQ(b.info_string("CFBundleShortVersionString"), TVX_PROJECT_VERSION);
  EXPECT_EQ(b.info_string("TolvexShuffleKeyHex"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(b.info_string("TolvexBuildNumber"), std::nullopt) << "a number is not text";
  EXPECT_EQ(b.info_value("TolvexBuildNumber"), json::Value(7));
  // The value lookup accepts other types as well, so nullopt here means there is no usable value
  // at all, not just one that is not text.
  EXPECT_EQ(b.info_value("TolvexTunnelProviderBundleIdentifier"), std::nullopt);
}

TEST(Bundle, UnusableInfoAnswersNothing) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  // The duplicate key, the trailing data and the invalid UTF-8 are there because a lenient parser
  // could still find a name in them; the whole file must be refused instead.
  for (const Case c : {
           Case{"absent", nullptr},
           Case{"empty", ""},
           Case{"not JSON", "CFBundleDisplayName = Tolvex"},
           Case{"array", "[\"CFBundleDisplayName\"]"},
           Case{"text", "\"CFBundleDisplayName\""},
           Case{"truncated", "{\"CFBundleDisplayName\": \"Tol"},
           Case{"key given twice", "{\"CFBundleDisplayName\": \"A\", \"CFBundleDisplayName\": \"B\"}"},
           Case{"trailing data", "{\"CFBundleDisplayName\": \"A\"} {}"},
           Case{"invalid UTF-8", "{\"CFBundleDisplayName\": \"\xff\"}"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Keeps "absent" apart from "empty": the first writes no file, the second a file of zero
    // length.
    if (c.content) {
      ASSERT_TRUE(fs::write_atomic(fs::join(dir.path(), "Info.json"), c.content).ok());
    }
    const Bundle b = Bundle::load(dir.path());
    // The directory is still known when its Info.json is unusable.
    EXPECT_EQ(b.dir(), dir.path());
    EXPECT_EQ(b.info_string("CFBundleDisplayName"), std::nullopt);
    EXPECT_EQ(b.info_value("CFBundleDisplayName"), std::nullopt);
  }
  TempDir dir;
  // Here the path exists but cannot be read as a file, so a check for existence alone would not be
  // enough.
  ASSERT_EQ(mkdir(fs::join(dir.path(), "Info.json").c_str(), 0700), 0);
  EXPECT_EQ(Bundle::load(dir.path()).info_value("CFBundleDisplayName"), std::nullopt) << "a directory";
  EXPECT_EQ(Bundle::load("").info_value("CFBundleDisplayName"), std::nullopt);
}

TEST(Bundle, ReadsTextAndOtherValues) {
  TempDir dir;
  // The newlines around the object are plain JSON whitespace and must be accepted, unlike the
  // second object in the trailing data case. The non-ASCII name must come back unchanged.
  ASSERT_TRUE(fs::write_atomic(fs::join(dir.path(), "Info.json"),
                               "\n{\"CFBundleDisplayName\": \"Tolvex 加速\", \"Flag\": true, \"Empty\": \"\","
                               " \"List\": [\"a\"]}\n")
                  .ok());
  const Bundle b = Bundle::load(dir.path());
  EXPECT_EQ(b.info_string("CFBundleDisplayName"), "Tolvex 加速");
  // Empty text is an answer of its own and must not turn into nullopt.
  EXPECT_EQ(b.info_string("Empty"), "");
  // The key is present but holds a boolean, so only the value lookup may return it.
  EXPECT_EQ(b.info_string("Flag"), std::nullopt);
  EXPECT_EQ(b.info_value("Flag"), json::Value(true));
  EXPECT_EQ(b.info_value("List"), json::Value::array({"a"}));
  EXPECT_EQ(b.info_string("cfbundledisplayname"), std::nullopt) << "keys are exact";
}

}  // namespace
}  // namespace tvx::platform
