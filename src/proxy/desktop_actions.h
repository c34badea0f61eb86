// What the pages may ask of the desktop: opening a route's address in the
// browser and copying text, through the platform's desktop tools.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/desktop.h"

namespace proxy {

/// Whether `url` may be handed to the browser: an http or https URL (scheme
/// in any letter case) with no blanks or control characters.
bool is_openable_url(std::string_view url);

/// Opens an http or https URL in the default browser; anything else is
/// refused with "Only http and https URLs can be opened: {url}".
tl::expected<void, std::string> open_url(platform::DesktopTools& desktop, const std::string& url);

/// Puts `text` on the clipboard.
tl::expected<void, std::string> copy_text(platform::DesktopTools& desktop, std::string_view text);

}  // namespace proxy
