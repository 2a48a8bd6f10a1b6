/*
 * Checks the small parsing and validation pieces around a tunnel process: its command line, the
 * clock comparison that notices a sleep, profile and bundle ids, and the line framing of control
 * messages. The tests share one fixed profile id and do not depend on each other. Most feed
 * literal values to a function, while the last runs a writer thread against a reader over a socket
 * pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "provider_runtime/args.h"
#include "provider_runtime/suspend.h"
#include "vpn/control.h"
#include "vpn/layout.h"

namespace tvx::platform {
namespace {

const std::string kId = "0f8d5e52-4a8e-4e58-9d1d-3c2b1a0f9e77";

TEST(TunnelArgs, OnlyPathsAndAProfileId) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"--profile", kId, "--socket", "/run/t.sock", "--state-dir", "/s"}, true},
      {{"--state-dir", "/s", "--socket", "/run/t.sock", "--profile", kId}, true},
      {{"--profile", "../../etc", "--socket", "/run/t.sock", "--state-dir", "/s"}, false},
      {{"--profile", kId, "--socket", "rel.sock", "--state-dir", "/s"}, false},
      {{"--profile", kId, "--socket", "/run/t.sock"}, false},
      {{"--profile", kId, "--socket", "/run/t.sock", "--state-dir"}, false},
      {{"--profile", kId, "--socket", "/run/t.sock", "--state-dir", "/s", "--token", "x"}, false},
  };
  for (const auto& c : cases) {
    // Slot 0 is the program name, as in main, so the cases list only the real arguments. The
    // pointers borrow from c.argv, which outlives the call.
    std::vector<char*> argv{const_cast<char*>("tolvex-tunnel")};
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    auto r = runtime::parse_args(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(r.ok(), c.ok) << ::testing::PrintToString(c.argv);
    if (r) {
      EXPECT_EQ(*r, (runtime::Args{kId, "/run/t.sock", "/s"}));
    }
  }
}

TEST(SuspendDetector, WakesOnlyWhenBootTimeRunsAheadByMoreThanTheThreshold) {
  const std::uint64_t s = 1'000'000'000;
  runtime::SuspendDetector d(3 * s);
  // (boottime, monotonic) readings two seconds apart.
  EXPECT_FALSE(d.observe(100 * s, 90 * s));  // first reading: nothing to compare
  EXPECT_FALSE(d.observe(102 * s, 92 * s));  // no sleep
  // Boot time grew 5 s (102 to 107) and monotonic time 2 s (92 to 94). The 3 s gap equals the
  // threshold, and only a larger one counts.
  EXPECT_FALSE(d.observe(107 * s, 94 * s));  // slept exactly 3 s: not more
  EXPECT_TRUE(d.observe(114 * s, 96 * s));   // slept 5 s
  // Readings are compared with the previous one, not the first: measured from the first, boot time
  // would be 8 s ahead here and this would wake again.
  EXPECT_FALSE(d.observe(116 * s, 98 * s));  // awake again
}

TEST(ProfileIds, MadeIdsAreValidAndDistinct) {
  for (const char* bad : {"", "0F8D5E52-4A8E-4E58-9D1D-3C2B1A0F9E77", "0f8d5e52-4a8e-4e58-9d1d-3c2b1a0f9e7",
                          "0f8d5e52/4a8e-4e58-9d1d-3c2b1a0f9e77", "../../../../../../../../../../../../x"}) {
    EXPECT_FALSE(vpn::valid_profile_id(bad)) << bad;
  }
  std::string a = vpn::new_profile_id(), b = vpn::new_profile_id();
  EXPECT_TRUE(vpn::valid_profile_id(a)) << a;
  EXPECT_NE(a, b);
  // Index 14 follows 8 digits, a dash, 4 digits and a dash, which is where a UUID keeps its
  // version.
  EXPECT_EQ(a[14], '4');  // random UUID
  for (const char* bad : {"", ".hidden", "a/b", "..", "com.x tunnel"}) EXPECT_FALSE(vpn::valid_bundle_id(bad)) << bad;
  EXPECT_TRUE(vpn::valid_bundle_id("com.tolvex.corvane.tunnel"));
}

TEST(ControlLines, SplitsTheStreamAndStopsAtAnOverlongLine) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Writing needs its own thread because the huge line may not fit in the socket buffer, and the
  // write would then block before the reader had started.
  std::thread writer([fd = fds[1]] {
    EXPECT_TRUE(vpn::write_line(fd, R"({"op":"status"})"));
    EXPECT_TRUE(vpn::write_line(fd, ""));
    std::string huge(vpn::kMaxLineBytes + 10, 'x');
    // The reader gives up before reading it all.
    vpn::write_line(fd, huge);
    close(fd);
  });
  vpn::LineReader reader(fds[0]);
  EXPECT_EQ(reader.next(), R"({"op":"status"})");
  EXPECT_EQ(reader.next(), "");
  // No value means the stream is over for the reader, unlike the empty line above, which is a
  // valid result.
  EXPECT_FALSE(reader.next().has_value());  // not the line of a peer that floods us
  // Close before joining: a writer still blocked on a full buffer then gets an error and ends,
  // whereas joining first could wait forever.
  close(fds[0]);
  writer.join();
}

}  // namespace
}  // namespace tvx::platform
