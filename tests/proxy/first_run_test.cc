/*
 * Checks that the first run can be claimed once per home folder and that a claim which cannot be
 * recorded is refused. Each test points the paths at a temporary folder, so the marker file is the
 * state carried from one claim to the next.
 */
#include "proxy/first_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/process.h"

namespace {

using kestrav_test::read_file;
using kestrav_test::TempDir;

namespace fs = std::filesystem;

TEST(FirstRun, ClaimedOnceThenNeverAgain) {
  TempDir home;
  platform::Paths paths{home.path()};
  std::string marker = *paths.first_run_marker();
  EXPECT_EQ(marker,
            home.path() + "/Library/Application Support/dev.kestrav.app/.first-run-complete");
  EXPECT_TRUE(proxy::claim_first_run(paths));
  EXPECT_EQ(read_file(marker), "1");
  EXPECT_FALSE(proxy::claim_first_run(paths));
  EXPECT_FALSE(proxy::claim_first_run(paths));
  // Removing the marker makes the next claim succeed, so the answer comes from the file and not
  // from a flag in memory.
  fs::remove(marker);
  EXPECT_TRUE(proxy::claim_first_run(paths));
}

TEST(FirstRun, NoHomeOrUnwritableFolderIsFalse) {
  EXPECT_FALSE(proxy::claim_first_run(platform::Paths{}));
  TempDir scratch;
  // "Library" is a file: the folder cannot be created.
  kestrav_test::write_file(scratch.path() + "/Library", "x");
  platform::Paths paths{scratch.path()};
  EXPECT_FALSE(proxy::claim_first_run(paths));
  EXPECT_FALSE(fs::exists(*paths.first_run_marker()));
}

// HOME unset or empty: nothing is written anywhere, not even relative to
// the working directory.
TEST(FirstRun, UnsetOrEmptyHomeWritesNothing) {
  TempDir scratch;
  // A marker written to a relative path would land in this folder, where the last check finds it.
  ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
  // The cast gives both list elements one type; a bare nullptr beside "" would not compile in this
  // loop.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_FALSE(proxy::claim_first_run(platform::Paths::from_environment()));
  }
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
