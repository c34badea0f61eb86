#include "shared/error.h"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cstring>

namespace ostrel_tunnel_shared {

std::string error_text(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category() ||
      ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* text = strerror_r(ec.value(), buf, sizeof buf);
    return fmt::format("{} (os error {})", text, ec.value());
  }
  return ec.message();
}

}  // namespace ostrel_tunnel_shared
