#include "platform/atomic_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using kestrav_test::read_file;
using kestrav_test::TempDir;
using kestrav_test::write_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Only the target is left in the directory: no temporary file survives.
void expect_only(const std::string& dir, const std::string& name) {
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string(), name) << "left behind: " << e.path();
  }
}

TEST(WriteFileAtomically, NewAndReplacedFilesKeepTheRightMode) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  ASSERT_TRUE(platform::write_file_atomically(path, "one", 0640).has_value());
  EXPECT_EQ(read_file(path), "one");
  EXPECT_EQ(mode_of(path), 0640u);

  // A replaced file keeps its own mode, not the one given for new files.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(platform::write_file_atomically(path, "two", 0644).has_value());
  EXPECT_EQ(read_file(path), "two");
  EXPECT_EQ(mode_of(path), 0600u);
  expect_only(dir.path(), "f");
}

// The owner is kept: root may give the new file to the old one's owner;
// anyone else may not, and then the file is not replaced at all, since it
// would become theirs.
TEST(WriteFileAtomically, AFileIsReplacedOnlyWithItsOwner) {
  if (read_file("/proc/self/uid_map").find("4294967295") == std::string::npos) {
    GTEST_SKIP() << "needs real root to own files as other users";
  }
  constexpr uid_t kUser = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string users = dir.path() + "/users";
  write_file(users, "one");
  ASSERT_EQ(::chown(users.c_str(), kUser, kUser), 0);
  ASSERT_TRUE(platform::write_file_atomically(users, "two").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(read_file(users), "two");
  ASSERT_EQ(::unlink(users.c_str()), 0);

  const std::string roots = dir.path() + "/f";
  write_file(roots, "root's");
  struct stat before {};
  ASSERT_EQ(::stat(roots.c_str(), &before), 0);
  // The user's own file in root's group, which the user is not in.
  const std::string own = dir.path() + "/own";
  write_file(own, "one");
  ASSERT_EQ(::chown(own.c_str(), kUser, 0), 0);
  // As the user, in a child: the test process keeps its own ids.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      _exit(3);
    }
    if (!platform::write_file_atomically(own, "two")) _exit(4);
    auto r = platform::write_file_atomically(roots, "the user's");
    _exit(r ? 0 : r.error() == "Operation not permitted (os error 1)" ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(read_file(own), "two");
  ASSERT_EQ(::unlink(own.c_str()), 0);
  struct stat after {};
  ASSERT_EQ(::stat(roots.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(read_file(roots), "root's");
  expect_only(dir.path(), "f");
}

TEST(WriteFileAtomically, MissingDirectoryIsAnError) {
  TempDir dir;
  auto r = platform::write_file_atomically(dir.path() + "/no/such/f", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
}

// A full disk: the write fails and the old content stays whole. Each test
// process has its own mount namespace, so the small file system is private.
TEST(WriteFileAtomically, FullDiskLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string mnt = dir.path() + "/small";
  fs::create_directory(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  const std::string path = mnt + "/nftables.conf";
  const std::string old(20000, 'o');
  write_file(path, old);

  auto r = platform::write_file_atomically(path, std::string(200000, 'n'));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error 28)"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(path), old);
  expect_only(mnt, "nftables.conf");
  ::umount(mnt.c_str());
}

}  // namespace
