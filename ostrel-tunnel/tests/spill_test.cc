// The room on disk for relay data that waits: the temporary file a stream
// spills to, and the budget that all streams of a process share.
#include "agent/spill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "isolation.h"
#include "local_server.h"
#include "temp_dir.h"

namespace ostrel_tunnel_test {
namespace {

namespace ag = ostrel_tunnel_agent;
using ag::detail::SpillFile;
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string pattern(uint64_t seed, size_t n) {
  std::string s(n, '\0');
  Pattern(seed).fill(s.data(), n);
  return s;
}

// This process's descriptors whose target lies in `dir`: (fd, target).
std::vector<std::pair<int, std::string>> fds_in(const std::string& dir) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with(dir + "/")) found.emplace_back(std::stoi(e.path().filename()), target);
  }
  return found;
}

std::string read_back(SpillFile& f, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = f.read(buf);
    EXPECT_TRUE(n) << n.error().text;
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

TEST(SpillFile, BytesComeBackInOrderAcrossAppendsAndReads) {
  TempDir dir;
  auto f = SpillFile::create(dir.path());
  ASSERT_TRUE(f) << f.error().text;
  std::string sent, got;
  for (uint64_t round = 0; round < 40; ++round) {
    // Uneven pieces, several per append, some empty; reads of uneven size
    // in between, so that reading and appending overlap.
    std::vector<std::string> pieces = {pattern(round, round * 977 % 70000), "",
                                       pattern(round + 100, 13)};
    std::vector<std::span<const uint8_t>> spans;
    for (const auto& p : pieces) {
      spans.push_back(bytes_of(p));
      sent += p;
    }
    ASSERT_TRUE((*f)->append(spans, 0));
    std::vector<uint8_t> buf(round * 1237 % 50000 + 1);
    auto n = (*f)->read(buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    EXPECT_EQ((*f)->pending(), sent.size() - got.size());
  }
  got += read_back(**f, 4096);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ((*f)->pending(), 0u);
}

// The file is made in a directory of the user's own, unlinked from the
// start, and not inherited by child processes; closing it leaves nothing.
TEST(SpillFile, IsUnlinkedPrivateAndCloseOnExec) {
  TempDir base;
  const std::string dir = base.path() + "/cache/spill";
  {
    auto f = SpillFile::create(dir);
    ASSERT_TRUE(f) << f.error().text;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a name is left in the directory";
    auto fds = fds_in(dir);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(fds[0].second.ends_with(" (deleted)")) << fds[0].second;
    EXPECT_NE(::fcntl(fds[0].first, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(fds_in(dir).empty());
}

TEST(SpillFile, CannotBeMadeWhereNoDirectoryCanBe) {
  TempDir base;
  const std::string file = base.write("plain", "x");
  auto f = SpillFile::create(file + "/spill");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().text.starts_with("spill file: ")) << f.error().text;
  EXPECT_EQ(f.error().cause, ag::SpillCause::kDirectory);
}

// The directory and the path to it: a directory found in place that
// another user made, or could write to, or a link, takes no file, and
// neither does one reached through another user's directory or link:
// another user could have put it in a shared temporary directory first, or
// swap the names in a directory of theirs. Links of the user's own on the
// way are followed, wherever they lead; a directory others can write to on
// the way is passed through, since every name in it is opened once and
// looked at.
TEST(SpillFile, IsMadeOnlyInADirectoryOfTheUsersOwnReachedThroughTheUsersOwn) {
  constexpr uid_t kOther = 65534;
  // Each case sets up what it needs under `base` and returns the path to
  // make the file in; empty when it cannot be set up.
  using Make = std::function<std::string(const std::string& base)>;
  auto mk = [](const std::string& dir, mode_t mode) {
    return ::mkdir(dir.c_str(), mode) == 0 && ::chmod(dir.c_str(), mode) == 0;
  };
  auto made = [](bool ok, const std::string& path) { return ok ? path : std::string(); };
  struct Case {
    const char* name;
    Make make;
    bool usable;
    bool needs_chown = false;  // only a process that may give files away sets it up
  };
  const std::vector<Case> cases = {
      {"own, private", [&](auto& b) { return made(mk(b + "/spill", 0700), b + "/spill"); }, true},
      {"own, readable by others",
       [&](auto& b) { return made(mk(b + "/spill", 0755), b + "/spill"); }, true},
      {"missing, with missing parents", [](auto& b) { return b + "/a/b/spill"; }, true},
      {"writable by others", [&](auto& b) { return made(mk(b + "/spill", 0777), b + "/spill"); },
       false},
      {"writable by the group", [&](auto& b) { return made(mk(b + "/spill", 0770), b + "/spill"); },
       false},
      {"a link to a directory of the user's",
       [&](auto& b) {
         return made(mk(b + "/elsewhere", 0700) &&
                         ::symlink((b + "/elsewhere").c_str(), (b + "/spill").c_str()) == 0,
                     b + "/spill");
       },
       false},
      {"another user's",
       [&](auto& b) {
         return made(mk(b + "/spill", 0700) && ::chown((b + "/spill").c_str(), kOther, kOther) == 0,
                     b + "/spill");
       },
       false, true},
      {"in a directory others can write to, without the sticky bit",
       [&](auto& b) { return made(mk(b + "/shared", 0777), b + "/shared/spill"); }, true},
      {"through a link of the user's, absolute",
       [&](auto& b) {
         return made(
             mk(b + "/real", 0755) && ::symlink((b + "/real").c_str(), (b + "/cache").c_str()) == 0,
             b + "/cache/spill");
       },
       true},
      {"through a link of the user's, relative, through another",
       [&](auto& b) {
         return made(mk(b + "/real", 0755) && ::symlink("real", (b + "/one").c_str()) == 0 &&
                         ::symlink("./one/", (b + "/cache").c_str()) == 0,
                     b + "/cache/spill");
       },
       true},
      {"through a link loop",
       [&](auto& b) {
         return made(::symlink("loop", (b + "/loop").c_str()) == 0, b + "/loop/spill");
       },
       false},
      {"through another user's directory",
       [&](auto& b) {
         return made(
             mk(b + "/theirs", 0777) && ::chown((b + "/theirs").c_str(), kOther, kOther) == 0,
             b + "/theirs/spill");
       },
       false, true},
      {"through another user's link to a directory of the user's",
       [&](auto& b) {
         return made(mk(b + "/real", 0755) &&
                         ::symlink((b + "/real").c_str(), (b + "/cache").c_str()) == 0 &&
                         ::lchown((b + "/cache").c_str(), kOther, kOther) == 0,
                     b + "/cache/spill");
       },
       false, true},
      {"through a file",
       [&](auto& b) {
         return made(::close(::creat((b + "/f").c_str(), 0600)) == 0, b + "/f/spill");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    ::chmod(base.path().c_str(), 0755);
    const std::string dir = c.make(base.path());
    if (dir.empty()) {
      if (c.needs_chown && errno == EPERM) continue;  // no right to give files away here
      FAIL() << "cannot set up: " << std::strerror(errno);
    }
    auto f = SpillFile::create(dir);
    EXPECT_EQ(bool(f), c.usable) << (f ? "" : f.error().text);
    if (f) {
      // The file is in that directory, and nothing is left there by name.
      EXPECT_EQ(fds_in(std::filesystem::canonical(dir).string()).size(), 1u);
      EXPECT_TRUE(std::filesystem::is_empty(dir));
    } else {
      EXPECT_TRUE(f.error().text.starts_with("spill file: ")) << f.error().text;
      EXPECT_EQ(f.error().cause, ag::SpillCause::kDirectory);
    }
  }
}

// The file is made in the directory that was opened and looked at, with or
// without O_TMPFILE, whatever its name leads to by then: swapping the name
// for a link after the check takes the file nowhere else.
TEST(SpillFile, IsMadeInTheDirectoryOpenedNotByNameAgain) {
  for (bool tmpfile : {true, false}) {
    SCOPED_TRACE(tmpfile ? "O_TMPFILE" : "a name unlinked at once");
    TempDir base;
    const std::string dir = base.path() + "/spill", moved = base.path() + "/moved",
                      elsewhere = base.path() + "/elsewhere";
    auto opened = ag::detail::open_spill_dir(dir);
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
    const int fd = ag::detail::open_unlinked_at(*opened, tmpfile);
    ::close(*opened);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(fds_in(moved).size(), 1u);
    EXPECT_TRUE(fds_in(elsewhere).empty());
    EXPECT_TRUE(std::filesystem::is_empty(moved));
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    ::close(fd);
  }
}

// Out of descriptors, no file can be made: told as such, not as a directory
// that cannot be used.
TEST(SpillFile, WithoutADescriptorLeftTheCauseSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  TempDir dir;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  auto f = SpillFile::create(dir.path());
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().cause, ag::SpillCause::kNoDescriptor);
  EXPECT_TRUE(f.error().text.ends_with(": Too many open files (os error 24)")) << f.error().text;
}

// Space that was read back goes back to the file system a MiB at a time,
// and all of it once everything was read.
TEST(SpillFile, SpaceReadBackIsGivenBack) {
  TempDir dir;
  auto f = SpillFile::create(dir.path());
  ASSERT_TRUE(f);
  const std::string data = pattern(7, 5 * kMiB);
  const std::span<const uint8_t> piece = bytes_of(data);
  ASSERT_TRUE((*f)->append(std::span(&piece, 1), 0));
  auto fd = fds_in(dir.path()).at(0).first;
  auto allocated = [fd] {
    struct stat st {};
    ::fstat(fd, &st);
    return uint64_t(st.st_blocks) * 512;
  };
  EXPECT_GE(allocated(), 5 * kMiB);

  std::vector<uint8_t> buf(kMiB / 2 * 5);  // 2.5 MiB
  ASSERT_EQ((*f)->read(buf).value_or(0), buf.size());
  const uint64_t freed = (*f)->release_read();
  if (freed > 0) {  // file systems without hole punching keep it until the end
    EXPECT_EQ(freed, 2 * kMiB);
    EXPECT_EQ((*f)->occupied(), 3 * kMiB);
    EXPECT_LE(allocated(), 3 * kMiB + 64 * 1024);
  }
  EXPECT_EQ(read_back(**f, kMiB).size(), data.size() - buf.size());
  EXPECT_EQ((*f)->release_read(), 5 * kMiB - freed);
  EXPECT_EQ((*f)->occupied(), 0u);
  EXPECT_EQ(allocated(), 0u);
}

// An append that finds too little room fails whole: the bytes appended
// before it still read back, and nothing of it does.
TEST(SpillFile, AnAppendWithoutRoomFailsAndKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    bool small_file_system;  // a 1 MiB tmpfs
    uint64_t free_floor;
    ag::SpillCause cause;
  };
  for (const Case& c :
       {Case{"below the free floor", false, uint64_t{1} << 62, ag::SpillCause::kFreeFloor},
        Case{"a full file system", true, 0, ag::SpillCause::kWrite}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.small_file_system) {
      if (!private_mounts()) GTEST_SKIP() << "no mount namespace of the test's own";
      ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
    }
    auto f = SpillFile::create(dir.path());
    ASSERT_TRUE(f) << f.error().text;
    const std::string first = pattern(1, 1000), big = pattern(2, 2 * kMiB);
    const std::span<const uint8_t> a = bytes_of(first), b = bytes_of(big);
    ASSERT_TRUE((*f)->append(std::span(&a, 1), 0));
    auto failed = (*f)->append(std::span(&b, 1), c.free_floor);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "spill file: No space left on device (os error 28)");
    EXPECT_EQ(failed.error().cause, c.cause);
    EXPECT_EQ((*f)->pending(), first.size());
    EXPECT_EQ(read_back(**f, 4096), first);
    f->reset();
    if (c.small_file_system) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
}

// The budget's rule past its capacity: the holder holding the most is
// reset and its room taken back at once; when that is the taker itself (a
// tie included), the take fails and nothing changes. Each take that resets
// a stream, its own or others, is told to the owner once, as the disk
// bound.
TEST(SpillBudget, PastTheCapacityTheHolderHoldingTheMostGivesWay) {
  struct Case {
    const char* name;
    std::vector<uint64_t> holding;  // holder 0 takes
    uint64_t take;
    bool taken;
    std::vector<size_t> reset;
    uint64_t total_after;
  };
  const std::vector<Case> cases = {
      {"within the capacity", {10, 20, 30}, 40, true, {}, 100},
      {"another holds the most", {10, 50, 30}, 20, true, {1}, 60},
      {"two must give way, the larger first", {10, 45, 40}, 90, true, {1, 2}, 100},
      {"the taker holds the most", {50, 20, 30}, 10, false, {}, 100},
      {"the taker ties with the most", {40, 40, 20}, 10, false, {}, 100},
      {"more than the capacity alone", {0, 60}, 101, false, {}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ag::SpillCause> told;
    ag::SpillBudget budget("/unused", 100, 0, [&told](ag::SpillCause cause, const std::string&) {
      told.push_back(cause);
    });
    std::vector<size_t> reset;
    std::vector<std::unique_ptr<ag::SpillBudget::Holder>> holders;
    for (size_t i = 0; i < c.holding.size(); ++i) {
      holders.push_back(budget.enroll([&reset, i] { reset.push_back(i); }));
      ASSERT_TRUE(budget.take(*holders[i], c.holding[i]));
    }
    EXPECT_EQ(budget.take(*holders[0], c.take), c.taken);
    EXPECT_EQ(reset, c.reset);
    const bool resets = !c.taken || !c.reset.empty();
    EXPECT_EQ(told,
              resets ? std::vector{ag::SpillCause::kDiskBound} : std::vector<ag::SpillCause>{});
    EXPECT_EQ(budget.taken(), c.total_after);
    for (size_t i : c.reset) EXPECT_EQ(holders[i]->bytes(), 0u);
    EXPECT_EQ(holders[0]->bytes(), c.holding[0] + (c.taken ? c.take : 0));
  }
}

// A holder that was made to give way takes nothing more, and what it gives
// back or holds when it goes is not counted twice; any other holder's
// bytes go back as it gives them back or goes.
TEST(SpillBudget, GivingBackAndLeaving) {
  int told = 0;
  ag::SpillBudget budget("/unused", 100, 0,
                         [&told](ag::SpillCause, const std::string&) { ++told; });
  int resets = 0;
  auto big = budget.enroll([&] { ++resets; });
  auto small = budget.enroll([] {});
  ASSERT_TRUE(budget.take(*big, 70));
  ASSERT_TRUE(budget.take(*small, 20));
  ASSERT_TRUE(budget.take(*small, 30));  // `big` gives way
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(budget.taken(), 50u);
  EXPECT_EQ(budget.peak(), 90u);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(budget.take(*big, 1));
  EXPECT_EQ(told, 1) << "a holder already reset was told of again";
  budget.give_back(*big, 70);
  big.reset();
  EXPECT_EQ(budget.taken(), 50u);
  budget.give_back(*small, 15);
  EXPECT_EQ(budget.taken(), 35u);
  small.reset();
  EXPECT_EQ(budget.taken(), 0u);
}

}  // namespace
}  // namespace ostrel_tunnel_test
