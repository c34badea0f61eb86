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

/// Shows window "main" under `anchor` (or, without one, under the status
/// item) and focuses it, or hides it when it is visible. True only when this
/// call showed it; false when it hid it, or there is no window or no place.
bool toggle_popover(Shell& shell, std::optional<Point> anchor);

/// Window "main" exists and is visible.
bool popover_visible(Shell& shell);

/// The point under the middle of the status item; none while it has no
/// place on screen.
std::optional<Point> status_item_anchor(Shell& shell);

/// A point near the top-right corner of the primary monitor.
std::optional<Point> top_right_menubar_anchor(Shell& shell);

/// Makes window "main" behave like a popover: it hides whenever none of the
/// application's windows is active.
void configure_popup_window(Shell& shell);

/// The first-run reveal's attempts and the pause after each failed one.
struct RevealTimings {
  int attempts = 30;
  std::chrono::milliseconds pause{100};
};

/// One attempt: true when the popover is visible already or was shown under
/// a status-item anchor inside the trusted band.
bool try_reveal_popover(Shell& shell);

/// After the last attempt: shows the popover near the top-right corner when
/// it is still hidden.
void reveal_popover_fallback(Shell& shell);

/// The reveal thread's body: attempts on the main thread, waiting for each
/// answer, until one succeeds; after the last failure, hands the fallback to
/// the main thread without waiting.
void run_popover_reveal(const std::shared_ptr<Shell>& shell, const RevealTimings& timings);

/// Starts `run_popover_reveal` on a detached thread (panics when it cannot).
void launch_popover_thread(std::shared_ptr<Shell> shell, RevealTimings timings = {});

}  // namespace app
