// Error values of the tunnel library: a short plain text, never an exception.
#pragma once

#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace ostrel_tunnel_shared {

template <typename T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

/// The text of a stream or socket error: "<description> (os error N)" for
/// operating-system errors, the library's own message for the others.
std::string error_text(const std::error_code& ec);

}  // namespace ostrel_tunnel_shared
