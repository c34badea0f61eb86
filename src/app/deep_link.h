// kestrav:// links: the application registers itself with the desktop as
// the handler of the scheme (a desktop entry made the default with
// xdg-mime), the shell carries every opened link to the running instance as
// the event "deep-link://new-url", and `on_deep_link` logs the links and
// brings the popover forward. What a link says selects nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/paths.h"

namespace app {

class Shell;

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

/// The URLs of an event's payload, each in its normalised form; none when the
/// payload is not a JSON array of strings that are all absolute URLs.
std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload);

/// The kestrav:// links among a start's command-line arguments (the
/// program's name not included), in order; every other argument is ignored.
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& args);

/// The "deep-link://new-url" payload that hands `links` to the running
/// instance: a JSON array of them. None when a link is not valid UTF-8: no
/// URL can hold such a byte, so the payload would be invalid and nothing is
/// delivered.
std::optional<std::string> deep_link_payload(const std::vector<std::string>& links);

/// The handler of "deep-link://new-url": logs INFO "kestrav deep link: <url>"
/// for each URL (in the log's printable form: a link is outside text) and
/// shows window "main" with keyboard focus: a hidden
/// popover is placed under the status item as a click would place it, a
/// shown one keeps its place. While the status item has no place yet (a
/// link that started the application arrives before the panel has placed
/// the icon), `reveal_later` shows it once it has, as the first run's
/// reveal does; without it, the popover is shown where it is. An invalid
/// payload does nothing at all.
void on_deep_link(Shell& shell, std::string_view payload,
                  const std::function<void()>& reveal_later = {});

/// The desktop entry for the executable at `exe`.
std::string desktop_entry(std::string_view exe);

/// Writes the desktop entry for `exe` into `applications_dir` (created when
/// missing; rewritten only when it differs) and makes it the default handler
/// of x-scheme-handler/kestrav by running `xdg_mime`. Error: the failing
/// step's text.
tl::expected<void, std::string> register_url_scheme(const std::string& applications_dir,
                                                    const std::string& exe,
                                                    const std::string& xdg_mime = "xdg-mime");

/// The setup step's part: on a desktop, registers this executable for the
/// scheme under the user's data directory (XDG_DATA_HOME, or
/// ~/.local/share); then subscribes `on_deep_link` to the shell's
/// "deep-link://new-url" event. Registration failures are ignored.
void listen_for_deep_links(const platform::Paths& paths, const std::shared_ptr<Shell>& shell);

}  // namespace app
