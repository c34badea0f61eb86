// Operating-system error texts: the system's description followed by
// " (os error N)", with Linux's numbers.
#pragma once

#include <string>

namespace platform {

/// The text of error number `err`, e.g. "Connection refused (os error 111)".
std::string os_error_text(int err);

/// `os_error_text(errno)`.
std::string last_os_error();

}  // namespace platform
