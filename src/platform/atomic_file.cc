#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/net.h"
#include "platform/os_error.h"

namespace platform {
namespace {

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

tl::expected<void, std::string> write_all_to_file(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(last_os_error());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> write_file_atomically(const std::string& path,
                                                      std::string_view bytes,
                                                      mode_t new_file_mode) {
  std::string tmp = path + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return tl::unexpected(last_os_error());

  auto fail = [&](std::string error) -> tl::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(error));
  };

  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    // Keep who owns the file and who may read it. A file that is not ours
    // to give away (only root may) is not replaced: it would become ours.
    // One of ours whose group we are not in keeps its owner and takes our
    // group, as any file we write would.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 &&
        (errno != EPERM || old.st_uid != ::geteuid())) {
      return fail(last_os_error());
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(last_os_error());
  } else if (errno != ENOENT) {
    return fail(last_os_error());
  } else if (::fchmod(fd.get(), new_file_mode) != 0) {
    return fail(last_os_error());
  }

  if (auto w = write_all_to_file(fd.get(), bytes); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  if (int rc = ::close(fd.release()); rc != 0 && errno != EINTR) return fail(last_os_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_os_error());

  // The rename itself reaches the disk once the directory is flushed.
  Fd dir(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace platform
