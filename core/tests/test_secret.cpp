// Secrets leave nothing behind: every buffer a secret gives back to the heap
// is zero, whichever way it goes, and the core's C strings are wiped when
// released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/secret.h"
#include "cannot_run.h"
#include "support/temp_dir.h"
#include "tvx_client.h"

namespace tvx {
namespace {

// Counts the buffers handed back and those of them that still held a byte
// other than zero; it looks at each one before it is freed.
struct FreedBuffers {
  int freed = 0;
  // Counts buffers, not bytes: the scan stops at the first byte that is not zero.
  int dirty = 0;
};
// Global because containers copy and rebind their allocators freely, and all those copies have to
// report to one tally.
FreedBuffers g_freed;

template <class T>
struct InspectingAllocator {
  using value_type = T;
  InspectingAllocator() = default;
  // Containers may rebind the allocator to another element type, which needs this conversion.
  template <class U>
  InspectingAllocator(const InspectingAllocator<U>&) {}  // NOLINT
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  // `n` is the allocated element count, not the length of the value, so stale bytes beyond the end
  // of a shortened value are inspected too.
  void deallocate(T* p, std::size_t n) {
    ++g_freed.freed;
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n * sizeof(T); ++i) {
      if (bytes[i] != 0) {
        ++g_freed.dirty;
        break;
      }
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const InspectingAllocator<U>&) const {
    // The allocator has no state, so any instance can free another's memory and a move may hand
    // over the buffer itself.
    return true;
  }
};

using Text = std::basic_string<char, std::char_traits<char>, InspectingAllocator<char>>;
using Bytes = std::vector<std::uint8_t, InspectingAllocator<std::uint8_t>>;
using InspectedText = Secret<Text>;
using InspectedBytes = Secret<Bytes>;

// Longer than any in-place string buffer, so every value lives on the heap.
const Text kLong(64, 'k');
// Too long for a buffer sized for kLong, so assigning it over that value forces a new allocation.
const Text kLonger(200, 'L');
// Fits into the buffer of kLonger, which may then be reused with old characters left past position
// 20 unless they are wiped.
const Text kShortAfterLong(20, 's');

// Each case puts values on the heap and lets them go out of scope before it returns, so the tally
// is complete when it is checked.
TEST(Secret, EveryFreedBufferIsZero) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"dropped", [] { InspectedText s(kLong); }},
      {"moved into another, both dropped",
       [] {
         InspectedText a(kLong);
         InspectedText b(std::move(a));
       }},
      {"moved over a held value",
       [] {
         InspectedText a(kLong), b(kLonger);
         b = std::move(a);
       }},
      {"copied over a held value",
       [] {
         InspectedText a(kLonger), b(kLong);
         b = a;
       }},
      {"replaced by a longer value (the old buffer is freed)",
       [] {
         InspectedText s(kLong);
         s.assign(kLonger);
       }},
      {"a shorter value after a longer one, then dropped",
       [] {
         InspectedText s(kLonger);
         s.assign(kShortAfterLong);
       }},
      {"cleared, then dropped",
       [] {
         InspectedText s(kLong);
         s.clear();
       }},
      {"bytes dropped", [] { InspectedBytes b(Bytes(64, 0xab)); }},
      {"bytes moved over held bytes",
       [] {
         // The temporaries use the inspecting allocator as well, so a copy of them freed with its
         // bytes intact would count as dirty.
         InspectedBytes a(Bytes(64, 0xab)), b(Bytes(300, 0xcd));
         b = std::move(a);
       }},
      {"bytes replaced by more bytes",
       [] {
         InspectedBytes b(Bytes(64, 0xab));
         // This source uses the standard allocator, so its own buffer, freed unwiped, stays out of
         // the tally.
         const std::vector<std::uint8_t> more(500, 0xef);
         b.assign(more);
       }},
      {"a plain string wiped, then dropped",
       [] {
         Text t(kLonger);
         // Shrinking keeps the allocation, so most of the 200 old characters are still there past
         // the new end.
         t.resize(3);  // the tail beyond the value is wiped too
         wipe(t);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case from zero, or a dirty buffer would also fail the cases after it.
    g_freed = {};
    c.run();
    EXPECT_GT(g_freed.freed, 0) << "the case freed nothing, so it showed nothing";
    EXPECT_EQ(g_freed.dirty, 0);
  }
}

// The counterpart to the wiping: moving empties the source, copying leaves it intact, and a
// replaced copy does not affect the original.
TEST(Secret, KeepsItsValueUntilReplaced) {
  InspectedText a(kLong);
  InspectedText b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT: moved from on purpose
  EXPECT_EQ(b.value(), kLong);
  InspectedText c;
  c = b;
  EXPECT_EQ(c.value(), kLong);
  EXPECT_EQ(b.value(), kLong);
  c.assign(kShortAfterLong);
  EXPECT_EQ(c.value(), kShortAfterLong);
  SecretText t("token");
  EXPECT_EQ(t, "token");
  EXPECT_EQ(std::string_view(t), "token");
}

// Strings are emptied at every depth, whatever their key; keys, numbers and the document's shape
// stay.
TEST(Secret, WipesEveryTextOfADocument) {
  json::Value doc = {{"loginToken", "t0ken"}, {"n", 3}, {"list", {"a", {{"deep", "secret"}}}}};
  wipe(doc);
  EXPECT_EQ(doc, (json::Value{{"loginToken", ""}, {"n", 3}, {"list", {"", {{"deep", ""}}}}}));
}

// The sanitizer's allocator calls this hook on every free, before the block
// goes: the test watches one block there. Only sanitized builds have it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

std::atomic<const void*> g_watched{nullptr};
// Set before g_watched, because the hook reads the size as soon as the pointer matches.
std::size_t g_watched_size = 0;
std::atomic<bool> g_seen{false};
// Static storage lets the hook keep a copy without allocating inside the allocator.
unsigned char g_seen_bytes[4096];

void on_malloc(const volatile void*, std::size_t) {}
void on_free(const volatile void* p) {
  if (p == nullptr || p != g_watched.load()) return;
  std::memcpy(g_seen_bytes, const_cast<const void*>(p), g_watched_size);
  g_seen = true;
}

TEST(StringFree, WipesTheReplyBeforeItIsFreed) {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
    TVX_CANNOT_RUN("needs the sanitizer's free hook (a TOLVEX_SANITIZE build)");
  }
  // A static local installs the hooks once, even if the test is repeated in the same process.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
  testing::TempDir dir;
  TvxClientHandle* h = tvx_client_create(json::write_compact(json::Value{{"data_dir", dir.path()}}).c_str());
  ASSERT_NE(h, nullptr);
  // An ordinary command, an unknown one and text that is not JSON: each has to return a reply that
  // the caller releases.
  for (const char* request : {R"({"op":"snapshot"})", R"({"op":"no_such_command"})", "not json"}) {
    SCOPED_TRACE(request);
    char* reply = tvx_client_invoke(h, request);
    ASSERT_NE(reply, nullptr);
    // Measured before the release, since the wiped text would have length zero.
    const std::size_t n = std::strlen(reply);
    ASSERT_GT(n, 0u);
    // The hook copies this many bytes without a bounds check of its own.
    ASSERT_LT(n, sizeof g_seen_bytes);
    g_seen = false;
    g_watched_size = n;
    g_watched = reply;
    tvx_string_free(reply);
    // Stop watching at once, as the allocator may hand the same address out again.
    g_watched = nullptr;
    ASSERT_TRUE(g_seen) << "the free was not seen";
    EXPECT_EQ(std::count(g_seen_bytes, g_seen_bytes + n, 0), static_cast<std::ptrdiff_t>(n));
  }
  tvx_client_destroy(h);
  // Releasing a null string must be harmless.
  tvx_string_free(nullptr);
}

}  // namespace
}  // namespace tvx
