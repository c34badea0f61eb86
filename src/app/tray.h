// The status item's clicks: a left-button press toggles the popover, at most
// once per 250 ms, and the item's highlight follows the popover.
#pragma once

#include <chrono>

#include "platform/guarded.h"

namespace app {

class Shell;
struct TrayEvent;

/// A press less than this after the last accepted one is ignored.
inline constexpr std::chrono::milliseconds kClickDebounce{250};

/// When the last accepted press happened. Poisoning panics with "tray toggle
/// lock poisoned".
class TrayToggleLock {
 public:
  using Clock = std::chrono::steady_clock;
  /// Starts one second in the past, so the first press is always accepted.
  explicit TrayToggleLock(Clock::time_point now = Clock::now());

  /// True, and `now` stored, when at least 250 ms passed since the stored
  /// instant; false otherwise, leaving it unchanged (an ignored press does
  /// not extend the quiet period).
  bool should_toggle(Clock::time_point now = Clock::now());

 private:
  platform::Guarded<Clock::time_point> last_;
};

/// The status item's event handler. Left-button press: toggle the popover
/// under the click (when the lock allows) and highlight the item when it was
/// shown. Left-button release: set the highlight from the popover's
/// visibility. Anything else (other buttons, double clicks): nothing.
void handle_tray_event(Shell& shell, TrayToggleLock& lock, const TrayEvent& event,
                       TrayToggleLock::Clock::time_point now = TrayToggleLock::Clock::now());

}  // namespace app
