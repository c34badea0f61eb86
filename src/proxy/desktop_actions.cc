/*
 * Checks a URL before passing it to the desktop tools, and passes text for copying straight
 * through; errors from the tools return unchanged.
 */
#include "proxy/desktop_actions.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace proxy {

bool is_openable_url(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon + 3 == url.size()) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!platform::equals_ignore_ascii_case(scheme, "http") &&
      !platform::equals_ignore_ascii_case(scheme, "https")) {
    return false;
  }
  for (unsigned char c : url) {
    // Unsigned, so UTF-8 bytes from 0x80 up pass instead of comparing as negative.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

tl::expected<void, std::string> open_url(platform::DesktopTools& desktop, const std::string& url) {
  if (!is_openable_url(url)) {
    return tl::unexpected(fmt::format("Only http and https URLs can be opened: {}", url));
  }
  return desktop.open_url(url);
}

tl::expected<void, std::string> copy_text(platform::DesktopTools& desktop, std::string_view text) {
  return desktop.copy_text(text);
}

}  // namespace proxy
