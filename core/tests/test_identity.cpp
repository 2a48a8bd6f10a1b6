// Device and install identifiers: format, stability and replacement of bad files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/text.h"
#include "identity/identity.h"
#include "support/temp_dir.h"

namespace tvx {
namespace {

using testing::TempDir;

// Checks the form a newly made identifier must have, which is stricter than is_uuid_text: lower
// case only, version 4, and the standard variant. The length is asserted first because the checks
// below index into the text; a failed assertion leaves this helper, not the calling test.
void expect_fresh_v4(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_TRUE(identity::is_uuid_text(id)) << id;
  // With hyphens at 8, 13, 18 and 23, index 14 is the first digit of the third group (the version)
  // and index 19 the first of the fourth. The variant's top bits are 10, so that digit can only be
  // 8, 9, a or b.
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
}

// Fixed inputs show which bits are overwritten: all ones prove that bits are cleared, all zeros
// that bits are set.
TEST(Identity, FormatStampsVersionAndVariant) {
  unsigned char ones[16];
  unsigned char zeros[16] = {};
  for (auto& b : ones) b = 0xFF;
  EXPECT_EQ(identity::format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(identity::format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  unsigned char seq[16];
  // The bytes run 00, 11, 22 up to ff. Byte 6 goes from 66 to 46, as its high half becomes the
  // version; byte 8 is 88, whose top bits are already 10, so it stays.
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ(identity::format_uuid_v4(seq), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Identity, RandomUuidsAreV4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = identity::random_uuid();
    ASSERT_TRUE(id) << id.error();
    expect_fresh_v4(*id);
    // The set drops duplicates, so a size of 64 after the loop means that no identifier came
    // twice.
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);

  // Python's own UUID parser agrees on version and variant.
  std::string joined;
  for (const auto& id : seen) joined += id + ",";
  // The last comma has to go, or the split in the script would yield an empty entry that Python's
  // parser rejects.
  joined.pop_back();
  const char* script = R"(
import sys, uuid
ids = sys.argv[1].split(',')
print(all(uuid.UUID(i).version == 4 and uuid.UUID(i).variant == uuid.RFC_4122 and str(uuid.UUID(i)) == i for i in ids))
)";
  EXPECT_EQ(testing::run_python(script, joined), "True\n");
}

// Both letter cases are accepted. The rejected texts each break the rule in their own way: a digit
// beyond f, 36 digits without hyphens, 31 digits, one character too many, an underscore in place
// of the last hyphen, and nothing at all.
TEST(Identity, UuidTextRule) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f0e0d0c-0b0a-4908-8706-050403020100", true},
      {"0F0E0D0C-0B0A-4908-8706-050403020100", true},
      {"0f0e0d0c-0b0a-4908-8706-05040302010g", false},
      {"0f0e0d0c0b0a490887060504030201000000", false},
      {"0f0e0d0c0b0a4908870605040302010", false},
      {"0f0e0d0c-0b0a-4908-8706-0504030201001", false},
      {"0f0e0d0c-0b0a-4908-8706_050403020100", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(identity::is_uuid_text(c.text), c.ok) << c.text;
}

// Missing parent folders are created as well, and each file holds the bare identifier with no
// newline after it.
TEST(Identity, FreshDirectoryGetsTwoFiles) {
  TempDir tmp;
  std::string dir = tmp.file("a/b/data");
  auto ids = identity::load_or_create(dir);
  ASSERT_TRUE(ids) << ids.error();
  expect_fresh_v4(ids->device_id);
  expect_fresh_v4(ids->install_id);
  EXPECT_NE(ids->device_id, ids->install_id);
  EXPECT_EQ(tmp.read("a/b/data/device.id"), ids->device_id);
  EXPECT_EQ(tmp.read("a/b/data/install.id"), ids->install_id);

  // The second load has to find the files of the first; new identifiers here would mean the device
  // changes its identity at each start.
  auto again = identity::load_or_create(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, ids->device_id);
  EXPECT_EQ(again->install_id, ids->install_id);
}

// Surrounding whitespace is tolerated and stays in the file, while text that is not an identifier
// is replaced on disk by a new one.
TEST(Identity, ExistingFileIsKeptOrReplaced) {
  const std::string good = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const struct {
    const char* name;
    std::string content;
    bool kept;  // the file is left byte for byte and its trimmed text is used
  } cases[] = {
      {"exact", good, true},
      {"newline", good + "\n", true},
      {"spaces", "  " + good + " \t", true},
      {"upper", "0F0E0D0C-0B0A-4908-8706-050403020100", true},
      {"non-hex digit", "0f0e0d0c-0b0a-4908-8706-05040302010g", false},
      {"no hyphens", "0f0e0d0c0b0a49088706050403020100", false},
      {"empty", "", false},
      {"not utf-8", "\xff" + good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("device.id", c.content);
    auto id = identity::load_or_create_id(tmp.file("device.id"));
    ASSERT_TRUE(id) << id.error();
    if (c.kept) {
      // The text is trimmed but not otherwise normalised: the upper-case identifier comes back in
      // upper case.
      EXPECT_EQ(*id, std::string(text::trim(c.content)));
      EXPECT_EQ(tmp.read("device.id"), c.content);
    } else {
      expect_fresh_v4(*id);
      // The returned identifier must be the one stored, or the next load would give a different
      // one.
      EXPECT_EQ(tmp.read("device.id"), *id);
    }
  }
}

// A link in place of an identifier file is never read through nor written
// through: the link itself is replaced by a regular file, its target stays.
TEST(Identity, LinkInPlaceOfAFileIsReplacedAndItsTargetKept) {
  const std::string good = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const struct {
    const char* name;
    const char* file;
    std::string target_content;  // empty: the link dangles
  } cases[] = {
      {"device.id to a file", "device.id", "precious data"},
      {"device.id to a valid identifier", "device.id", good},
      {"install.id to a file", "install.id", "precious data"},
      {"dangling device.id", "device.id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string target = tmp.file("elsewhere");
    // The mode, 0640, is set explicitly so that a change of permissions made through the link
    // would show up below.
    if (!c.target_content.empty()) {
      tmp.write("elsewhere", c.target_content);
      std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read);
    }
    std::filesystem::create_symlink(target, tmp.file(c.file));

    auto ids = identity::load_or_create(tmp.path());
    ASSERT_TRUE(ids) << ids.error();
    // Only the linked file's identifier is examined here; the other file does not exist beforehand
    // and is created by the same load.
    const std::string& id = std::string(c.file) == "device.id" ? ids->device_id : ids->install_id;
    expect_fresh_v4(id);
    // Both checks are needed, since is_regular_file follows links and would also accept a link to
    // a regular file.
    EXPECT_FALSE(std::filesystem::is_symlink(tmp.file(c.file)));
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp.file(c.file)));
    EXPECT_EQ(tmp.read(c.file), id);
    if (c.target_content.empty()) {
      EXPECT_FALSE(std::filesystem::exists(target)) << "nothing made at the link's target";
    } else {
      EXPECT_EQ(tmp.read("elsewhere"), c.target_content);
      EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read);
    }
    // Nothing but the two files and the target is left in the folder.
    std::set<std::string> names;
    // A temporary file left over from replacing the link would appear in this listing.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
    std::set<std::string> want{"device.id", "install.id"};
    if (!c.target_content.empty()) want.insert("elsewhere");
    EXPECT_EQ(names, want);
  }
}

// Equal identifiers are reported, not repaired. The second file's extra newline shows that the
// trimmed values are compared, not the raw bytes.
TEST(Identity, EqualIdsFailAndLeaveFiles) {
  TempDir tmp;
  const std::string same = "0f0e0d0c-0b0a-4908-8706-050403020100";
  tmp.write("device.id", same);
  tmp.write("install.id", same + "\n");
  auto ids = identity::load_or_create(tmp.path());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "device and install ids collided");
  EXPECT_EQ(tmp.read("device.id"), same);
  EXPECT_EQ(tmp.read("install.id"), same + "\n");
}

TEST(Identity, UnwritableFileIsAnError) {
  TempDir tmp;
  // A directory in place of the file can be neither read nor replaced, even by root.
  std::filesystem::create_directory(tmp.file("device.id"));
  auto ids = identity::load_or_create(tmp.path());
  ASSERT_FALSE(ids);
  // On Linux, error 21 is EISDIR, so the message must carry the system's own reason.
  EXPECT_NE(ids.error().find("(os error 21)"), std::string::npos) << ids.error();
}

}  // namespace
}  // namespace tvx
