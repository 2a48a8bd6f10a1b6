// A gtest whose cases skip, fail or pass as its environment says, for the
// check of how runs with skips end (skip_accounting.cmake).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cannot_run.h"

namespace {

bool set(const char* name) { return std::getenv(name) != nullptr; }

TEST(Sample, Passes) { SUCCEED(); }

TEST(Sample, CannotRun) {
  if (set("TVX_SAMPLE_CANNOT_RUN")) TVX_CANNOT_RUN("the sample's reason");
}

TEST(Sample, BareSkip) {
  if (set("TVX_SAMPLE_BARE_SKIP")) GTEST_SKIP() << "a skip without the helper";
}

TEST(Sample, Fails) {
  if (set("TVX_SAMPLE_FAIL")) FAIL() << "the sample's failure";
}

}  // namespace
