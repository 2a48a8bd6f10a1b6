// gtest's main with the account of skipped tests (cannot_run.h).
#include <gtest/gtest.h>

#include "cannot_run.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return ::tvx::testing::run_all_tests();
}
