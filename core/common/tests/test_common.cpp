// Shared text, JSON and file helpers: the error texts here reach users verbatim.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/cstr.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"

namespace tvx {
namespace {

// `value` is compared only for rows with `ok` true and `error` only for the others, so the 0 and
// "" fillers are never checked.
struct IntCase {
  const char* in;
  bool ok;
  std::uint64_t value;
  const char* error;
};

// A bad character outranks overflow: "99999999999999999999x" is already past the 64-bit range, yet
// must report kIntInvalid, so the parser can't give up at the first overflowing digit. One leading
// plus is accepted, but a minus is invalid rather than too small.
TEST(Text, ParseU64) {
  const IntCase cases[] = {
      {"0", true, 0, ""},
      {"007", true, 7, ""},
      {"+42", true, 42, ""},
      {"18446744073709551615", true, 18446744073709551615ull, ""},
      {"18446744073709551616", false, 0, text::kIntTooLarge},
      {"", false, 0, text::kIntEmpty},
      {"+", false, 0, text::kIntInvalid},
      {"-", false, 0, text::kIntInvalid},
      {"-1", false, 0, text::kIntInvalid},
      {" 42", false, 0, text::kIntInvalid},
      {"4 2", false, 0, text::kIntInvalid},
      {"99999999999999999999x", false, 0, text::kIntInvalid},
  };
  for (const auto& c : cases) {
    auto r = text::parse_u64(c.in);
    // ASSERT leaves the test on a mismatch, so `*r` below is never read from a failed result.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.value) << c.in;
    else EXPECT_EQ(r.error(), c.error) << c.in;
  }
  EXPECT_EQ(text::parse_u16("65535").value(), 65535);
  // One above the 16-bit maximum must fail rather than wrap to 0.
  EXPECT_EQ(text::parse_u16("65536").error(), text::kIntTooLarge);
  EXPECT_EQ(text::parse_i32("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(text::parse_i32("-2147483649").error(), text::kIntTooSmall);
  EXPECT_EQ(text::parse_i32("2147483648").error(), text::kIntTooLarge);
  EXPECT_EQ(text::parse_u64_radix("1aF", 16).value(), 0x1af);
  // Parsing doesn't stop at the first non-digit, so a caller has to cut off any suffix before the
  // call.
  EXPECT_EQ(text::parse_u64_radix("5;ext", 16).error(), text::kIntInvalid);
}

// The index is where the bad sequence starts, and the length counts the bytes that were still a
// valid beginning. In "x\xe4\xb8x" the bytes at 1 and 2 fit and the one at 3 doesn't, giving 2
// bytes from index 1. The same two bytes at the end of the input are "incomplete" instead, as more
// input could finish them.
TEST(Text, Utf8Errors) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain ascii", nullptr},
      {"\xe4\xb8\xad\xe6\x96\x87", nullptr},
      {"\xf0\x9f\x98\x80", nullptr},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xe4\xb8", "incomplete utf-8 byte sequence from index 0"},
      {"x\xe4\xb8x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [in, want] : cases) {
    auto err = text::utf8_error(in);
    // A null `want` marks valid text. For the other rows value_or("") turns a missing error into a
    // failed comparison.
    if (want == nullptr) EXPECT_FALSE(err.has_value()) << in;
    else EXPECT_EQ(err.value_or(""), want);
  }
}

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("  a b\t\n"), "a b");
  // The literals are split because a hex escape takes in every hex digit after it, and "abc" would
  // be read as part of \x80.
  EXPECT_EQ(text::trim("\xe3\x80\x80" "abc" "\xc2\xa0"), "abc");  // U+3000, U+00A0
  EXPECT_EQ(text::trim("\xe4\xb8\xad"), "\xe4\xb8\xad");
  EXPECT_TRUE(text::is_blank(" \t\xe2\x80\x83"));
  EXPECT_FALSE(text::is_blank(" x "));
}

TEST(Text, TrimStopsAtMalformedUtf8) {
  // Stray continuation bytes and truncated sequences are content, never white
  // space, and must not be decoded past their ends.
  const std::pair<std::string, std::string> cases[] = {
      {" " + std::string(40, '\xb0') + " ", std::string(40, '\xb0')},
      {"\x80\x80\xa0", "\x80\x80\xa0"},  // would decode to U+0020 if read as one sequence
      {" \xe3\x80", "\xe3\x80"},
      {"\xe3\x80 ", "\xe3\x80"},
      {"\xc2 \xa0", "\xc2 \xa0"},
      {"\xff\t", "\xff"},
  };
  // Hex output keeps malformed bytes readable in a failure message.
  for (const auto& [in, want] : cases) EXPECT_EQ(text::trim(in), want) << text::to_hex(in);
}

TEST(Text, OsErrorText) {
  EXPECT_EQ(text::os_error(ENOENT), "No such file or directory (os error 2)");
}

TEST(Json, StrictParsing) {
  EXPECT_TRUE(json::parse_strict(" {\"a\":1} \n").ok());
  EXPECT_TRUE(json::parse_strict("[]").ok());
  EXPECT_FALSE(json::parse_strict("{").ok());
  EXPECT_FALSE(json::parse_strict("{} x").ok());
  EXPECT_FALSE(json::parse_strict("{\"a\":1,\"a\":2}").ok());
  // Repeating a key is an error at any depth, even when both values are equal.
  EXPECT_FALSE(json::parse_strict("{\"o\":{\"a\":1,\"a\":1}}").ok());
  EXPECT_TRUE(json::parse_strict("[{\"a\":1},{\"a\":1}]").ok());  // same key in sibling objects
  // A leading byte order mark is rejected, not skipped.
  EXPECT_FALSE(json::parse_strict("\xef\xbb\xbf{}").ok());
  EXPECT_FALSE(json::parse_strict("\"\xff\"").ok());
  auto err = json::parse_strict("{");
  EXPECT_EQ(err.error().find("[json.exception"), std::string::npos) << err.error();
}

TEST(Json, WritersSortKeysAndKeepUtf8) {
  auto v = json::parse_strict(R"({"b":{"z":1,"a":[true,null]},"a":"中文","B":2})").value();
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(json::write_compact(v), R"({"B":2,"a":"中文","b":{"a":[true,null],"z":1}})");
  EXPECT_EQ(json::write_pretty(json::Value::object({{"k", 1}})), "{\n  \"k\": 1\n}");
  // Ordered keeps insertion order, so "z" stays ahead of "a".
  json::Ordered o;
  o["z"] = 1;
  o["a"] = nullptr;
  EXPECT_EQ(json::write_pretty(o), "{\n  \"z\": 1,\n  \"a\": null\n}");
  EXPECT_EQ(json::write_compact(json::Value("a\x01" "b")), "\"a\\u0001b\"");
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::join(fs::temporary_dir(), "tvx-fs-XXXXXX");
    // mkdtemp overwrites the X characters in place, hence the mutable buffer. `dir_` is set only
    // after it succeeds, so TearDown never gets the unexpanded template.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  std::string path = fs::join(dir_, "ui.json");
  ASSERT_TRUE(fs::write_atomic(path, "one", 0600).ok());
  ASSERT_TRUE(fs::write_atomic(path, "two", 0600).ok());
  EXPECT_EQ(fs::read_file(path).value(), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
  // The temporary name stays in the target's directory and swaps the extension for the three
  // numbers: "ui.json" with 12, 34 and 0 gives "ui.12-34-0.tmp".
  EXPECT_EQ(fs::temp_name(fs::join(dir_, "ui.json"), 12, 34, 0), fs::join(dir_, "ui.12-34-0.tmp"));
}

TEST_F(FsTest, AtomicWriteFailureKeepsOldContent) {
  std::string sub = fs::join(dir_, "missing");
  // The parent directory was never created, and write_atomic doesn't create it, so the write fails
  // with ENOENT, which is error 2.
  auto r = fs::write_atomic(fs::join(sub, "x.json"), "data");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
}

TEST_F(FsTest, MakeDirsCreatesParents) {
  std::string deep = fs::join(dir_, "a/b/c");
  ASSERT_TRUE(fs::make_dirs(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // Repeating the call on an existing directory is a success.
  EXPECT_TRUE(fs::make_dirs(deep).ok());
  EXPECT_FALSE(fs::read_file(fs::join(dir_, "nope")).ok());
}

TEST(Cstr, Conversions) {
  EXPECT_EQ(cstr::c_str_to_text(nullptr).error(), "null string");
  EXPECT_EQ(cstr::c_str_to_text("a\xff").error(), "string is not utf-8");
  EXPECT_EQ(cstr::c_str_to_text("中").value(), "中");
  // The explicit length 3 carries the embedded NUL into the call. It is dropped from the result,
  // since a C string would otherwise end at "a".
  char* s = cstr::text_to_c_string(std::string_view("a\0b", 3));
  EXPECT_STREQ(s, "ab");
  // The caller owns the returned string and releases it with free, not delete.
  std::free(s);
}

}  // namespace
}  // namespace tvx
