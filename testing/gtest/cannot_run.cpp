#include "cannot_run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tvx::testing {
namespace {

bool set_and_not(const char* name, std::initializer_list<const char*> off) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  for (const char* o : off) {
    if (std::string(v) == o) return false;
  }
  return true;
}

}  // namespace

bool skips_fail() { return set_and_not("CI", {"0", "false"}) || set_and_not("TOLVEX_NO_SKIP", {"0"}); }

int run_all_tests() {
  int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const int skipped = unit.skipped_test_count();
  if (skipped == 0) return rc;
  if (skips_fail()) {
    // Also catches a bare GTEST_SKIP that bypassed TVX_CANNOT_RUN.
    std::printf("[  FAILED  ] %d test%s skipped, and skips fail under CI:\n", skipped, skipped == 1 ? "" : "s");
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const ::testing::TestInfo& t = *suite.GetTestInfo(j);
        if (t.result()->Skipped()) std::printf("[  FAILED  ] %s.%s\n", suite.name(), t.name());
      }
    }
    std::fflush(stdout);
    return 1;
  }
  // Only a run where nothing failed may be reported as skipped: ctest's skip
  // pattern wins over the exit status.
  if (rc == 0) {
    std::printf("[  SKIPPED ] %d test%s did not run here\n", skipped, skipped == 1 ? "" : "s");
    std::fflush(stdout);
  }
  return rc;
}

}  // namespace tvx::testing
