// Where a share's visitors' data waits on disk: the user's cache, else a
// directory of the user's own under the temporary directory.
#include <gtest/gtest.h>

#include "share/share_manager.h"

namespace {

TEST(SpillDir, TheUsersCacheComesFirst) {
  struct Case {
    const char* xdg_cache_home;
    const char* home;
    const char* tmpdir;
    const char* want;
  };
  const Case cases[] = {
      {"/x/cache", "/h", "/t", "/x/cache/kestrav/spill"},
      // XDG_CACHE_HOME counts only as an absolute path.
      {"cache", "/h", "/t", "/h/.cache/kestrav/spill"},
      {"", "/h", "/t", "/h/.cache/kestrav/spill"},
      {"", "", "/t", "/t/kestrav-1000-spill"},
      {"", "", "tmp", "/tmp/kestrav-1000-spill"},
      {"", "", "", "/tmp/kestrav-1000-spill"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share::spill_dir_for(c.xdg_cache_home, c.home, c.tmpdir, 1000), c.want)
        << c.xdg_cache_home << " | " << c.home << " | " << c.tmpdir;
  }
}

}  // namespace
