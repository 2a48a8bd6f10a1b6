#pragma once
// A test that cannot run on this machine (no root, no network namespace, not
// an end-to-end build) skips, except under CI, where it fails: a skipped test
// exits 0, and CI must not go green on tests that never ran.
//
//   if (auto why = enter_private_network()) TVX_CANNOT_RUN(*why);

#include <gtest/gtest.h>

namespace tvx::testing {

// True when skips must fail: CI is set (and not "0" or "false") or
// TOLVEX_NO_SKIP is set (and not "0"), as scripts/test does.
bool skips_fail();

// RUN_ALL_TESTS, then the account of skipped tests: under CI any skip fails
// the run; elsewhere a run with skips and no failure ends with the line
// "[  SKIPPED ] N tests did not run here", which ctest reports as skipped.
int run_all_tests();

}  // namespace tvx::testing

#define TVX_CANNOT_RUN(why)                                                  \
  do {                                                                       \
    if (::tvx::testing::skips_fail()) {                                      \
      FAIL() << "cannot run here, and skips fail under CI: " << (why);       \
    } else {                                                                 \
      GTEST_SKIP() << (why);                                                 \
    }                                                                        \
  } while (0)
