#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kestrav_test {
namespace {

void write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cannot enter a private network namespace: %s: %s\n", what,
               std::strerror(errno));
  std::exit(2);
}

bool in_user_namespace = false;

}  // namespace

void enter_private_network() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  int flags = CLONE_NEWNET;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) fail("unshare");
  if (uid != 0) {
    // Root inside its own user namespace: the application the tests start
    // then behaves as it does for root (it sets the port-80 redirection up
    // without asking), and everything it changes stays in these namespaces.
    in_user_namespace = true;
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("SIOCSIFFLAGS lo");
  ::close(s);
}

void enter_private_system() {
  namespace fs = std::filesystem;
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");

  // The overlay's writable layer lives on a tmpfs that only this namespace
  // sees; its mount point is detached and removed once the overlay holds it.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrav-etc-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) fail("mkdtemp");
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) fail("mount tmpfs");
  std::string upper = scratch + "/upper", work = scratch + "/work";
  std::error_code ec;
  // Directories and files the redirection setup writes are created in the
  // writable layer up front, owned by us: through a user namespace the
  // host's root-owned originals could not be copied up.
  fs::create_directories(upper + "/systemd/system/multi-user.target.wants", ec);
  fs::create_directories(work, ec);
  if (ec) fail("create overlay directories");
  if (fs::exists("/etc/nftables.conf")) {
    fs::copy_file("/etc/nftables.conf", upper + "/nftables.conf", ec);
    if (ec) fail("copy nftables.conf");
  }
  std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (in_user_namespace) options += ",userxattr";
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) fail("mount overlay on /etc");
  ::umount2(scratch.c_str(), MNT_DETACH);
  ::rmdir(scratch.c_str());

  // With systemd hidden, the setup enables its unit by hand instead of
  // asking the host's service manager.
  struct stat st;
  if (::stat("/run/systemd", &st) == 0 &&
      ::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) {
    fail("hide /run/systemd");
  }
}

}  // namespace kestrav_test
