#include "platform/regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"
#include "platform/os_error.h"

namespace platform {
namespace {

tl::unexpected<ReadFailure> os_failure() {
  int err = errno;
  return tl::unexpected(ReadFailure{err, os_error_text(err)});
}

}  // namespace

tl::expected<std::string, ReadFailure> read_regular_file(const std::string& path, size_t max_bytes,
                                                         bool follow_links) {
  // Opening a FIFO for reading would wait for a writer; O_NONBLOCK does
  // not, and the file's kind is known before anything is read.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP && !follow_links) {
      return tl::unexpected(ReadFailure{0, fmt::format("{} is not a regular file", path)});
    }
    return os_failure();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(ReadFailure{0, fmt::format("{} is not a regular file", path)});
  }
  auto too_large = [&] {
    return tl::unexpected(
        ReadFailure{0, fmt::format("{} is larger than {} bytes", path, max_bytes)});
  };
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();
  // The file may grow while it is read: past the bound it is refused.
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure();
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - text.size()) return too_large();
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace platform
