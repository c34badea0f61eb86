// The popover: window "main", hung under the status item when shown, and
// the first-run reveal that opens it once by itself. All functions but
// `launch_popover_thread` run on the main thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "app/placement.h"

namespace app {

class Shell;

inline constexpr std::string_view kPopoverLabel = "main";
inline constexpr std::string_view kStatusItemId = "kestrav-menubar";

/// Shows window "main" next to `anchor` (a click's point) or, without one,
/// next to the status item, on the side that faces the screen (under a top
/// panel's item, above a bottom panel's, beside a side panel's) and inside
/// the work area, and focuses it; or hides it when it is visible. True only
/// when this call showed it; false when it hid it, or there is no window or
/// no place.
bool toggle_popover(Shell& shell, std::optional<Point> anchor);

/// Window "main" exists and is visible.
bool popover_visible(Shell& shell);

/// The point under the middle of the status item; none while it has no
/// place on screen.
std::optional<Point> status_item_anchor(Shell& shell);

/// A point where the status item is taken to be when it has no place: the
/// end of the panel that reserves room on the primary monitor's bottom or
/// side, otherwise near the monitor's top-right corner.
std::optional<Point> top_right_menubar_anchor(Shell& shell);

/// Makes window "main" behave like a popover: it hides whenever none of the
/// application's windows is active.
void configure_popup_window(Shell& shell);

/// The first-run reveal's attempts and the pause after each failed one.
struct RevealTimings {
  int attempts = 30;
  std::chrono::milliseconds pause{100};
};

/// One attempt: true when the popover is visible already or was shown next
/// to a status item that its panel has placed on a monitor.
bool try_reveal_popover(Shell& shell);

/// After the last attempt: shows the popover at `top_right_menubar_anchor`
/// when it is still hidden.
void reveal_popover_fallback(Shell& shell);

/// The reveal thread's body: attempts on the main thread, waiting for each
/// answer, until one succeeds; after the last failure, hands the fallback to
/// the main thread without waiting.
void run_popover_reveal(const std::shared_ptr<Shell>& shell, const RevealTimings& timings);

/// Starts `run_popover_reveal` on a detached thread (panics when it cannot).
void launch_popover_thread(std::shared_ptr<Shell> shell, RevealTimings timings = {});

}  // namespace app
