#include "platform/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer to the message, which may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string last_os_error() {
  return os_error_text(errno);
}

}  // namespace platform
