// Reading a small file that may be anything: a start-up file in a home
// directory, a file in an installation. Only a regular file is read, and
// only up to a bound; a FIFO, a device or a directory at the path is refused
// without blocking and without reading from it.
#pragma once

#include <cstddef>
#include <string>
#include <tl/expected.hpp>

namespace platform {

struct ReadFailure {
  /// The error number of a failed open or read (ENOENT: nothing there);
  /// 0 when the file was refused for what it is.
  int os_error = 0;
  /// "<path> is not a regular file", "<path> is larger than <N> bytes", or
  /// the OS error's text.
  std::string text;
};

/// The whole contents of the regular file at `path` (symbolic links
/// followed unless `follow_links` is false), at most `max_bytes` of them.
tl::expected<std::string, ReadFailure> read_regular_file(const std::string& path, size_t max_bytes,
                                                         bool follow_links = true);

}  // namespace platform
