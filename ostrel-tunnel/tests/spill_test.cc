// The room on disk for relay data that waits: the temporary file a stream
// spills to, and the budget that all streams of a process share.
#include "agent/spill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// True where a mount made now stays inside the test: the test runs in a
// mount namespace of its own (as the suite's test main arranges).
bool private_mounts() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/mnt", ec) !=
         std::filesystem::read_symlink("/proc/1/ns/mnt", ec);
}

std::string read_back(SpillFile& f, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = f.read(buf);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

TEST(SpillFile, BytesComeBackInOrderAcrossAppendsAndReads) {
  TempDir dir;
  auto f = SpillFile::create(dir.path());
  ASSERT_TRUE(f) << f.error();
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
    ASSERT_TRUE(f) << f.error();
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
  EXPECT_TRUE(f.error().starts_with("spill file: ")) << f.error();
}

// A directory found in place that another user made, or could write to,
// or a link, takes no file: another user could have put it in a shared
// temporary directory first.
TEST(SpillFile, IsMadeOnlyInADirectoryOfTheUsersOwn) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& dir, const std::string& base)> make;  // false: skip
    bool usable;
  };
  const std::vector<Case> cases = {
      {"own, private", [](auto& dir, auto&) { return ::mkdir(dir.c_str(), 0700) == 0; }, true},
      {"own, readable by others",
       [](auto& dir, auto&) {
         return ::mkdir(dir.c_str(), 0755) == 0 && ::chmod(dir.c_str(), 0755) == 0;
       },
       true},
      {"writable by others",
       [](auto& dir, auto&) {
         return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0777) == 0;
       },
       false},
      {"writable by the group",
       [](auto& dir, auto&) {
         return ::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0770) == 0;
       },
       false},
      {"a link to a directory of the user's",
       [](auto& dir, auto& base) {
         const std::string target = base + "/elsewhere";
         return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), dir.c_str()) == 0;
       },
       false},
      {"another user's",
       [](auto& dir, auto&) {
         // Only a process that may give files away can set this up.
         return ::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), 65534, 65534) == 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    ::chmod(base.path().c_str(), 0755);
    const std::string dir = base.path() + "/spill";
    if (!c.make(dir, base.path())) {
      if (std::string(c.name) == "another user's") continue;  // no right to chown here
      FAIL() << "cannot set up: " << std::strerror(errno);
    }
    auto f = SpillFile::create(dir);
    EXPECT_EQ(bool(f), c.usable) << (f ? "" : f.error());
    if (!f) {
      EXPECT_TRUE(f.error().starts_with("spill file: ")) << f.error();
    }
  }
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
  };
  for (const Case& c : {Case{"below the free floor", false, uint64_t{1} << 62},
                        Case{"a full file system", true, 0}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.small_file_system) {
      if (!private_mounts()) GTEST_SKIP() << "no mount namespace of the test's own";
      ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
    }
    auto f = SpillFile::create(dir.path());
    ASSERT_TRUE(f) << f.error();
    const std::string first = pattern(1, 1000), big = pattern(2, 2 * kMiB);
    const std::span<const uint8_t> a = bytes_of(first), b = bytes_of(big);
    ASSERT_TRUE((*f)->append(std::span(&a, 1), 0));
    auto failed = (*f)->append(std::span(&b, 1), c.free_floor);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "spill file: No space left on device (os error 28)");
    EXPECT_EQ((*f)->pending(), first.size());
    EXPECT_EQ(read_back(**f, 4096), first);
    f->reset();
    if (c.small_file_system) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
}

// The budget's rule past its capacity: the holder holding the most is
// reset and its room taken back at once; when that is the taker itself (a
// tie included), the take fails and nothing changes.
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
    ag::SpillBudget budget("/unused", 100, 0);
    std::vector<size_t> reset;
    std::vector<std::unique_ptr<ag::SpillBudget::Holder>> holders;
    for (size_t i = 0; i < c.holding.size(); ++i) {
      holders.push_back(budget.enroll([&reset, i] { reset.push_back(i); }));
      ASSERT_TRUE(budget.take(*holders[i], c.holding[i]));
    }
    EXPECT_EQ(budget.take(*holders[0], c.take), c.taken);
    EXPECT_EQ(reset, c.reset);
    EXPECT_EQ(budget.taken(), c.total_after);
    for (size_t i : c.reset) EXPECT_EQ(holders[i]->bytes(), 0u);
    EXPECT_EQ(holders[0]->bytes(), c.holding[0] + (c.taken ? c.take : 0));
  }
}

// A holder that was made to give way takes nothing more, and what it gives
// back or holds when it goes is not counted twice; any other holder's
// bytes go back as it gives them back or goes.
TEST(SpillBudget, GivingBackAndLeaving) {
  ag::SpillBudget budget("/unused", 100, 0);
  int resets = 0;
  auto big = budget.enroll([&] { ++resets; });
  auto small = budget.enroll([] {});
  ASSERT_TRUE(budget.take(*big, 70));
  ASSERT_TRUE(budget.take(*small, 20));
  ASSERT_TRUE(budget.take(*small, 30));  // `big` gives way
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(budget.taken(), 50u);
  EXPECT_EQ(budget.peak(), 90u);
  EXPECT_FALSE(budget.take(*big, 1));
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
